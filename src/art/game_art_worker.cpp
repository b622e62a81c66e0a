// The artwork worker's queue and sweep, its idle gate and its loop.
#include "art/game_art_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "art/game_art_meta.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art_worker {

namespace {

namespace pf = platform;
using core::log_hook::Level;
using detail::error_text;
using detail::log;

// Gives nullopt for an absent field as well as for one that holds something other than text. An
// empty text is returned as it is, which is why `job_of` tests the key for emptiness separately.
std::optional<std::string> text_of(const Json& entry, const char* field) {
  const auto it = entry.find(field);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An absent, null, false, zero or empty flag is false.
bool truthy(const Json& entry, const char* field) {
  const auto it = entry.find(field);
  if (it == entry.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  // Only the length counts here, so the texts "0" and "false" are both true.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// `std::get_if` gives null when the variant holds another type. The slot then keeps its old value,
// and the false result makes `configure` throw.
template <typename T>
bool take(Setting& value, T& slot) {
  if (T* v = std::get_if<T>(&value)) {
    slot = std::move(*v);
    return true;
  }
  return false;
}

}  // namespace

namespace detail {

void log(Level level, std::string message) { core::log_hook::emit(level, "game_art", std::move(message)); }

// Reads the exception being handled, so it must be called from inside a catch block.
std::string error_text() { return core::text::error_text(std::current_exception()); }

}  // namespace detail

void Signal::set() {
  std::lock_guard g(m_);
  source_.request_stop();
}

void Signal::clear() {
  std::lock_guard g(m_);
  // A requested stop cannot be withdrawn from a `std::stop_source`, so a used one is replaced.
  // Tokens handed out before that stay stopped, and callers need a new one from `token()`. A
  // source that was not stopped is kept, so its tokens remain connected.
  if (source_.stop_requested()) source_ = std::stop_source();
}

bool Signal::is_set() const {
  std::lock_guard g(m_);
  return source_.stop_requested();
}

std::stop_token Signal::token() const {
  std::lock_guard g(m_);
  return source_.get_token();
}

std::optional<ArtJob> job_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<std::string> key = text_of(entry, "key");
  // The key identifies a job in the queue index, the taken set and the snapshot, so an entry
  // without one is refused. The other fields may be missing.
  if (!key || key->empty()) return std::nullopt;
  return ArtJob{std::move(*key), text_of(entry, "name"), text_of(entry, "exe_path"),
                truthy(entry, "name_is_derived")};
}

void to_json(Json& j, const Stats& s) {
  j = Json{{"jobs", s.jobs},
           {"attempts", s.attempts},
           {"covers", s.covers},
           {"icons", s.icons},
           {"overflow", s.overflow},
           {"requeued", s.requeued},
           {"sweep_stops", s.sweep_stops},
           {"queued", s.queued},
           {"snapshot", s.snapshot}};
}

GameArtWorker WORKER;

// The snapshot starts as an empty map rather than null, so readers can dereference it before
// anything is published. No thread runs until `start`.
GameArtWorker::GameArtWorker(double idle_s, double tick_s)
    : idle_s_(idle_s), tick_s_(tick_s), snapshot_(std::make_shared<const Snapshot>()) {}

GameArtWorker::~GameArtWorker() {
  // Both signals are raised before the join: `stop_` ends the loop and `cancel_` shows in
  // `cancelled()` for a job under way. The join must finish before the members go, because the
  // thread uses them.
  stop_.set();
  cancel_.set();
  if (thread_.joinable()) thread_.join();
}

GameArtWorker& GameArtWorker::configure(
    std::initializer_list<std::pair<std::string_view, Setting>> settings) {
  for (const auto& [name, given] : settings) {
    // Elements of an initializer list are const, and `take` moves the value out, so it works on a
    // copy.
    Setting value = given;
    bool ok = false;
    {
      std::lock_guard g(config_m_);
      Collaborators& c = config_;
      if (name == "activity_probe")
        ok = take(value, c.activity_probe);
      else if (name == "ready_probe")
        ok = take(value, c.ready_probe);
      else if (name == "busy_probe")
        ok = take(value, c.busy_probe);
      else if (name == "refill_probe")
        ok = take(value, c.refill_probe);
      else if (name == "on_update")
        ok = take(value, c.on_update);
      else if (name == "transport")
        ok = take(value, c.transport);
      else if (name == "clock")
        ok = take(value, c.clock);
      else if (name == "store_path")
        ok = take(value, c.store_path);
      else if (name == "request_interval_s")
        ok = take(value, c.request_interval_s);
      else if (name == "epic_lookup")
        ok = take(value, c.epic_lookup);
    }
    // Reached for an unknown name and also for a known name given a value of the wrong type.
    // Settings earlier in the list have already been applied and stay so.
    if (!ok)
      throw std::invalid_argument("GameArtWorker.configure got an unknown argument '" + std::string(name) +
                                  "'");
  }
  return *this;
}

// Returns a copy so that callers can run the probes and callbacks without holding `config_m_`.
GameArtWorker::Collaborators GameArtWorker::config() const {
  std::lock_guard g(config_m_);
  return config_;
}

double GameArtWorker::now() const {
  WallClock clock;
  {
    std::lock_guard g(config_m_);
    clock = config_.clock;
  }
  if (clock) return clock();
  return static_cast<double>(pf::clock().wall_ns()) / 1e9;
}

// The idle gate measures quiet time with this clock, so neither a change of the system time nor
// the `clock` setting affects it.
double GameArtWorker::mono_now() const { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

void GameArtWorker::wait_on_stop(double seconds) {
  (void)pf::clock().sleep_ns(static_cast<std::int64_t>(seconds * 1e9), stop_.token());
}

std::string GameArtWorker::state_path() const {
  {
    std::lock_guard g(config_m_);
    if (config_.store_path) return *config_.store_path;
  }
  return pf::winpath::join(core::paths::data_dir(), STORE_NAME);
}

// ---- Lifecycle ----

bool GameArtWorker::start() {
  // Holding `m_` keeps two callers from both seeing a dead worker and starting a thread each.
  std::lock_guard g(m_);
  if (alive_.load()) return false;
  if (thread_.joinable()) thread_.join();  // a stopped thread that has ended
  stop_.clear();
  // Set before the thread exists, so that the new thread's own final `store(false)` cannot be
  // overwritten. If creating the thread throws, the flag is put back.
  alive_.store(true);
  try {
    thread_ = std::jthread([this](std::stop_token token) { loop(token); });
  } catch (...) {
    alive_.store(false);
    throw;
  }
  return true;
}

// Returns whether the loop has ended within the timeout; a negative timeout counts as zero. The
// thread is not joined here but by the next `start` or the destructor.
bool GameArtWorker::stop(double timeout_s) {
  stop_.set();
  cancel_.set();
  std::unique_lock g(alive_m_);
  // On the worker's own thread, waiting would be waiting for itself, so it answers at once.
  if (thread_.get_id() == std::this_thread::get_id()) return !alive_.load();
  const bool ended = alive_cv_.wait_for(g, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                                        [&] { return !alive_.load(); });
  return ended;
}

bool GameArtWorker::running() const { return alive_.load(); }

// ---- Queue ----

bool GameArtWorker::enqueue_job(ArtJob job) {
  std::lock_guard g(m_);
  const auto it = index_.find(job.key);
  // Only a new key is refused when the queue is full; a key already queued adds no element. The
  // flag makes `next_job` read the library again once the queue is empty.
  if (it == index_.end() && queue_.size() >= MAX_QUEUE) {
    rescan_ = true;
    ++overflow_;
    return false;
  }
  if (it != index_.end()) {
    // The queued job moves to the end and takes the newest copy; its place
    // in the index stays valid, so nothing is freed or made again.
    queue_.splice(queue_.end(), queue_, it->second);
    *it->second = std::move(job);
    return true;
  }
  queue_.push_back(std::move(job));
  const auto last = std::prev(queue_.end());
  // The key is read back from the list element because `job` has been moved from.
  index_.emplace(last->key, last);
  return true;
}

bool GameArtWorker::enqueue(const Json& entry) {
  std::optional<ArtJob> job = job_of(entry);
  if (!job) return false;
  return enqueue_job(std::move(*job));
}

std::size_t GameArtWorker::enqueue_all(const std::vector<Json>& entries) {
  const Json at = cursor();  // under the ledger lock, released before the worker lock
  std::size_t start = 0;
  // Starts just after the entry the cursor names and wraps round. With four entries and the cursor
  // on index 2, the order is 3, 0, 1, 2. With the cursor on the last one, `start` is 4 and the
  // remainder brings it back to 0. A cursor that matches nothing leaves the order as given.
  if (at.is_string()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Json& e = entries[i];
      if (e.is_object()) {
        const auto k = e.find("key");
        if (k != e.end() && *k == at) {
          start = i + 1;
          break;
        }
      }
    }
  }
  std::size_t accepted = 0;
  for (std::size_t n = 0; n < entries.size(); ++n)
    if (enqueue(entries[(start + n) % entries.size()])) ++accepted;
  return accepted;
}

std::size_t GameArtWorker::queued() const {
  std::lock_guard g(m_);
  return queue_.size();
}

void GameArtWorker::reset_for_testing() {
  (void)stop(10.0);
  {
    std::lock_guard g(m_);
    queue_.clear();
    index_.clear();
    taken_.clear();
    rescan_ = false;
    next_refresh_.reset();
    snapshot_.store(std::make_shared<const Snapshot>());
  }
  {
    std::lock_guard g(ledger_m_);
    ledger_loaded_ = false;
    ledger_ = Json();
    ledger_error_.reset();
  }
  std::lock_guard g(config_m_);
  config_ = Collaborators{};
  no_answer_run_ = 0;
  sweep_resume_ = 0.0;
  last_activity_.store(-1.0);
  seen_activity_.store(false);
  // `stop` raised both signals, and `gate` refuses while `stop_` is set, so they are cleared for
  // the next `drain`.
  stop_.clear();
  cancel_.clear();
}

std::vector<std::string> GameArtWorker::queued_keys() const {
  std::lock_guard g(m_);
  std::vector<std::string> keys;
  for (const ArtJob& j : queue_) keys.push_back(j.key);
  return keys;
}

// The job goes to the back, behind the other waiting games, and is subject to the same queue limit
// as a new one.
void GameArtWorker::requeue(const ArtJob& job) {
  ++requeued_;
  (void)enqueue_job(job);
}

// The caller must hold `m_`. The key is noted in `taken_`, so a rescan after an overflow does not
// bring the same game again.
std::optional<ArtJob> GameArtWorker::take_first_locked() {
  if (queue_.empty()) return std::nullopt;
  ArtJob job = std::move(queue_.front());
  queue_.pop_front();
  index_.erase(job.key);
  taken_.insert(job.key);
  return job;
}

std::optional<ArtJob> GameArtWorker::next_job() {
  if (!sweep_open()) return std::nullopt;
  const Collaborators c = config();
  const double t = now();
  std::unordered_set<std::string> taken_copy;
  {
    std::lock_guard g(m_);
    // The first call only sets the deadline, so the first timed refresh comes one full interval
    // later.
    if (!next_refresh_) next_refresh_ = t + ATTEMPT_INTERVAL_S;
    if (queue_.empty() && !rescan_ && c.refill_probe && t >= *next_refresh_) {
      // A timed refresh forgets which games were handed out, so all may come round again. A rescan
      // caused by overflow keeps the set and brings only the rest.
      taken_.clear();
      rescan_ = true;
      next_refresh_ = t + ATTEMPT_INTERVAL_S;
    }
    if (!(queue_.empty() && rescan_ && c.refill_probe)) return take_first_locked();
    // Cleared before the refill, because `enqueue_job` sets it again if the games still do not
    // fit. With room for 100 and 250 games, the batches would be 100, 100 and 50.
    rescan_ = false;
    // The probe and `enqueue_all` run after the lock is released, since `enqueue_job` takes `m_`
    // itself. They therefore work from this copy.
    taken_copy = taken_;
  }
  try {
    std::vector<Json> fresh;
    for (Json& e : c.refill_probe()) {
      if (!e.is_object()) continue;
      const auto k = e.find("key");
      if (k != e.end() && k->is_string() && taken_copy.count(k->get<std::string>())) continue;
      fresh.push_back(std::move(e));
    }
    (void)enqueue_all(fresh);
  } catch (...) {
    log(Level::warning, "game art: could not re-read the library after a queue overflow: " + error_text());
  }
  std::lock_guard g(m_);
  return take_first_locked();
}

// ---- Snapshot ----

std::shared_ptr<const Snapshot> GameArtWorker::snapshot() const { return snapshot_.load(); }

ArtBlock GameArtWorker::entry(const std::string& key) const {
  // Holding the pointer keeps this map alive while the block is copied, even if `publish` swaps in
  // a newer one.
  const std::shared_ptr<const Snapshot> s = snapshot_.load();
  const auto it = s->find(key);
  return it == s->end() ? empty_payload() : it->second;
}

void GameArtWorker::publish(const std::string& key, ArtBlock block) {
  {
    std::lock_guard g(m_);
    // A published map is never altered: each change goes into a copy that replaces it, so readers
    // need no lock. `m_` makes writers take turns, otherwise two copies of the same map could lose
    // one update.
    auto copy = std::make_shared<Snapshot>(*snapshot_.load());
    (*copy)[key] = std::move(block);
    snapshot_.store(std::move(copy));
  }
  // The callback runs after `m_` is released, so it may call back into the queue.
  const UpdateCallback cb = config().on_update;
  if (!cb) return;
  try {
    cb();
  } catch (...) {
    log(Level::warning, "game art: update notification failed: " + error_text());
  }
}

void GameArtWorker::publish_interrupted(const std::string& key, std::string_view state,
                                        std::string_view reason) {
  const std::shared_ptr<const Snapshot> s = snapshot_.load();
  const auto it = s->find(key);
  // An interruption must not take away a picture already shown. A complete block stays untouched,
  // and an unfinished one with a url changes only its state and reason. Without a url, an empty
  // block carries them.
  if (it != s->end() && it->second.url) {
    if (it->second.fetch_state == COMPLETE) return;
    ArtBlock kept = it->second;
    kept.fetch_state = std::string(state);
    kept.reason = std::string(reason);
    publish(key, std::move(kept));
    return;
  }
  publish(key, empty_payload(state, reason));
}

Stats GameArtWorker::stats() const {
  Stats s;
  // The figures are read one after another, so together they may not describe a single moment.
  s.jobs = jobs_;
  s.attempts = attempts_;
  s.covers = covers_;
  s.icons = icons_;
  s.overflow = overflow_;
  s.requeued = requeued_;
  s.sweep_stops = sweep_stops_;
  s.queued = queued();
  s.snapshot = snapshot_.load()->size();
  return s;
}

// ---- Gate and loop ----

void GameArtWorker::notify_activity() {
  // The time is stored before the flag, so a gate that sees the flag also finds the time.
  last_activity_.store(mono_now());
  seen_activity_.store(true);
  cancel_.set();
}

bool GameArtWorker::cancelled() const { return cancel_.is_set() || stop_.is_set(); }

// Doubt closes the gate: a probe that is not set or throws counts as not ready or busy.
GateAnswer GameArtWorker::gate() {
  if (stop_.is_set()) return {false, "the worker is stopping"};
  const Collaborators c = config();
  bool ready = false;
  try {
    ready = c.ready_probe && c.ready_probe();
  } catch (...) {
    log(Level::info, "game art: the readiness probe failed: " + error_text());
  }
  if (!ready)
    return {false, "game detection is not reporting a completed scan, so idleness is not established"};
  bool busy = true;
  try {
    busy = !c.activity_probe || c.activity_probe();
  } catch (...) {
    log(Level::info, "game art: the activity probe failed, assuming a game is running: " + error_text());
  }
  if (!busy) {
    try {
      busy = !c.busy_probe || c.busy_probe();
    } catch (...) {
      // `busy` is false by this point, so it has to be set again when the probe throws.
      busy = true;
      log(Level::info, "game art: the capture probe failed, assuming Tavrin is busy: " + error_text());
    }
  }
  if (busy) {
    last_activity_.store(mono_now());
    seen_activity_.store(true);
    return {false, "a game is running, or Tavrin is capturing"};
  }
  // Without any activity seen so far there is no wait. With `idle_s_` at 60 and activity last
  // noted at second 100, the gate stays closed until second 160.
  if (seen_activity_.load() && mono_now() - last_activity_.load() < idle_s_)
    return {false, "waiting for " + std::to_string(static_cast<long long>(idle_s_)) +
                       " seconds of quiet after the last activity"};
  return {true, "idle"};
}

GateAnswer GameArtWorker::open_gate() {
  cancel_.clear();  // first, so a launch from now on stays set for the next job
  return gate();
}

void GameArtWorker::loop(std::stop_token) {
  (void)pf::processes().set_current_thread_description("GameArtWorker");
  while (!stop_.is_set()) {
    try {
      if (!open_gate().ok) {
        wait_on_stop(tick_s_);
        continue;
      }
      if (!maintained_) {
        // Marked before the attempt, so a failed maintenance is logged once and not tried again on
        // every pass.
        maintained_ = true;
        try {
          const game_art::Maintenance m = game_art::maintain_cache();
          if (m.temp_removed || m.meta_dropped) {
            Json record;
            to_json(record, m);
            log(Level::info, "game art cache maintenance: " + record.dump());
          }
        } catch (...) {
          log(Level::warning, "game art cache maintenance failed: " + error_text());
        }
      }
      std::optional<ArtJob> job = next_job();
      if (!job) {
        wait_on_stop(tick_s_);
        continue;
      }
      // Caught here and not by the outer handler, so that the log names the game and the usual
      // pause between jobs still follows.
      try {
        run_one(*job);
      } catch (...) {
        log(Level::warning, "game art: preparing '" + job->key + "' failed: " + error_text());
      }
      wait_on_stop(JOB_PAUSE_S);
    } catch (...) {
      log(Level::warning, "game art: the worker pass failed: " + error_text());
      wait_on_stop(tick_s_);
    }
  }
  (void)pf::processes().set_current_thread_description("");
  {
    // Changed under `alive_m_` so that `stop` cannot miss the wake-up between testing the flag and
    // starting to wait.
    std::lock_guard g(alive_m_);
    alive_.store(false);
  }
  alive_cv_.notify_all();
}

// Runs jobs on the calling thread until the gate closes, the queue is empty or the limit is
// reached. Unlike `loop`, it lets an exception from `run_one` reach the caller.
std::size_t GameArtWorker::drain(std::optional<std::size_t> limit) {
  std::size_t ran = 0;
  std::unordered_set<std::string> seen;
  while (!limit || ran < *limit) {
    if (!open_gate().ok) break;
    std::optional<ArtJob> job = next_job();
    if (!job) break;
    // Without a limit, a job that keeps being requeued would run forever. If A and B wait and A is
    // requeued, A and B run, A turns up again and goes back into the queue, and the result is 2.
    if (!limit && seen.count(job->key)) {
      (void)enqueue_job(std::move(*job));
      break;
    }
    seen.insert(job->key);
    run_one(*job);
    ++ran;
  }
  return ran;
}

}  // namespace tavrin::art::game_art_worker

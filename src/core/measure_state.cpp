/*
 * Counts open measurements by token and tells listeners when the count leaves or returns to zero.
 * begin and end change the token map under the mutex, take a new sequence number and a copy of the
 * listeners when the state flips, and call notify after unlocking. Measurement ties a token to a
 * scope by calling end from close, and the free functions at the end forward to one shared
 * MeasureState.
 */
#include "core/measure_state.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/log_hook.h"

namespace tavrin::core::measure_state {
namespace {

// The first `max_chars` characters (code points) of UTF-8 text, never splitting one.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text);
}

}  // namespace

Measurement::Measurement(Measurement&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), token_(std::move(other.token_)) {}

Measurement& Measurement::operator=(Measurement&& other) noexcept {
  if (this != &other) {
    // Ends the measurement held so far; overwriting its token first would leave it open for good.
    close();
    state_ = std::exchange(other.state_, nullptr);
    token_ = std::move(other.token_);
  }
  return *this;
}

void Measurement::close() noexcept {
  // Clearing state_ first makes a second close, or the close of a moved-from object, do nothing.
  if (auto* s = std::exchange(state_, nullptr)) s->end(token_);
}

std::string MeasureState::begin(std::string_view label) {
  // Only uniqueness matters here, so relaxed order is enough.
  std::string token = "m" + std::to_string(counter_.fetch_add(1, std::memory_order_relaxed) + 1);
  std::string text = label.empty() ? std::string(kDefaultLabel) : cut_chars(label, kLabelMaxChars);
  std::vector<std::pair<std::string, Listener>> to_call;
  std::uint64_t seq = 0;
  bool turned_on = false;
  {
    std::lock_guard lock(mutex_);
    // Must be read before the insert. Two overlapping measurements give one change to on (seq 1)
    // and, after both end, one to off (seq 2).
    turned_on = open_.empty();
    open_.emplace(token, std::move(text));
    if (turned_on) {
      seq = ++seq_;
      // The copy lets listeners run unlocked, so they can call snapshot or subscribe without
      // blocking on this mutex.
      to_call = listeners_;
    }
  }
  if (turned_on) notify(to_call, true, seq);
  return token;
}

void MeasureState::end(std::string_view token) noexcept {
  std::vector<std::pair<std::string, Listener>> to_call;
  std::uint64_t seq = 0;
  try {
    std::lock_guard lock(mutex_);
    auto it = open_.find(token);
    if (it == open_.end()) return;
    open_.erase(it);
    if (!open_.empty()) return;
    seq = ++seq_;
    to_call = listeners_;
  } catch (...) {
    // Copying the listener list failed; the flag itself has changed, so nobody is told.
    return;
  }
  // Notifications from two threads may arrive out of order; the sequence number tells a listener
  // which is newer.
  notify(to_call, false, seq);
}

Measurement MeasureState::measuring(std::string_view label) { return Measurement(*this, begin(label)); }

bool MeasureState::active() const {
  std::lock_guard lock(mutex_);
  return !open_.empty();
}

MeasureSnapshot MeasureState::snapshot() const {
  MeasureSnapshot s;
  std::set<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    s.measuring = !open_.empty();
    s.seq = seq_;
    // The set merges equal labels and sorts them.
    for (const auto& [token, label] : open_) labels.insert(label);
  }
  s.labels.assign(labels.begin(), labels.end());
  return s;
}

bool MeasureState::subscribe(std::string name, Listener listener) {
  // Calling an empty function would throw at each change.
  if (!listener) return false;
  std::lock_guard lock(mutex_);
  for (const auto& [existing, fn] : listeners_) {
    if (existing == name) return false;
  }
  listeners_.emplace_back(std::move(name), std::move(listener));
  return true;
}

void MeasureState::notify(const std::vector<std::pair<std::string, Listener>>& listeners, bool on,
                          std::uint64_t seq) noexcept {
  for (const auto& [name, fn] : listeners) {
    // Caught per listener, so one failure does not keep the rest from being told.
    try {
      fn(on, seq);
    } catch (const std::exception& e) {
      log_hook::emit(log_hook::Level::debug, "measure_state",
                     std::string("measure_state listener failed: ") + e.what());
    } catch (...) {
      log_hook::emit(log_hook::Level::debug, "measure_state", "measure_state listener failed: unknown error");
    }
  }
}

void to_json(nlohmann::ordered_json& j, const MeasureSnapshot& s) {
  j = nlohmann::ordered_json{{"measuring", s.measuring}, {"seq", s.seq}, {"labels", s.labels}};
}

MeasureState& state() {
  static MeasureState instance;
  return instance;
}

std::string begin(std::string_view label) { return state().begin(label); }
void end(std::string_view token) noexcept { state().end(token); }
Measurement measuring(std::string_view label) { return state().measuring(label); }
bool active() { return state().active(); }
MeasureSnapshot snapshot() { return state().snapshot(); }
bool subscribe(std::string name, Listener listener) {
  return state().subscribe(std::move(name), std::move(listener));
}

}  // namespace tavrin::core::measure_state

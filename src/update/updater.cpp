#include "update/updater.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <utility>

#include "core/log_hook.h"
#include "core/version.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "update/release_channel.h"
#include "update/update_download.h"

namespace tavrin::update::updater {

namespace ui = update_install;
namespace p = platform;

UpdateService SERVICE;

void to_json(core::Json& j, const UpdateProgress& p) {
  j = core::Json::object();
  j["state"] = p.state;
  j["version"] = p.version;
  j["bytes"] = p.bytes;
  j["total"] = p.total;
  j["reason"] = p.reason;
}

void to_json(core::Json& j, const Reply& r) {
  j = core::Json::object();
  j["ok"] = r.ok;
  j["reason"] = r.reason;
  j["progress"] = r.progress;
}

void to_json(core::Json& j, const UpdateStatus& s) {
  j = s.notice;
  j["can_install"] = s.can_install;
  j["install_block_reason"] = s.install_block_reason;
}

namespace {

void log_warning(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::warning, "updater", message);
}
void log_error(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::error, "updater", message);
}

double unix_now() { return static_cast<double>(p::clock().wall_ns()) / 1e9; }

update_manifest::Claims verify_kept(const std::string& manifest) {
  return update_manifest::verify_manifest_file(manifest, core::TAVRIN_VERSION, release_channel::current(),
                                               unix_now());
}

// The failure's own reason, "manifest_invalid" for a refusal of the manifest
// verifier, else `fallback`.
std::string reason_of(std::exception_ptr error, const char* fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const ui::InstallError& e) {
    return ui::reason_text(e.reason());
  } catch (const update_download::DownloadError& e) {
    return update_download::reason_text(e.reason());
  } catch (const update_manifest::UpdateError&) {
    return "manifest_invalid";
  } catch (...) {
    return fallback;
  }
}

class ReasonError : public std::exception {
 public:
  explicit ReasonError(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

std::string reason_or(std::exception_ptr error, const char* fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const ReasonError& e) {
    return e.what();
  } catch (...) {
    return reason_of(std::current_exception(), fallback);
  }
}

}  // namespace

UpdateService::~UpdateService() { stop(); }

void UpdateService::stop() noexcept {
  std::optional<std::jthread> worker;
  {
    std::lock_guard g(lock_);
    cancelled_->store(true);
    worker.swap(worker_);
  }
  if (!worker || !worker->joinable()) return;
  if (worker->get_id() == std::this_thread::get_id()) {
    worker->detach();
  } else {
    worker->join();
  }
}

void UpdateService::reset_for_testing() noexcept {
  stop();
  std::lock_guard g(lock_);
  cancelled_ = std::make_shared<std::atomic<bool>>(false);
  applying_ = false;
  transaction_.reset();
  claims_.reset();
  manifest_.clear();
  progress_ = UpdateProgress{};
}

void UpdateService::set_application_hooks(ApplicationHooks hooks) {
  std::lock_guard g(lock_);
  hooks_ = std::move(hooks);
}

bool UpdateService::closing() const {
  std::function<bool()> is_closing;
  {
    std::lock_guard g(lock_);
    is_closing = hooks_.is_closing;
  }
  return is_closing && is_closing();
}

void UpdateService::set_state(const std::string& state, const std::string& reason) {
  std::lock_guard g(lock_);
  progress_.state = state;
  progress_.reason = reason;
}

Reply UpdateService::reply(bool ok, const std::string& reason) const {
  std::lock_guard g(lock_);
  return Reply{ok, ok ? std::string() : reason, progress_};
}

UpdateStatus UpdateService::status(const update_notice::UpdateNotice& notice) const {
  auto [allowed, reason] = ui::eligibility();
  return UpdateStatus{notice, allowed, reason};
}

UpdateProgress UpdateService::progress() const {
  std::lock_guard g(lock_);
  return progress_;
}

Reply UpdateService::start() {
  try {
    auto [allowed, refusal] = ui::eligibility();
    if (!allowed) return reply(false, refusal);
    const std::string activity = ui::activity_reason();
    if (!activity.empty()) return reply(false, activity);

    auto busy = [this] {
      const std::string& s = progress_.state;
      return worker_running_ || applying_ || (s != "idle" && s != "failed" && s != "cancelled");
    };
    std::optional<std::jthread> previous;
    {
      std::lock_guard g(lock_);
      if (busy()) return reply(false, "busy");
      previous.swap(worker_);
    }
    // The previous download has ended; its thread is joined before the next
    // starts, outside the lock its last steps may still take.
    if (previous && previous->joinable()) previous->join();
    std::lock_guard g(lock_);
    if (busy() || worker_) return reply(false, "busy");
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    ++generation_;
    transaction_.reset();
    claims_.reset();
    manifest_.clear();
    progress_ = UpdateProgress{"checking", "", 0, 0, ""};
    try {
      worker_running_ = true;
      worker_.emplace([this, event = cancelled_, generation = generation_] { download(event, generation); });
    } catch (const std::exception&) {
      worker_running_ = false;
      worker_.reset();
      set_state("failed", "thread_unavailable");
      return reply(false, "thread_unavailable");
    }
    return reply(true, "");
  } catch (const std::exception&) {
    return reply(false, "download_failed");
  }
}

void UpdateService::download(Event cancelled, std::uint64_t generation) {
  (void)p::processes().set_current_thread_description(DOWNLOAD_THREAD);
  (void)generation;
  auto is_cancelled = [this, cancelled] { return cancelled->load() || closing(); };
  std::shared_ptr<ui::Transaction> transaction;
  bool ready = false;
  p::KernelHandle lease;
  try {
    lease = ui::acquire_lease();
    if (!lease.valid()) throw ReasonError("busy");
    const std::string manifest =
        update_download::manifest(release_channel::current().manifest_url, is_cancelled);
    const update_manifest::Claims claims = verify_kept(manifest);
    if (is_cancelled()) throw ReasonError("cancelled");
    transaction = std::make_shared<ui::Transaction>();
    {
      std::lock_guard g(lock_);
      progress_ = UpdateProgress{"downloading", claims.version, 0, claims.installer_size, ""};
    }
    {
      core::protected_files::ProtectedFile staged = transaction->stream();
      struct FileBuf : std::streambuf {
        explicit FileBuf(core::protected_files::ProtectedFile& f) : file(f) {}
        std::streamsize xsputn(const char* s, std::streamsize n) override {
          file.write(std::string_view(s, static_cast<std::size_t>(n)));
          return n;
        }
        int_type overflow(int_type c) override {
          if (c != traits_type::eof()) {
            char ch = static_cast<char>(c);
            file.write(std::string_view(&ch, 1));
          }
          return c;
        }
        core::protected_files::ProtectedFile& file;
      } buf(staged);
      std::ostream out(&buf);
      out.exceptions(std::ios::badbit);
      update_download::installer(claims, out, is_cancelled, [this](std::uint64_t bytes) {
        std::lock_guard g(lock_);
        progress_.bytes = static_cast<std::int64_t>(bytes);
      });
      out.flush();
      staged.flush_to_disk();
      staged.close();
    }
    set_state("verifying", "");
    transaction->verify(claims);
    if (is_cancelled()) throw ReasonError("cancelled");
    std::lock_guard g(lock_);
    transaction_ = transaction;
    claims_ = claims;
    manifest_ = manifest;
    progress_.state = "ready";
    progress_.reason.clear();
    progress_.bytes = claims.installer_size;
    ready = true;
  } catch (...) {
    const std::string reason = reason_or(std::current_exception(), "download_failed");
    if (transaction) {
      transaction->discard();
      if (p::files().get_file_attributes(transaction->installer_path()).ok()) {
        log_warning("Update staging cleanup was refused; its files were retained.");
      }
    }
    set_state(cancelled->load() ? "cancelled" : "failed", reason);
    log_warning("Update download stopped (" + reason + ").");
  }
  try {
    ui::release_lease(lease);
  } catch (const std::exception&) {
    ready = false;
    set_state("failed", "storage");
    log_warning("Update lease cleanup was refused.");
  }
  {
    std::lock_guard g(lock_);
    worker_running_ = false;
  }
  if (ready) (void)apply();
}

Reply UpdateService::apply() {
  std::shared_ptr<ui::Transaction> transaction;
  std::string manifest;
  std::uint64_t generation = 0;
  Event cancelled;
  std::function<bool(QuitRequest)> request_quit;
  {
    std::lock_guard g(lock_);
    if ((progress_.state != "ready" && progress_.state != "waiting") || !transaction_) {
      return reply(false, "not_ready");
    }
    if (cancelled_->load() || closing()) return reply(false, "closing");
    const std::string activity = ui::activity_reason();
    if (!activity.empty()) {
      progress_.state = "waiting";
      progress_.reason = activity;
      return reply(false, activity);
    }
    transaction = transaction_;
    manifest = manifest_;
    generation = generation_;
    cancelled = cancelled_;
    request_quit = hooks_.request_quit;
    applying_ = true;
    progress_.state = "verifying";
    progress_.reason.clear();
  }
  bool requested = false;
  try {
    QuitRequest quit;
    quit.before_shutdown = [this, transaction, manifest, generation, cancelled] {
      return before_shutdown(transaction, manifest, generation, cancelled);
    };
    quit.on_ready = [this, transaction] {
      try {
        transaction->clean_exit();
      } catch (const std::exception&) {
        log_error("Update clean-exit receipt could not be saved; Setup must refuse.");
      }
      std::function<void(int)> exit_process;
      {
        std::lock_guard g(lock_);
        exit_process = hooks_.exit_process;
      }
      if (exit_process) exit_process(0);
    };
    quit.on_abort = [this, transaction, generation] { shutdown_failed(transaction, generation); };
    requested = request_quit && request_quit(std::move(quit));
  } catch (const std::exception&) {
    requested = false;
  }
  if (!requested) {
    std::lock_guard g(lock_);
    applying_ = false;
    progress_.state = "failed";
    progress_.reason = "quit_unavailable";
    return reply(false, "quit_unavailable");
  }
  return reply(true, "");
}

bool UpdateService::before_shutdown(const std::shared_ptr<ui::Transaction>& transaction,
                                    const std::string& manifest, std::uint64_t generation,
                                    const Event& cancelled) {
  auto handover_cancelled = [this, generation, cancelled] {
    if (cancelled->load() || closing()) return true;
    std::lock_guard g(lock_);
    return generation_ != generation;
  };
  auto stand_down = [&transaction] {
    if (!transaction->launched()) return;
    try {
      transaction->cancel();
    } catch (const std::exception&) {
    }
  };
  bool result = false;
  p::KernelHandle lease;
  try {
    if (!handover_cancelled()) {
      auto [allowed, refusal] = ui::eligibility();
      if (!allowed) throw ReasonError(refusal);
      std::string activity = ui::activity_reason();
      if (!activity.empty()) {
        set_state("waiting", activity);
      } else if (lease = ui::acquire_lease(); !lease.valid()) {
        set_state("waiting", "busy");
      } else {
        const update_manifest::Claims claims = verify_kept(manifest);
        transaction->launch_and_ack(claims, handover_cancelled);
        activity = ui::activity_reason();
        std::lock_guard g(lock_);
        if (handover_cancelled() || !activity.empty()) {
          stand_down();
          progress_.state = cancelled->load() ? "cancelled" : "failed";
          progress_.reason = activity.empty() ? "cancelled" : activity;
        } else {
          (void)verify_kept(manifest);
          progress_.state = "installing";
          progress_.reason.clear();
          result = true;
        }
      }
    }
  } catch (...) {
    stand_down();
    const std::string reason = reason_or(std::current_exception(), "installer_start");
    set_state(cancelled->load() ? "cancelled" : "failed", reason);
    log_warning("Update installation was not started (" + reason + ").");
    result = false;
  }
  try {
    ui::release_lease(lease);
  } catch (const std::exception&) {
    result = false;
    stand_down();
    set_state("failed", "storage");
    log_warning("Update handoff lease cleanup was refused.");
  }
  std::lock_guard g(lock_);
  applying_ = false;
  return result;
}

void UpdateService::shutdown_failed(const std::shared_ptr<ui::Transaction>& transaction,
                                    std::uint64_t generation) {
  if (transaction->launched()) {
    try {
      transaction->cancel();
    } catch (const std::exception&) {
    }
  }
  std::lock_guard g(lock_);
  if (generation_ != generation) return;
  applying_ = false;
  progress_.state = "failed";
  progress_.reason = "shutdown_failed";
}

Reply UpdateService::cancel() {
  std::shared_ptr<ui::Transaction> transaction;
  {
    std::lock_guard g(lock_);
    if (progress_.state == "installing") return reply(false, "closing");
    cancelled_->store(true);
    // A hand-over under way owns the transaction on the quit worker: it sees
    // the event within one poll and stands Setup down itself, so the staged
    // file it is about to start is never discarded under it.
    if (!applying_) transaction = transaction_;
    progress_.state = "cancelled";
    progress_.reason = "cancelled";
  }
  if (transaction) {
    try {
      if (transaction->launched()) {
        transaction->cancel();
      } else {
        transaction->discard();
        if (p::files().get_file_attributes(transaction->installer_path()).ok()) throw ReasonError("storage");
      }
    } catch (const std::exception&) {
      log_warning("Update cancellation cleanup was refused; the parent remains alive.");
      return reply(false, "storage");
    }
  }
  return reply(true, "");
}

}  // namespace tavrin::update::updater

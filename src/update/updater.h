// The update service: one explicit click turns into a verified in-place
// upgrade. It owns one cancellable update transaction at a time: fetch and
// verify the signed manifest, stream the installer into the protected staging
// folder and verify it, then hand it to the setup program through the
// application's graceful quit, so that Setup starts only after the quit has
// been prepared and the program exits only after Setup has acknowledged.
// Reading the status or the progress never fetches, walks processes or starts
// a quit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json_text.h"
#include "update/update_install.h"
#include "update/update_manifest.h"
#include "update/update_notice.h"

namespace tavrin::update::updater {

inline constexpr const char* DOWNLOAD_THREAD = "TavrinUpdateDownload";

// The service's state record.
struct UpdateProgress {
  std::string state = "idle";
  std::string version;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::string reason;
  bool operator==(const UpdateProgress&) const = default;
};
// {state, version, bytes, total, reason}
void to_json(core::Json& j, const UpdateProgress& p);

// The answer of start, apply and cancel.
struct Reply {
  bool ok = false;
  std::string reason;
  UpdateProgress progress;
};
// {ok, reason, progress}
void to_json(core::Json& j, const Reply& r);

// The notice's keys, then whether this installation may update itself.
struct UpdateStatus {
  update_notice::UpdateNotice notice;
  bool can_install = false;
  std::string install_block_reason;
};
// {update_available, latest, current, can_install, install_block_reason}
void to_json(core::Json& j, const UpdateStatus& s);

// The application's graceful quit as the service asks for it: the
// before-shutdown test, the clean-exit callback (the quit's ready) and the
// shutdown-failed callback (its abort).
struct QuitRequest {
  std::function<bool()> before_shutdown;
  std::function<void()> on_ready;
  std::function<void()> on_abort;
};

// What the service needs of the application, handed in once at assembly (the
// service sits below the application and never links upwards).
struct ApplicationHooks {
  // Starts the one quit; false when another quit is already under way.
  std::function<bool(QuitRequest)> request_quit;
  // Whether the application's shutdown gate is closing.
  std::function<bool()> is_closing;
  // Ends the process at once with the code, without further teardown.
  std::function<void(int)> exit_process;
};

class UpdateService {
 public:
  UpdateService() = default;
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  void set_application_hooks(ApplicationHooks hooks);

  UpdateStatus status(const update_notice::UpdateNotice& notice) const;
  UpdateProgress progress() const;
  Reply start();
  Reply apply();
  Reply cancel();

  // Ends a running download and waits for its thread (the program's quit and
  // the tests).
  void stop() noexcept;
  // stop(), then the state of a service just made (tests of the process-wide one).
  void reset_for_testing() noexcept;

 private:
  using Event = std::shared_ptr<std::atomic<bool>>;

  void download(Event cancelled, std::uint64_t generation);
  bool before_shutdown(const std::shared_ptr<update_install::Transaction>& transaction,
                       const std::string& manifest, std::uint64_t generation, const Event& cancelled);
  void shutdown_failed(const std::shared_ptr<update_install::Transaction>& transaction,
                       std::uint64_t generation);
  void set_state(const std::string& state, const std::string& reason);
  Reply reply(bool ok, const std::string& reason) const;
  bool closing() const;

  mutable std::recursive_mutex lock_;  // a leaf: no ranked lock is taken under it
  ApplicationHooks hooks_;
  Event cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::jthread> worker_;
  bool worker_running_ = false;
  bool applying_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<update_install::Transaction> transaction_;
  std::optional<update_manifest::Claims> claims_;
  std::string manifest_;
  UpdateProgress progress_;
};

// The process-wide service.
extern UpdateService SERVICE;

}  // namespace tavrin::update::updater

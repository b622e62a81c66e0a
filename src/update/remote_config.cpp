#include "update/remote_config.h"

#include "core/changegate_client.h"

namespace tavrin::update::remote_config {
namespace {

// The defaults of the configuration: the service is on.
constexpr bool kDefaultServiceActive = true;

bool service_answer() { return service_active(); }

}  // namespace

bool service_active() noexcept { return kDefaultServiceActive; }

void register_answer() {
  core::changegate::register_answer(core::changegate::Answer::service_active, &service_answer);
}

}  // namespace tavrin::update::remote_config

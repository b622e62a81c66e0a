#include "core/log_hook.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tavrin::core::log_hook {
namespace {

// A leaf lock guarding only the sink pointer; the sink itself runs outside it.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> slot;
  return slot;
}

}  // namespace

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  auto previous = std::exchange(sink_slot(), std::move(next));
  return previous ? *previous : Sink{};
}

void emit(Level level, std::string_view logger, std::string message) noexcept {
  try {
    std::shared_ptr<const Sink> sink;
    {
      std::lock_guard lock(sink_mutex());
      sink = sink_slot();
    }
    if (sink) (*sink)(Record{level, std::string(logger), std::move(message)});
  } catch (...) {
    // Logging must never take a caller down with it.
  }
}

}  // namespace tavrin::core::log_hook

// Collects what the core modules log for the length of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log_hook.h"

namespace tavrin::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { core::log_hook::set_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  std::vector<core::log_hook::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<core::log_hook::Record> records_;
  core::log_hook::Sink previous_;
};

}  // namespace tavrin::testing

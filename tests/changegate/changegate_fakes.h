// Stand-ins for the program's three answers: the shutdown gate, the mode
// manager and the remote configuration's service switch.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/changegate.h"

namespace tavrin::testing {

struct FakeAnswers {
  std::atomic<bool> closing{false};
  std::atomic<bool> service_on{true};
  std::atomic<bool> mode_admits{true};  // false: as in the "sentinel" mode
  std::atomic<bool> closing_throws{false};
  std::atomic<bool> service_throws{false};

  std::mutex m;
  std::vector<std::string> asked;

  void note(const char* what) {
    std::lock_guard<std::mutex> hold(m);
    asked.emplace_back(what);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(m);
    return std::exchange(asked, {});
  }
};

inline FakeAnswers& fakes() {
  static FakeAnswers f;
  return f;
}

inline bool fake_is_closing() {
  fakes().note("is_closing");
  if (fakes().closing_throws) throw std::runtime_error("shutdown gate broke");
  return fakes().closing;
}
inline bool fake_auto_mutations_allowed() {
  fakes().note("auto_mutations_allowed");
  return fakes().mode_admits;
}
inline bool fake_service_active() {
  fakes().note("service_active");
  if (fakes().service_throws) throw std::runtime_error("configuration broke");
  return fakes().service_on;
}

// Registers all three fakes, answering yes, and the same again after each test.
class ChangegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace cg = core::changegate;
    FakeAnswers& f = fakes();
    f.closing = false;
    f.service_on = true;
    f.mode_admits = true;
    f.closing_throws = false;
    f.service_throws = false;
    f.take();
    cg::register_answer(cg::Answer::is_closing, &fake_is_closing);
    cg::register_answer(cg::Answer::auto_mutations_allowed, &fake_auto_mutations_allowed);
    cg::register_answer(cg::Answer::service_active, &fake_service_active);
  }
  void TearDown() override { SetUp(); }
};

}  // namespace tavrin::testing

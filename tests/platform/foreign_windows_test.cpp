// Other programs' windows on the simulated desktop: shared by every process on
// the machine, with the owner GetParent reports and the thread
// GetWindowThreadProcessId names, and each program's own answer to WM_CLOSE.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/sim_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;

class SimForeignWindows : public testing::SimTest {
 protected:
  std::uint32_t start(const char* name) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = std::string("C:\\Apps\\") + name;
    return sim::add_process(sim().root(), p);
  }
  pf::WindowId window(std::uint32_t pid, sim::CloseAnswer answer, pf::WindowId parent = 0) {
    sim::ForeignWindow w;
    w.pid = pid;
    w.class_name = "Notepad";
    w.parent = parent;
    w.on_close = answer;
    return sim::desktop_control().add_foreign_window(w);
  }
  std::vector<pf::WindowId> windows_of(std::uint32_t pid) {
    std::vector<pf::WindowId> out;
    for (pf::WindowId w : pf::desktop().enum_windows().value)
      if (pf::desktop().get_window_thread_process_id(w).process_id == pid) out.push_back(w);
    return out;
  }
};

TEST_F(SimForeignWindows, EveryProcessOnTheMachineSeesTheSameWindowsWithOwnerAndThread) {
  const std::uint32_t pid = start("editor.exe");
  const pf::WindowId main = window(pid, sim::CloseAnswer::exits);
  const pf::WindowId tool = window(pid, sim::CloseAnswer::ignores, main);
  sim().reopen();  // another process on the same root

  EXPECT_EQ(windows_of(pid), (std::vector<pf::WindowId>{main, tool}));
  const pf::WindowThreadProcess who = pf::desktop().get_window_thread_process_id(main);
  EXPECT_EQ(who.process_id, pid);
  EXPECT_NE(who.thread_id, 0u);
  EXPECT_EQ(pf::desktop().get_parent(main).value, 0u);
  EXPECT_EQ(pf::desktop().get_parent(tool).value, main);
  EXPECT_EQ(pf::desktop().get_class_name(tool, 64).value, "Notepad");
  EXPECT_EQ(pf::desktop().get_parent(main + 8).error, pf::err::invalid_window_handle);
  EXPECT_EQ(pf::desktop().post_message(main + 8, pf::wm::close, 0, 0), pf::err::invalid_window_handle);
}

TEST_F(SimForeignWindows, EachProgramAnswersWmCloseItsOwnWay) {
  struct Case {
    sim::CloseAnswer answer;
    bool ends;
    std::size_t windows_after;
  };
  const Case cases[] = {
      {sim::CloseAnswer::exits, true, 0},
      {sim::CloseAnswer::save_prompt, false, 2},  // the window and its prompt
      {sim::CloseAnswer::ignores, false, 1},
  };
  for (const Case& c : cases) {
    const std::uint32_t pid = start("editor.exe");
    const pf::WindowId w = window(pid, c.answer);
    ASSERT_EQ(pf::desktop().post_message(w, pf::wm::close, 0, 0), pf::err::success);
    EXPECT_EQ(!sim::process_state(sim().root(), pid).has_value(), c.ends);
    const std::vector<pf::WindowId> after = windows_of(pid);
    EXPECT_EQ(after.size(), c.windows_after);
    if (c.answer == sim::CloseAnswer::save_prompt) {
      EXPECT_EQ(pf::desktop().get_parent(after.back()).value, w);
      EXPECT_EQ(pf::desktop().get_class_name(after.back(), 64).value, "#32770");
    }
    const std::vector<pf::WindowId> posted = sim::desktop_control().closes_posted();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), w), 1);
    if (!c.ends) sim::end_process(sim().root(), pid);
  }
}

}  // namespace
}  // namespace tavrin

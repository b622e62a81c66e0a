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

// A machine profile declares its programs' windows: they are there from the
// first look, numbered in order, and answer WM_CLOSE as declared; a closed
// program's windows go while the others stay and a window added later comes
// after them.
class ProfileWindows : public SimForeignWindows {
 protected:
  std::string profile() const override { return "windowed-apps"; }
};

TEST_F(ProfileWindows, TheProfilesWindowsStandFromTheStartAndAnswerAsDeclared) {
  constexpr std::uint32_t kExplorer = 4520, kSteam = 6312, kDiscord = 7040;
  const std::vector<pf::WindowId> discord = windows_of(kDiscord);
  ASSERT_EQ(discord.size(), 2u);
  EXPECT_EQ(pf::desktop().get_class_name(discord[0], 64).value, "Chrome_WidgetWin_1");
  EXPECT_TRUE(pf::desktop().is_window_visible(discord[0]));
  EXPECT_FALSE(pf::desktop().is_window_visible(discord[1]));
  ASSERT_EQ(windows_of(kExplorer).size(), 1u);
  const pf::WindowId steam = windows_of(kSteam).at(0);
  sim().reopen();  // another process on the machine sees the same windows
  EXPECT_EQ(windows_of(kDiscord), discord);

  ASSERT_EQ(pf::desktop().post_message(steam, pf::wm::close, 0, 0), pf::err::success);
  EXPECT_EQ(windows_of(kSteam).size(), 2u);  // the window and its save prompt
  ASSERT_EQ(pf::desktop().post_message(windows_of(kExplorer).at(0), pf::wm::close, 0, 0), pf::err::success);
  EXPECT_EQ(windows_of(kExplorer).size(), 1u);
  ASSERT_EQ(pf::desktop().post_message(discord[0], pf::wm::close, 0, 0), pf::err::success);
  EXPECT_TRUE(windows_of(kDiscord).empty());
  EXPECT_FALSE(sim::process_state(sim().root(), kDiscord).has_value());

  const pf::WindowId added = window(start("editor.exe"), sim::CloseAnswer::exits);
  EXPECT_GT(added, discord[1]);
}

}  // namespace
}  // namespace tavrin

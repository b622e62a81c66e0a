// The trace inventory: the listing of running ETW sessions through the
// simulated session table (complete, incomplete, denied, damaged entries) and
// the classification of the names in the program's namespace. Nothing it
// finds is ever stopped.
#include "capture/trace_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/tracing_control.h"

namespace tavrin::capture {
namespace {

namespace tc = platform::sim::tracing_control;

// Sets up sessions, processes and faults on the simulated PC, then checks what the listing and the
// sweep report about them. The fixture helpers build session names and processes, and its sweep
// passes a stop callback that fails the test if it is called. Faults are read from the simulated
// PC's state, so a test sets them before it lists or sweeps. The last test leaves the session
// table out and hands session_verdict a scripted probe instead.
constexpr const char* kHex32 = "0123456789abcdef0123456789abcdef";

// Gives names such as Tavrin_1000_00000003. The tests use 8 and 32 hex digits, and both lengths
// count as the program's own form.
std::string session_of(std::uint32_t pid, const std::string& hex = kHex32) {
  return "Tavrin_" + std::to_string(pid) + "_" + hex;
}

class TraceInventoryTest : public testing::SimTest {
 protected:
  // The ASSERT leaves only this helper, not the test that called it; a session that failed to
  // start is reported by name and the test goes on.
  void start(const std::string& name) {
    ASSERT_EQ(tc::start_session(sim().root(), {name, "", 0}), platform::err::success) << name;
  }
  std::uint32_t add(const std::string& name, const std::string& image) {
    platform::sim::SimProcess p;
    p.name = name;
    p.image_path = image;
    return platform::sim::add_process(sim().root(), p);
  }
  // A pid that no process holds any more.
  std::uint32_t dead_pid() {
    // The process is really added and then ended, so the pid is one the simulated PC has handed
    // out and not an invented number.
    const std::uint32_t pid = add("old.exe", "C:\\Old\\old.exe");
    EXPECT_TRUE(platform::sim::end_process(sim().root(), pid));
    return pid;
  }
  SweepSummary sweep() {
    // The callback stands where a session would be stopped, so any attempt fails the test with the
    // session's name.
    return sweep_orphaned_sessions({}, {},
                                   [](const std::string& name) { ADD_FAILURE() << "stopped " << name; });
  }
  // Returns a pointer into the summary passed in, valid only as long as that summary lives, or
  // null when the session wasn't kept.
  const KeptSession* kept(const SweepSummary& s, const std::string& name) {
    for (const KeptSession& k : s.kept)
      if (k.session == name) return &k;
    return nullptr;
  }
};

TEST_F(TraceInventoryTest, ThreeHundredSessionsAreIncompleteYetTheFirst256AreClassified) {
  start(session_of(dead_pid()));
  tc::Faults f;
  // One started session plus 299 extra ones makes the 300 that the reason text reports, 44 more
  // than the query can hold.
  f.extra_sessions = 299;
  tc::set_faults(sim().root(), f);
  const SweepSummary s = sweep();
  // An incomplete listing means the sweep doesn't count as done, even though the 256 names that
  // did arrive were looked at and one of them was considered.
  EXPECT_FALSE(s.swept);
  ASSERT_TRUE(s.reason);
  EXPECT_EQ(*s.reason,
            "ETW inventory is incomplete within the bounded 256-session query (status 234, reported 300).");
  EXPECT_EQ(s.sessions_seen, 256u);
  EXPECT_EQ(s.considered, 1u);
  EXPECT_TRUE(s.reclaimed.empty());
  EXPECT_TRUE(s.failed.empty());
}

TEST_F(TraceInventoryTest, ADeniedListingIsUnavailableNotAnEmptyMachine) {
  tc::Faults f;
  f.deny_listing = true;
  tc::set_faults(sim().root(), f);
  const SweepSummary s = sweep();
  EXPECT_FALSE(s.swept);
  EXPECT_EQ(s.sessions_seen, 0u);
  // A missing reason turns into an empty string and fails the comparison, where reading an empty
  // optional would be undefined.
  EXPECT_EQ(s.reason.value_or(""), "ETW session enumeration was denied; trace inventory is unavailable.");
  tc::clear_faults(sim().root());
  // With the fault cleared, a complete listing has names and no reason. The sweep's count is
  // compared with this listing's size, so the test doesn't assume how many sessions a fresh
  // simulated PC has.
  const SessionListing empty = enumerate_etw_sessions();
  ASSERT_TRUE(empty.names);
  EXPECT_FALSE(empty.reason);
  const SweepSummary none = sweep();
  EXPECT_TRUE(none.swept);
  EXPECT_EQ(none.sessions_seen, empty.names->size());
}

TEST_F(TraceInventoryTest, LeftoversAreKeptForReviewAndNothingIsStopped) {
  const std::string crashed = session_of(dead_pid());
  // A live process named Tavrin.exe holds this pid, so the session belongs to another running
  // instance and isn't pending cleanup.
  const std::string instance =
      session_of(add("Tavrin.exe", "C:\\Program Files\\Tavrin\\Tavrin.exe"), "89abcdef");
  // The pid is alive but held by a different program, and the hex digits are upper case, which
  // must still be recognised as the program's form.
  const std::string reused =
      session_of(add("game.exe", "C:\\Games\\game.exe"), "0123456789ABCDEF0123456789ABCDEF");
  const std::uint32_t self = platform::processes().current_process_id();
  // Carries this process's own pid but was never claimed, so a matching pid alone must not make it
  // ours. The next name has the same pid and differs by having gone through claim_session_name.
  const std::string recycled = session_of(self);
  const std::string mine = claim_session_name(session_of(self, "fedcba9876543210fedcba9876543210"));
  // Names that must not be considered: one unrelated, then near misses with a 0x pid, a non-hex g,
  // a lower-case prefix and an empty pid.
  const std::vector<std::string> foreign = {"NT Kernel Logger", "Tavrin_0x12_0123456789abcdef",
                                            "Tavrin_12_0123456789abcdefg", "tavrin_12_01234567",
                                            "Tavrin__01234567"};
  for (const std::string& n : {crashed, instance, reused, recycled, mine}) start(n);
  for (const std::string& n : foreign) start(n);

  const SweepSummary s = sweep();
  EXPECT_TRUE(s.swept);
  // Ten sessions were started here, and only the five in the program's form are counted; all five
  // end up kept.
  EXPECT_EQ(s.considered, 5u);
  ASSERT_EQ(s.kept.size(), 5u);
  struct Row {
    std::string name;
    bool pending;
    std::string why;
  };
  const std::string review = "Legacy session ownership is unproven; explicit recovery review is required.";
  // Pending is true where ownership can't be proven: a dead pid, a pid held by another program,
  // and our own pid without a claim. The two with a known live owner are kept without pending
  // cleanup.
  for (const Row& r : std::vector<Row>{{crashed, true, review},
                                       {instance, false, "is another live Tavrin instance"},
                                       {reused, true, review},
                                       {recycled, true, review},
                                       {mine, false, "created by this Tavrin process"}}) {
    SCOPED_TRACE(r.name);
    const KeptSession* k = kept(s, r.name);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->cleanup_pending, r.pending);
    EXPECT_NE(k->why.find(r.why), std::string::npos) << k->why;
  }
  // Every session still runs.
  EXPECT_EQ(tc::sessions(sim().root()).size(), 5u + foreign.size());
}

TEST_F(TraceInventoryTest, DamagedEntriesAreReportedFiveByNameAndTheRestCounted) {
  // Nine sessions, pids 1000 to 1008, each with eight hex digits ending in its index.
  for (int i = 0; i < 9; ++i) start(session_of(1000 + i, "0000000" + std::to_string(i)));
  tc::Faults f;
  // The position in this array is the entry number in the listing, so the order fixes which
  // message belongs to which entry below.
  const tc::Malformation kinds[] = {
      tc::Malformation::foreign_pointer,      tc::Malformation::odd_name_offset,
      tc::Malformation::name_offset_past_end, tc::Malformation::unterminated_name,
      tc::Malformation::empty_name,           tc::Malformation::foreign_pointer,
      tc::Malformation::odd_name_offset};
  for (std::uint32_t i = 0; i < 7; ++i) f.malformed[i] = kinds[i];
  tc::set_faults(sim().root(), f);
  const SessionListing l = enumerate_etw_sessions();
  ASSERT_TRUE(l.names);
  ASSERT_TRUE(l.reason);
  // Seven of the nine entries are damaged, so the two left are still returned. The reason spells
  // out the first five faults and counts the other 7 - 5 = 2.
  EXPECT_EQ(l.names->size(), 2u);
  EXPECT_EQ(
      *l.reason,
      "ETW entry 0 could not be read: The returned property pointer is outside its supplied allocation.; "
      "ETW entry 1 could not be read: The logger-name offset or declared buffer length is invalid.; "
      "ETW entry 2 could not be read: The logger-name offset or declared buffer length is invalid.; "
      "ETW entry 3 could not be read: The bounded logger-name data has no WCHAR terminator.; "
      "ETW entry 4 could not be read: The logger-name entry is empty.; 2 additional incomplete entries.");
  // A listing with any unreadable entry is incomplete, so the sweep isn't reported as done even
  // though two names were read.
  EXPECT_FALSE(sweep().swept);

  // An entry that claims more than its block is still read within the block.
  f.malformed = {{0, tc::Malformation::oversized}};
  tc::set_faults(sim().root(), f);
  const SessionListing over = enumerate_etw_sessions();
  ASSERT_TRUE(over.names);
  // All nine names are read here, so a reason can be present without any name being lost.
  EXPECT_EQ(over.names->size(), 9u);
  EXPECT_EQ(over.reason.value_or(""), "ETW entry 0 declares more bytes than its supplied allocation.");
}

TEST_F(TraceInventoryTest, ProbeStatesDecideAndUnknownIsNeverDead) {
  struct Case {
    ProbeResult probe;
    Verdict verdict;
    std::string why;
  };
  // Only a dead pid, or a live one identified as another program, makes an orphan. An unknown
  // state, or a live process without an image path, stays undecidable. The message shows just the
  // file name, game.exe, from the full path.
  const std::vector<Case> cases = {
      {{ProbeState::dead, std::nullopt}, Verdict::orphan, "owning PID 4242 is not running"},
      {{ProbeState::unknown, std::nullopt},
       Verdict::undecidable,
       "could not determine whether PID 4242 is running"},
      {{ProbeState::live, std::nullopt},
       Verdict::undecidable,
       "PID 4242 is running but could not be identified"},
      {{ProbeState::live, "C:\\Games\\game.exe"},
       Verdict::orphan,
       "PID 4242 now belongs to 'game.exe' \u2014 the Tavrin that opened this session is gone"},
  };
  for (const Case& c : cases) {
    // The probe must be asked about 4242, the pid taken from the session name, and not about the 7
    // passed as the second argument.
    const SessionVerdict v = session_verdict("Tavrin_4242_0123abcd", 7, [&](std::uint32_t pid) {
      EXPECT_EQ(pid, 4242u);
      return c.probe;
    });
    EXPECT_EQ(v.verdict, c.verdict) << c.why;
    EXPECT_EQ(v.why, c.why);
    EXPECT_EQ(v.pid, std::optional<std::uint32_t>(4242));
  }
  EXPECT_EQ(session_verdict("Other_4242_0123abcd", 7,
                            [](std::uint32_t) -> ProbeResult {
                              // A name outside the program's form has to be settled before any
                              // process is looked up. ADD_FAILURE doesn't leave the lambda, so it
                              // still has to return a result.
                              ADD_FAILURE() << "a foreign name was probed";
                              return {};
                            })
                .verdict,
            Verdict::foreign);
}

}  // namespace
}  // namespace tavrin::capture

// The update transaction on the simulated PC: who may update, the protected
// staging folder and its checks, the update lease and the wait for the setup
// program's lock.
#include "update/update_install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "game/game_mode.h"
#include "support/installed_program.h"
#include "support/moving_clock.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"
#include "update/update_release_keys.h"

namespace tavrin::update::update_install {
namespace {

namespace pf = core::protected_files;
namespace p = platform;

// Each test starts from a state in which every update rule holds: the program is installed on a
// fresh simulated PC, frozen mode is forced on and one release key is set. A test then breaks the
// condition it is about, so a refusal can be put down to that one change.
class UpdateInstallTest : public testing::SimTest {
 protected:
  // The base set-up goes first because install_program writes below the root that sim() hands out.
  void SetUp() override {
    SimTest::SetUp();
    core::paths::override_frozen_for_testing(true);
    // One entry is enough to keep eligibility() from answering "unconfigured"; an empty table
    // gives that answer in the first test.
    update_release_keys::set_public_keys_for_testing(
        update_release_keys::KeyTable{{"0123456789abcdef", "sliNkUs0VD4FhKyUiqtJCLVqeQYfOO3eOw-swlTBUYU"}});
    testing::install_program(sim().root());
  }
  // Both overrides outlive the fixture object, so std::nullopt takes them away here; otherwise the
  // next test would inherit this key table and the frozen flag.
  void TearDown() override {
    update_release_keys::set_public_keys_for_testing(std::nullopt);
    core::paths::override_frozen_for_testing(std::nullopt);
    SimTest::TearDown();
  }

  // The text of a file of the simulated PC ("" when it cannot be read).
  static std::string read_text(const std::string& path) {
    // host_path turns a simulated path into the real file behind it, which is where a staged shell
    // script leaves its output. An empty file also reads as "", so a caller that waits for text
    // must wait until the result is non-empty.
    std::ifstream in(p::sim::files_control::host_path(path), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Stages `script` as the installer of `t` (the host runs it as the program)
  // and answers its claims.
  update_manifest::Claims stage(Transaction& t, const std::string& script) {
    {
      // The inner scope ends the ProtectedFile before the mode is changed and the file is
      // launched; a host may refuse to run a program that is still open for writing.
      pf::ProtectedFile staged = t.stream();
      staged.write(script);
      staged.flush_to_disk();
    }
    ::chmod(p::sim::files_control::host_path(t.installer_path()).c_str(), 0755);
    // The claims come from the same bytes that were just written, so size and digest agree with
    // the staged file.
    return claims_of(script);
  }

  // Runs `call` and hands back the reason of its InstallError. An exception of another type passes
  // through and fails the test by itself.
  static Reason reason_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const InstallError& e) {
      return e.reason();
    }
    // ADD_FAILURE is used since FAIL() contains a plain return and does not compile in a function
    // that returns a value. The storage reason after it is only a filler that the callers here
    // never expect.
    ADD_FAILURE() << "no refusal";
    return Reason::storage;
  }

  // Fills in only the version, the size and the digest; the other claims keep their defaults. The
  // version 9.0.0 turns up again in the release.json text that the handover test compares.
  static update_manifest::Claims claims_of(const std::string& bytes) {
    update_manifest::Claims c;
    c.version = "9.0.0";
    c.installer_size = static_cast<std::int64_t>(bytes.size());
    c.installer_sha256 = p::to_hex(p::crypto().sha256(bytes).value);
    return c;
  }
};

// The last two conditions are broken without mending the one before, so the answers also show
// which rule is asked first.
TEST_F(UpdateInstallTest, EligibilityNamesTheFirstRuleThatFails) {
  EXPECT_EQ(eligibility(), (std::pair<bool, std::string>(true, "")));

  // An empty table is still an override, one that holds no keys; std::nullopt would remove the
  // override instead.
  update_release_keys::set_public_keys_for_testing(update_release_keys::KeyTable{});
  EXPECT_EQ(eligibility().second, "unconfigured");
  update_release_keys::set_public_keys_for_testing(
      update_release_keys::KeyTable{{"0123456789abcdef", "sliNkUs0VD4FhKyUiqtJCLVqeQYfOO3eOw-swlTBUYU"}});

  p::sim::set_module_file_name(sim().root(), "C:\\Users\\Public\\Tavrin\\tavrin.exe");
  EXPECT_EQ(eligibility().second, "not_installed");
  // The same program written with other letter case and a "." step in the path still counts as
  // installed, so the paths cannot be compared as plain text.
  p::sim::set_module_file_name(sim().root(), "c:\\program files\\TAVRIN\\.\\Tavrin.exe");
  EXPECT_TRUE(eligibility().first);

  ASSERT_TRUE(p::sim::set_elevated(sim().root(), false));
  EXPECT_EQ(eligibility().second, "needs_admin");

  // The process is still not elevated here, so two rules fail at once and "source_mode" wins over
  // "needs_admin".
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(eligibility().second, "source_mode");
}

// Nothing is stored in GAME_MODE here, unlike in the sweep test below. Without an engine a running
// game cannot be ruled out, so the answer is a reason and not the empty string that means nothing
// is in the way.
TEST_F(UpdateInstallTest, ActivityWithoutAGameModeEngineIsUnknown) {
  EXPECT_EQ(activity_reason(), "game_unknown");
}

TEST_F(UpdateInstallTest, TransactionStagesAndVerifiesTheExactInstaller) {
  // Two transactions live side by side: their tokens must differ, and the second one shows at the
  // end that discarding the first leaves other folders alone.
  Transaction first;
  Transaction second;
  EXPECT_NE(first.token(), second.token());
  EXPECT_EQ(first.token().size(), 32U);
  // The path is built from the user's SID and then the token, and the token comes back in the
  // installer's file name.
  EXPECT_EQ(first.folder(), "C:\\Program Files\\Tavrin Updates\\" + pf::current_sid() + "\\" + first.token());
  EXPECT_EQ(first.installer_path(), first.folder() + "\\TavrinUpdate-" + first.token() + ".exe");
  EXPECT_NO_THROW(pf::assert_protected(first.folder()));

  const std::string bytes = "MZ the new release";
  {
    pf::ProtectedFile staged = first.stream();
    staged.write(bytes);
    staged.flush_to_disk();
  }
  EXPECT_NO_THROW(first.verify(claims_of(bytes)));
  // A second stream never opens the staged file again.
  EXPECT_THROW(first.stream(), core::OsError);

  // True only for an InstallError with the reason `changed`. Another reason gives false, and so
  // does no refusal at all.
  auto refused = [&](const update_manifest::Claims& c) {
    try {
      first.verify(c);
    } catch (const InstallError& e) {
      return e.reason() == Reason::changed;
    }
    return false;
  };
  // Same length, last letter different: the size of 18 bytes still fits, so only the digest can
  // refuse it.
  update_manifest::Claims other_byte = claims_of("MZ the new releasf");
  EXPECT_TRUE(refused(other_byte));
  update_manifest::Claims longer = claims_of(bytes);
  // The digest is right and the size claims 19 bytes for a file of 18, so the size is checked for
  // itself and not taken as implied by the digest.
  longer.installer_size += 1;
  EXPECT_TRUE(refused(longer));

  first.discard();
  EXPECT_FALSE(p::files().get_file_attributes(first.installer_path()).ok());
  EXPECT_FALSE(p::files().get_file_attributes(first.folder()).ok());
  EXPECT_TRUE(p::files().get_file_attributes(second.folder()).ok());
}

TEST_F(UpdateInstallTest, CancelWritesItsTextOnceAndASecondCancelDoesNotFail) {
  Transaction t;
  t.cancel();
  EXPECT_NO_THROW(t.cancel());
  // open_existing makes the open fail if cancel() wrote no file, instead of creating an empty one.
  auto h = p::files().create_file(t.folder() + "\\cancel.txt", p::file_access::generic_read,
                                  p::file_share::read, nullptr, p::disposition::open_existing, 0);
  ASSERT_TRUE(h.ok());
  // Sixteen bytes leave room beyond the six of "CANCEL", so a second cancel that appended its text
  // would show up as the twelve characters "CANCELCANCEL".
  char buf[16] = {};
  auto n = p::files().read_file(h.value, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value), "CANCEL");
}

TEST_F(UpdateInstallTest, LeaseIsTakenAndAForeignDescriptorIsRefused) {
  p::KernelHandle lease = acquire_lease();
  ASSERT_TRUE(lease.valid());
  auto read = p::kernel_objects().get_security_info(lease, p::security_info::owner | p::security_info::dacl);
  ASSERT_TRUE(read.ok());
  // This SID is the built-in Administrators group: the mutex belongs to the group, not to the
  // single user who took the lease.
  EXPECT_EQ(read.value.owner, "S-1-5-32-544");
  // release_lease also empties the caller's handle, and it accepts a handle that was empty from
  // the start, so a caller need not check before releasing.
  release_lease(lease);
  EXPECT_FALSE(lease.valid());
  p::KernelHandle none;
  EXPECT_NO_THROW(release_lease(none));
}

TEST_F(UpdateInstallTest, LeaseMadeBeforehandForEveryoneIsBusy) {
  // Owner and group are Administrators as for a proper lease, and only the last entry, for
  // Everyone (WD), is too much. The refusal therefore rests on the access list, not on the owner.
  auto loose = p::sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;WD)");
  ASSERT_TRUE(loose.ok());
  // `false` creates the mutex unowned, so nobody holds it and `busy` can come only from its
  // descriptor. The handle stays open to the end of the test, which keeps the name in existence
  // while acquire_lease looks at it.
  p::CreatedObject squatter = p::kernel_objects().create_mutex(&loose.value, false, LEASE_NAME);
  ASSERT_TRUE(squatter.ok());
  try {
    (void)acquire_lease();
    FAIL() << "a lease anyone may use was taken";
  } catch (const InstallError& e) {
    // A lease with the wrong descriptor throws, whereas one that is properly made but held by
    // somebody else gives an empty handle without an exception, as a later test shows.
    EXPECT_EQ(e.reason(), Reason::busy);
  }
}

TEST_F(UpdateInstallTest, SetupWaitSeesOnlyATrustedLock) {
  // With no mutex of that name there is nothing to wait for. The argument 1 replaces the default
  // limit, whose full length is measured further down.
  EXPECT_TRUE(wait_for_setup(1));

  auto trusted = p::sddl_to_security_descriptor(PRIVATE_SDDL);
  ASSERT_TRUE(trusted.ok());
  {
    // The mutex is created unowned, so its mere existence counts as a running setup. The scope
    // closes the last handle and frees the name; otherwise the next create_mutex would open this
    // object and keep its descriptor.
    p::CreatedObject setup = p::kernel_objects().create_mutex(&trusted.value, false, SETUP_MUTEX_NAME);
    ASSERT_TRUE(setup.ok());
    EXPECT_FALSE(wait_for_setup(1));
  }
  auto foreign = p::sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;WD)");
  ASSERT_TRUE(foreign.ok());
  p::CreatedObject squatter = p::kernel_objects().create_mutex(&foreign.value, false, SETUP_MUTEX_NAME);
  ASSERT_TRUE(squatter.ok());
  // A mutex of that name which grants Everyone full access is passed over, so it cannot hold up an
  // update.
  EXPECT_TRUE(wait_for_setup(1));
}

TEST_F(UpdateInstallTest, AnInstallationOthersCouldChangeIsNotInstalled) {
  const std::string folder = "C:\\Program Files\\Tavrin";
  const std::string real = "C:\\Program Files\\Tavrin Real";
  // A junction in place of the program's folder, to the protected folder moved elsewhere.
  ASSERT_EQ(p::files().move_file_ex(folder, real, 0), p::err::success);
  ASSERT_EQ(p::sim::files_control::plant_junction(folder, real), p::err::success);
  // The program can still be reached through the junction, so the answer below comes from the
  // junction itself and not from a missing file.
  ASSERT_TRUE(p::files().get_file_attributes(testing::kInstalledProgram).ok());
  EXPECT_EQ(eligibility().second, "not_installed");
  // Removing the junction leaves its target alone, and the name has to be free before the real
  // folder can move back.
  ASSERT_EQ(p::files().remove_directory(folder), p::err::success);
  ASSERT_EQ(p::files().move_file_ex(real, folder, 0), p::err::success);
  // Eligible again, which leaves the new descriptor as the only cause of the refusal at the end.
  ASSERT_TRUE(eligibility().first);

  // The program's folder writable by Users.
  auto loose =
      p::sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
  ASSERT_TRUE(loose.ok());
  ASSERT_EQ(p::sim::files_control::set_descriptor(folder, loose.value), p::err::success);
  EXPECT_EQ(eligibility().second, "not_installed");
}

TEST_F(UpdateInstallTest, ActivitySweepNamesWhatStandsInTheWay) {
  game::game_mode::GameModeEngine engine;
  // exchange publishes the local engine and returns the pointer that was there, for Restore to put
  // back.
  game::game_mode::GameModeEngine* previous = game::game_mode::GAME_MODE.exchange(&engine);
  // `restore` is declared after `engine` and so is destroyed before it. GAME_MODE thus never
  // points at a dead engine, even when an ASSERT leaves the test early.
  struct Restore {
    game::game_mode::GameModeEngine* previous;
    ~Restore() { game::game_mode::GAME_MODE.store(previous); }
  } restore{previous};
  EXPECT_EQ(activity_reason(), "");

  // The lock has to be given back before the next step, or "busy" could hide the answers that
  // follow.
  ASSERT_TRUE(core::OPTIMIZE_LOCK.try_lock());
  EXPECT_EQ(activity_reason(), "busy");
  core::OPTIMIZE_LOCK.unlock();

  // The engine's own count is enough to answer "game_running"; no process has been added to the
  // simulated PC yet.
  engine.set_running_game_count_for_testing(2);
  EXPECT_EQ(activity_reason(), "game_running");
  engine.set_running_game_count_for_testing(0);

  // Added in lower case while the process below is called MyGame.exe, so the match has to ignore
  // case.
  ASSERT_TRUE(engine.add_game("mygame.exe"));
  ASSERT_TRUE(engine.add_game("steam.exe"));
  struct Case {
    p::sim::SimProcess process;
    p::sim::SimProcessFaults faults;
    std::string reason;
  };
  auto process = [](const std::string& name, const std::string& path) {
    p::sim::SimProcess out;
    out.name = name;
    out.image_path = path;
    return out;
  };
  p::sim::SimProcessFaults none;
  // With the open denied the sweep cannot read the image path and has only the process name to go
  // by.
  p::sim::SimProcessFaults denied;
  denied.deny_open = true;
  // A path below steamapps\common counts as a game although other.exe was never added. tool.exe is
  // neither a known system process nor a launcher, so when it cannot be opened the answer is
  // "game_unknown" and not "".
  const std::vector<Case> cases = {
      {process("MyGame.exe", "C:\\Tools\\MyGame.exe"), none, "game_running"},
      // A launcher added as a game is no game.
      {process("steam.exe", "C:\\Program Files (x86)\\Steam\\steam.exe"), none, ""},
      {process("other.exe", "D:\\SteamLibrary\\steamapps\\common\\Other\\other.exe"), none, "game_running"},
      {process("tool.exe", "C:\\Tools\\tool.exe"), denied, "game_unknown"},
      // A protected process or a launcher whose image cannot be read is skipped.
      {process("csrss.exe", "C:\\Windows\\System32\\csrss.exe"), denied, ""},
      {process("steam.exe", "C:\\Program Files (x86)\\Steam\\steam.exe"), denied, ""},
  };
  for (const Case& c : cases) {
    // Each process is ended before the next is added, so every answer rests on a single process.
    const std::uint32_t pid = p::sim::add_process(sim().root(), c.process);
    ASSERT_NE(pid, 0U);
    ASSERT_TRUE(p::sim::set_process_faults(sim().root(), pid, c.faults));
    EXPECT_EQ(activity_reason(), c.reason) << c.process.image_path;
    ASSERT_TRUE(p::sim::end_process(sim().root(), pid));
  }
}

TEST_F(UpdateInstallTest, LeaseLeftByAnEndedHolderIsTakenAndOneHeldElsewhereIsNot) {
  // A second platform over the same root stands for another process that sees the same named
  // objects.
  auto other = p::sim::make_platform({sim().root()});
  auto sd = p::sddl_to_security_descriptor(PRIVATE_SDDL);
  ASSERT_TRUE(sd.ok());
  // Another process's thread takes it and ends without releasing it.
  p::KernelHandle kept;
  // A mutex belongs to the thread that waited for it, so the end of this thread abandons it.
  // `kept` carries the handle out; without it the mutex would vanish with its last handle, and
  // acquire_lease would simply create a new one.
  std::thread([&] {
    p::CreatedObject created = other->kernel_objects->create_mutex(&sd.value, false, LEASE_NAME);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(other->kernel_objects->wait_for_single_object(created.handle, 0).result,
              p::kobj::wait_object_0);
    kept = std::move(created.handle);
  }).join();
  p::KernelHandle lease = acquire_lease();
  EXPECT_TRUE(lease.valid());
  release_lease(lease);

  // Held by a live thread of another process: no lease, and no error.
  std::promise<void> taken;
  // `taken` tells the test that the holder has finished its wait on the mutex; `finish` keeps the
  // holder's thread alive, since its end would abandon the mutex and make the lease free to take.
  std::promise<void> finish;
  std::thread holder([&] {
    p::CreatedObject created = other->kernel_objects->create_mutex(&sd.value, false, LEASE_NAME);
    // A failed create skips the wait but still reaches set_value, so the main thread is not left
    // waiting on `taken`.
    if (created.ok()) (void)other->kernel_objects->wait_for_single_object(created.handle, 0);
    taken.set_value();
    finish.get_future().wait();
    (void)other->kernel_objects->release_mutex(created.handle);
  });
  taken.get_future().wait();
  p::KernelHandle refused = acquire_lease();
  EXPECT_FALSE(refused.valid());
  // Must come before join, as the holder does not return until `finish` is set.
  finish.set_value();
  holder.join();
}

TEST_F(UpdateInstallTest, SetupWaitRunsTheWholeTimeWhileSetupHoldsItsLock) {
  auto trusted = p::sddl_to_security_descriptor(PRIVATE_SDDL);
  ASSERT_TRUE(trusted.ok());
  // `true` makes this thread the owner from the start, so the release at the end can succeed only
  // if nobody took the mutex in between.
  p::CreatedObject setup = p::kernel_objects().create_mutex(&trusted.value, true, SETUP_MUTEX_NAME);
  ASSERT_TRUE(setup.ok());
  const std::int64_t began = p::clock().monotonic_ns();
  // Starts as the opposite of the expected answer, so the false has to come from the call.
  bool answer = true;
  int polls = 0;
  testing::with_moving_clock([&] { answer = wait_for_setup(); }, [&](int) { ++polls; },
                             std::chrono::milliseconds(250));
  EXPECT_FALSE(answer);
  // The 64-bit factor matters: three seconds in nanoseconds already exceed a 32-bit int.
  EXPECT_GE(p::clock().monotonic_ns() - began, std::int64_t{SETUP_WAIT_S} * 1'000'000'000);
  // An open each 0.25 s.
  EXPECT_GE(polls, SETUP_WAIT_S * 4 - 1);
  // Never taken: the holder still owns it.
  EXPECT_EQ(p::kernel_objects().release_mutex(setup.handle), p::err::success);
}

// Here the staged installer really runs, as a shell script on the host, while the test plays the
// setup program's side of the handshake through the acknowledgement file.
class HandoverTest : public UpdateInstallTest {
 protected:
  // A stand-in setup program: records its switches and its working folder,
  // then runs until cancel.txt appears there.
  static constexpr const char* kWaiter =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\npwd > cwd.txt\n"
      "while [ ! -e cancel.txt ]; do sleep 0.05; done\n";

  // Writes `text` into the acknowledgement file as the setup program does.
  static void acknowledge(const Transaction& t, const std::string& text) {
    // open_existing means launch_and_ack must have created the file before the first clock step;
    // if it had not, the open would fail and the assertion below would report it.
    auto h = p::files().create_file(t.folder() + "\\parent-ready.txt", p::file_access::generic_write,
                                    p::file_share::read, nullptr, p::disposition::open_existing, 0);
    ASSERT_TRUE(h.ok()) << h.error;
    ASSERT_TRUE(p::files().write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size())).ok());
  }
};

TEST_F(HandoverTest, OnlyTheExactAcknowledgementIsAccepted) {
  Transaction t;
  const update_manifest::Claims claims = stage(t, kWaiter);
  // launch_and_ack blocks until it is answered, so the acknowledgement is written from the step
  // callback. The empty second argument means that no cancellation is asked for.
  testing::with_moving_clock([&] { t.launch_and_ack(claims, {}); },
                             [&](int step) {
                               // One write at the first step is enough. The text ends right after
                               // the ticks, with no line end.
                               if (step == 0)
                                 acknowledge(t, "TAVRIN-UPDATE-READY:" + std::to_string(t.parent().pid) +
                                                    ":" + std::to_string(t.parent().create_ticks));
                             });
  EXPECT_TRUE(t.launched());
  // The setup program is told about this very process. The creation time goes with the pid because
  // a pid can be used again after a process ends.
  EXPECT_EQ(t.parent().pid, p::processes().current_process_id());
  EXPECT_EQ(read_text(t.folder() + "\\release.json"),
            R"({"version":"9.0.0","installer_sha256":")" + claims.installer_sha256 + R"("})");
  const std::string ticks = std::to_string(t.parent().pid) + ":" + std::to_string(t.parent().create_ticks);
  // The script prints one switch per line, so the comparison fixes their order as well as their
  // text.
  std::string expected_args;
  for (const std::string& a :
       {std::string("/SILENT"), std::string("/SP-"), std::string("/SUPPRESSMSGBOXES"),
        std::string("/NORESTART"), std::string("/NOCLOSEAPPLICATIONS"), std::string("/NORESTARTAPPLICATIONS"),
        std::string("/TAVRINUPDATE"), "/TAVRINUPDATEPID=" + std::to_string(t.parent().pid),
        "/TAVRINUPDATECREATED=" + std::to_string(t.parent().create_ticks),
        "/TAVRINUPDATEACK=" + t.folder() + "\\parent-ready.txt", "/LOG=" + t.folder() + "\\installer.log"}) {
    expected_args += a + "\n";
  }
  // The script runs in real time, not on the simulated clock, hence a real wait of at most 500
  // times 10 ms, or 5 s. It writes cwd.txt after args.txt, so once cwd.txt has text, args.txt is
  // complete.
  for (int i = 0; i < 500 && read_text(t.folder() + "\\cwd.txt").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(t.folder() + "\\args.txt"), expected_args);
  EXPECT_EQ(read_text(t.folder() + "\\cwd.txt"), p::sim::files_control::host_path(t.folder()) + "\n");

  t.clean_exit();
  EXPECT_EQ(read_text(t.folder() + "\\parent-clean.txt"), "TAVRIN-UPDATE-CLEAN:" + ticks);
  // Besides testing cancel after a launch, this creates the file that ends the script's loop.
  t.cancel();
  // Launched: discard leaves the folder to the setup program.
  t.discard();
  EXPECT_TRUE(p::files().get_file_attributes(t.installer_path()).ok());
}

TEST_F(HandoverTest, AnyOtherAcknowledgementWaitsOutTheHandshakeAndCancelsSetup) {
  const std::uint32_t pid = p::processes().current_process_id();
  // Four near misses of the right text and one setup that ends without answering.
  for (const std::string form : {"line_end", "crlf", "other_pid", "other_ticks", "exit_first"}) {
    Transaction t;
    const update_manifest::Claims claims = stage(t, form == "exit_first" ? "#!/bin/sh\nexit 0\n" : kWaiter);
    const std::int64_t began = p::clock().monotonic_ns();
    Reason reason = Reason::storage;
    testing::with_moving_clock(
        [&] { reason = reason_of([&] { t.launch_and_ack(claims, {}); }); },
        [&](int step) {
          // The setup that exits at once gets no acknowledgement, so its end is the only thing
          // that can be noticed.
          if (step != 0 || form == "exit_first") return;
          const std::string ticks = std::to_string(t.parent().create_ticks);
          // With pid 100 and ticks 5, other_pid sends "104:5" and other_ticks sends "100:51". The
          // latter begins with the right text, so comparing only the beginning would wrongly
          // accept it.
          const std::string text =
              form == "line_end"    ? "TAVRIN-UPDATE-READY:" + std::to_string(pid) + ":" + ticks + "\n"
              : form == "crlf"      ? "TAVRIN-UPDATE-READY:" + std::to_string(pid) + ":" + ticks + "\r\n"
              : form == "other_pid" ? "TAVRIN-UPDATE-READY:" + std::to_string(pid + 4) + ":" + ticks
                                    : "TAVRIN-UPDATE-READY:" + std::to_string(pid) + ":" + ticks + "1";
          acknowledge(t, text);
        });
    EXPECT_EQ(reason, Reason::installer_handshake) << form;
    const std::int64_t waited = p::clock().monotonic_ns() - began;
    if (form == "exit_first") {
      // Both times come from the simulated clock, so the bound does not depend on how fast the
      // host is.
      EXPECT_LT(waited, std::int64_t{HANDSHAKE_TIMEOUT_S} * 1'000'000'000)
          << "a setup that ended is not waited for";
    } else {
      EXPECT_GE(waited, std::int64_t{HANDSHAKE_TIMEOUT_S} * 1'000'000'000) << form;
    }
    // Holds for the setup that had already ended too: the cancel text is written after each failed
    // handshake.
    EXPECT_EQ(read_text(t.folder() + "\\cancel.txt"), "CANCEL") << form;
  }
}

TEST_F(HandoverTest, ACancellationDuringTheWaitStandsSetupDownWithinOnePoll) {
  Transaction t;
  const update_manifest::Claims claims = stage(t, kWaiter);
  // Atomic because the step callback sets it while the launching call reads it, and the two may
  // run on different threads.
  std::atomic<bool> cancelled{false};
  std::int64_t asked = 0;
  std::int64_t seen = 0;
  Reason reason = Reason::storage;
  testing::with_moving_clock(
      [&] {
        reason = reason_of([&] {
          t.launch_and_ack(claims, [&] {
            // Keeps only the first time at which the flag is seen set; later polls must not move
            // it.
            if (cancelled.load() && seen == 0) seen = p::clock().monotonic_ns();
            return cancelled.load();
          });
        });
      },
      [&](int step) {
        // No acknowledgement is ever written, so the request at this step is what ends the wait.
        // Coming at step 3, it falls into a wait that is already under way.
        if (step == 3) {
          asked = p::clock().monotonic_ns();
          cancelled = true;
        }
      });
  EXPECT_EQ(reason, Reason::cancelled);
  EXPECT_LE(seen - asked, ACK_POLL_NS);
  EXPECT_EQ(read_text(t.folder() + "\\cancel.txt"), "CANCEL");
  // launch_and_ack has already written the cancel text by now, so this is a second cancel and must
  // pass quietly.
  EXPECT_NO_THROW(t.cancel());
}

}  // namespace
}  // namespace tavrin::update::update_install

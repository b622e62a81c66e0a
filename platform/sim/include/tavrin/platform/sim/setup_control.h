// Sim control of the product's setup program: its stand-in is the stand-in
// program started under a staged installer's name ("TavrinUpdate-<token>.exe"),
// whose bytes the simulated update server serves as the installer
// (SimHttpRoute::setup_program). Started with the updater's switches it takes
// and holds Setup's lock, acknowledges in the file it is told, waits for the
// program's clean-exit receipt and for the program to end, then exchanges the
// installed program file; it stands down as soon as cancel.txt exists. What it
// did is recorded on the root, so every process on it sees one machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::platform::sim::setup_control {

// How the next runs misbehave.
enum class Fault {
  none,
  no_ack,           // never acknowledges (it still stands down at cancel.txt)
  ack_line_end,     // the acknowledgement followed by CR LF
  ack_other_pid,    // the acknowledgement names another process id
  exit_before_ack,  // ends at once, with code 1, before acknowledging
  hang,             // holds its lock and does nothing more until it is ended
};

// The descriptor its lock Global\TavrinUpdateInstall is made with: the
// program's private one ("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)"), or none given
// (the elevated creator's default: owner Administrators, SYSTEM and
// Administrators full control).
enum class LockDescriptor { private_sddl, creator_default };

void set_fault(const std::string& root, Fault fault);
void set_lock_descriptor(const std::string& root, LockDescriptor descriptor);

// Stands for the end of the process that started Setup, for a parent that
// cannot end (a test process).
void report_parent_ended(const std::string& root);

// One run as it ended: "installed", "stood_down" (cancel.txt), "refused" (no
// clean-exit receipt with the pid and creation ticks it was given, a bad
// command line or release.json), "exited" (exit_before_ack), "timed_out"
// (the parent neither ended nor called it off), "failed" (the files could not
// be exchanged).
struct Run {
  std::string outcome;
  std::string version;           // of release.json ("" when unread)
  std::string installer_sha256;  // of release.json
  std::string program;           // the program file it replaced ("" unless installed)
  int exit_code = 0;
};
std::vector<Run> runs(const std::string& root);

// The program file's content after an install of `version`.
std::string installed_program_bytes(const std::string& version);

}  // namespace tavrin::platform::sim::setup_control

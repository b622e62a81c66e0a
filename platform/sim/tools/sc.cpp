// Stand-in sc.exe: "sc query <service>" over the simulated service manager,
// in the tool's own layout (type, state with its word and control flags, exit
// codes, check point, wait hint), exit code 1060 for a service that is not
// installed and 5 for one whose status may not be queried. With the
// registry's install language other than 0409 it prints its German labels,
// as sc on a German Windows does. Anything else is the unknown-command answer.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "services_store.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

constexpr const char* kScLanguageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

// Compares the text of the value with exactly 0409, so 0407 and 040C both select the German
// labels. A value that is absent or not of a string type gives English, because both type checks
// must pass before the data is decoded.
bool sc_german(const SimContext& ctx) {
  RegistryControl reg(ctx.root);
  auto v = reg.peek(RootKey::local_machine, kScLanguageKey, "InstallLanguage");
  return v && (v->type == reg::type_sz || v->type == reg::type_expand_sz) &&
         reg::decode_sz(v->data) != "0409";
}

// The words are the same in both languages; only the labels around them are translated.
const char* sc_state_word(std::uint32_t state) {
  switch (state) {
    case 1:
      return "STOPPED";
    case 2:
      return "START_PENDING";
    case 3:
      return "STOP_PENDING";
    case 4:
      return "RUNNING";
    case 5:
      return "CONTINUE_PENDING";
    case 6:
      return "PAUSE_PENDING";
    case 7:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

// The whole value is compared, not its single bits, so the combination 0x10 | 0x20 needs its own
// case, 0x30.
const char* sc_type_word(std::uint32_t type) {
  switch (type) {
    case 0x10:
      return "WIN32_OWN_PROCESS";
    case 0x20:
      return "WIN32_SHARE_PROCESS";
    case 0x30:
      return "WIN32";
    case 0x1:
      return "KERNEL_DRIVER";
    case 0x2:
      return "FILE_SYSTEM_DRIVER";
    default:
      return "USER_SHARE_PROCESS";
  }
}

// Lower-case digits without a 0x prefix: 0x20 gives "20". A 32-bit value needs at most eight
// digits and the terminator, so the buffer cannot overflow.
std::string sc_hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// One "LABEL : value" line, the label padded to sc's column.
std::string sc_row(const std::string& label, const std::string& value) {
  // TYPE gets 15 spaces and SERVICE_EXIT_CODE gets 2, which puts the colon in the same column on
  // each row. A label longer than 19 characters would be kept whole and push its colon to the
  // right.
  std::string padded = label;
  while (padded.size() < 19) padded += ' ';
  return "        " + padded + ": " + value + "\r\n";
}

}  // namespace

int sc(Invocation& inv) {
  // The verb matches in any letter case, and exactly one service name must follow it.
  if (inv.args.size() != 2 || strcasecmp(inv.args[0].c_str(), "query") != 0) return unknown_command(inv);
  const std::string& name = inv.args[1];
  enum class Found { missing, denied, found } found = Found::missing;
  // Starts as the name typed and gives way to the name in the record, so the output shows the
  // stored spelling where there is one.
  std::string shown = name;
  std::uint32_t type = 0x20, state = svc::stopped;
  bool accepts_stop = false, accepts_pause = false;
  // The callback copies what the output needs into locals, so the pointer into the document is not
  // used after it returns.
  svcstore::with_doc(inv.ctx, [&](svcstore::json& doc) {
    svcstore::json* s = svcstore::find(doc, name);
    if (!s) return false;
    // Tested before any other field is read, so a denied query reveals nothing of the record. A
    // record without a deny mask refuses nobody.
    if (s->value("deny", 0u) & svc::service_query_status) {
      found = Found::denied;
      return false;
    }
    found = Found::found;
    shown = s->value("name", name);
    type = s->value("type", 0x20u);
    state = s->value("state", svc::stopped);
    accepts_stop = s->value("accepts_stop", false);
    accepts_pause = s->value("accepts_pause", false);
    return false;
  });
  const bool german = sc_german(inv.ctx);
  if (found == Found::missing) {
    inv.out = german ? "[SC] EnumQueryServicesStatus:OpenService FEHLER 1060:\r\n\r\n"
                       "Der angegebene Dienst ist kein installierter Dienst.\r\n\r\n"
                     : "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                       "The specified service does not exist as an installed service.\r\n\r\n";
    return 1060;
  }
  if (found == Found::denied) {
    inv.out = german ? "[SC] OpenService FEHLER 5:\r\n\r\nZugriff verweigert\r\n\r\n"
                     : "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n";
    return 5;
  }
  // The control flags depend on the state as well as the record: a stopped service with
  // accepts_stop set still shows NOT_STOPPABLE, NOT_PAUSABLE and IGNORES_SHUTDOWN.
  const bool running = state == svc::running;
  const std::string flags = std::string("(") + (running && accepts_stop ? "STOPPABLE" : "NOT_STOPPABLE") +
                            ", " + (running && accepts_pause ? "PAUSABLE" : "NOT_PAUSABLE") + ", " +
                            (running ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN") + ")";
  std::string out = "\r\n";
  out += (german ? "DIENST_NAME: " : "SERVICE_NAME: ") + shown + " \r\n";
  out += sc_row(german ? "TYP" : "TYPE", sc_hex(type) + "  " + sc_type_word(type) + "  ");
  out += sc_row(german ? "STATUS" : "STATE", std::to_string(state) + "  " + sc_state_word(state) + " ");
  // The 32 spaces put the flags under the state word: 8 of indent, 19 of label, 2 for the colon
  // and its space, then a one-digit state and two spaces.
  out += "                                " + flags + "\r\n";
  // This row and the three after it are constants; nothing in the service record changes them.
  out += sc_row(german ? "WIN32_EXITCODE" : "WIN32_EXIT_CODE", "0  (0x0)");
  out += sc_row(german ? "DIENST_EXITCODE" : "SERVICE_EXIT_CODE", "0  (0x0)");
  out += sc_row(german ? "CHECKPOINT" : "CHECKPOINT", "0x0");
  out += sc_row(german ? "WARTE_HINWEIS" : "WAIT_HINT", "0x0");
  inv.out = out;
  return 0;
}

}  // namespace tavrin::platform::sim::tools

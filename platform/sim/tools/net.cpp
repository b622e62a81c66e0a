// Stand-in net.exe: "net stop <service>" and "net start <service>" over the
// simulated service manager, with net's own messages and exit code 2 for a
// service that is not running (stop), already running (start), unknown, or a
// caller without administrator rights. Anything else is the unknown-command answer.
#include <strings.h>

#include <string>

#include "services_store.h"
#include "tavrin/platform/services.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

int fail_with_helpmsg(Invocation& inv, const std::string& text, int helpmsg) {
  inv.out += text + kCrLf + kCrLf + "More help is available by typing NET HELPMSG " +
             std::to_string(helpmsg) + "." + kCrLf + kCrLf;
  return 2;
}

// net.exe waits for the service to reach the state it asked for before it
// answers, so a "net start" right after a "net stop" finds it stopped. A
// service that hangs stays pending, as it would when net gives up waiting.
void enter_and_wait(svcstore::json& s, std::uint32_t pending_state) {
  svcstore::enter(s, pending_state, svcstore::now_ns());
  if (!s.value("hang", false)) svcstore::enter(s, s.value("target", pending_state), svcstore::now_ns());
}

}  // namespace

int net(Invocation& inv) {
  if (inv.args.size() != 2 ||
      (strcasecmp(inv.args[0].c_str(), "stop") != 0 && strcasecmp(inv.args[0].c_str(), "start") != 0))
    return unknown_command(inv);
  const bool stop = strcasecmp(inv.args[0].c_str(), "stop") == 0;
  if (!caller_elevated(inv.ctx)) {
    inv.out +=
        std::string("System error 5 has occurred.") + kCrLf + kCrLf + "Access is denied." + kCrLf + kCrLf;
    return 2;
  }
  enum class Outcome { unknown, not_started, already_running, disabled, done } outcome = Outcome::unknown;
  std::string display;
  svcstore::with_doc(inv.ctx, [&](svcstore::json& doc) {
    svcstore::json* s = svcstore::find(doc, inv.args[1]);
    if (!s) return false;
    display = s->value("display_name", inv.args[1]);
    const std::uint32_t state = s->value("state", svc::stopped);
    if (stop) {
      if (state != svc::running) {
        outcome = Outcome::not_started;
        return false;
      }
      enter_and_wait(*s, svc::stop_pending);
    } else {
      if (state != svc::stopped) {
        outcome = Outcome::already_running;
        return false;
      }
      if (svcstore::start_type(inv.ctx, *s) == svc::disabled) {
        outcome = Outcome::disabled;
        return false;
      }
      enter_and_wait(*s, svc::start_pending);
    }
    outcome = Outcome::done;
    return true;
  });
  switch (outcome) {
    case Outcome::unknown:
      return fail_with_helpmsg(inv, "The service name is invalid.", 2185);
    case Outcome::not_started:
      return fail_with_helpmsg(inv, "The " + display + " service is not started.", 3521);
    case Outcome::already_running:
      return fail_with_helpmsg(inv, "The requested service has already been started.", 2182);
    case Outcome::disabled:
      inv.out += std::string("System error 1058 has occurred.") + kCrLf + kCrLf +
                 "The service cannot be started, either because it is disabled or because it has no enabled "
                 "devices associated with it." +
                 kCrLf + kCrLf;
      return 2;
    case Outcome::done:
      break;
  }
  const char* verb = stop ? "stopping" : "starting";
  const char* done = stop ? "stopped" : "started";
  inv.out += "The " + display + " service is " + verb + "." + kCrLf + "The " + display + " service was " +
             done + " successfully." + kCrLf + kCrLf;
  return 0;
}

}  // namespace tavrin::platform::sim::tools

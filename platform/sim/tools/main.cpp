// Entry of the stand-in system tools. The sim root comes from TAVRIN_SIM_ROOT,
// which the sim adds to every child's environment; it is removed before anything
// else, so the tool sees exactly the environment its caller gave.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_processes.h"
#include "sim_tools.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tool.h"

extern char** environ;

namespace tavrin::platform::sim::tools {

namespace {

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The sim root holding this program, for a start without the variable.
std::string root_from_own_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  size_t at = self.rfind("/drives/");
  return at == std::string::npos ? "" : self.substr(0, at);
}

// Applies a scripted answer when one is set; true when it was applied.
// A script for one command of the tool ("powercfg:delete" for "/delete")
// comes before one for the whole tool.
bool scripted(const SimContext& ctx, const std::string& tool, const std::vector<std::string>& args,
              int& exit_code) {
  std::string command;
  if (!args.empty()) {
    std::string first = args[0];
    if (!first.empty() && (first[0] == '/' || first[0] == '-')) first.erase(0, 1);
    for (char& c : first)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    command = tool + ":" + first;
  }
  nlohmann::json script;
  ctx.state("tools").update([&](nlohmann::json& doc) {
    if (!doc.contains("scripts")) return false;
    std::string key = !command.empty() && doc["scripts"].contains(command) ? command : tool;
    if (!doc["scripts"].contains(key)) return false;
    nlohmann::json& s = doc["scripts"][key];
    int times = s.value("times", -1);
    if (times == 0) return false;
    script = s;
    if (times < 0) return false;
    if (times == 1) {
      doc["scripts"].erase(key);
    } else {
      s["times"] = times - 1;
    }
    return true;
  });
  if (script.is_null()) return false;
  write_all(1, script.value("stdout", ""));
  write_all(2, script.value("stderr", ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("delay_ms", 0u)));
  while (script.value("hang", false)) std::this_thread::sleep_for(std::chrono::hours(1));
  exit_code = static_cast<int>(script.value("exit", 0u));
  return true;
}

// The host's exit status holds 8 bits: a wider Windows code (1060, 1056) is
// recorded whole for the parent first.
int finish(const SimContext& ctx, int code) {
  const auto full = static_cast<std::uint32_t>(code);
  if (full > 0xFFu) note_own_exit(ctx, full);
  return static_cast<int>(full & 0xFFu);
}

void record_call(const SimContext& ctx, const std::string& tool, const std::vector<std::string>& args,
                 const std::string& command_line) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  ctx.state("tools").update([&](nlohmann::json& doc) {
    auto& calls = doc["calls"];
    if (!calls.is_array()) calls = nlohmann::json::array();
    calls.push_back({{"tool", tool}, {"args", args}, {"env", env}, {"command_line", command_line}});
    while (calls.size() > 200) calls.erase(calls.begin());
    return true;
  });
}

int run(int argc, char** argv) {
  std::string root;
  if (const char* r = std::getenv(sim_root_variable)) root = r;
  ::unsetenv(sim_root_variable);
  std::string command_line;
  if (const char* c = std::getenv(sim_command_line_variable)) command_line = c;
  ::unsetenv(sim_command_line_variable);
  if (root.empty()) root = root_from_own_path();
  std::string tool = tool_name(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (root.empty()) {
    write_all(2, tool + ": no simulated PC to act on\r\n");
    return 1;
  }
  std::shared_ptr<SimContext> ctx;
  try {
    ctx = context_for_root(root);
  } catch (const std::exception& e) {
    write_all(2, tool + ": " + e.what() + "\r\n");
    return 1;
  }
  record_call(*ctx, tool, args, command_line);
  int code = 0;
  if (scripted(*ctx, tool, args, code)) return finish(*ctx, code);

  Invocation inv{*ctx, tool, args, {}, {}};
  if (tool == "schtasks") {
    code = schtasks(inv);
  } else if (tool == "powershell") {
    code = powershell(inv);
  } else if (tool == "cmd") {
    code = cmd(inv);
  } else if (tool == "nvidia-smi") {
    code = nvidia_smi(inv);
  } else if (tool == "bcdedit") {
    code = bcdedit(inv);
  } else if (tool == "powercfg") {
    code = powercfg(inv);
  } else if (tool == "net") {
    code = net(inv);
  } else if (tool == "fsutil") {
    code = fsutil(inv);
  } else if (tool == "sc") {
    code = sc(inv);
  } else if (tool == "tavrin.cpusensors") {
    code = cpu_sensors(inv);
  } else if (tool == "wg") {
    code = wg(inv);
  } else if (tool == "wireguard") {
    code = wireguard(inv);
  } else if (tool == "presentmon") {
    code = presentmon(inv);
  } else if (is_setup_program(tool)) {
    code = setup(inv);
  } else if (tool == "netsh" && args.size() == 3 && lower(args[0]) == "wlan" && lower(args[1]) == "show" &&
             lower(args[2]) == "interfaces") {
    code = netsh_wlan(inv);
  } else if (tool == "netsh" && !args.empty() && lower(args[0]) == "int") {
    code = netsh_int(inv);
  } else if (tool == "wevtutil") {
    code = wevtutil(inv);
  } else if (tool == "ping") {
    code = ping(inv);
  } else if (tool == "ipconfig") {
    code = ipconfig(inv);
  } else {
    code = unknown_command(inv);
  }
  write_all(1, inv.out);
  write_all(2, inv.err);
  return finish(*ctx, code);
}

}  // namespace

bool is_option(const std::string& arg, const char* name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  return strcasecmp(arg.c_str() + 1, name) == 0;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int unknown_command(Invocation& inv) {
  std::string first = inv.args.empty() ? "" : inv.args[0];
  if (inv.tool == "explorer") return 1;  // explorer.exe answers 1 even when it did its work
  if (inv.tool == "netsh") {
    std::string joined;
    for (const auto& a : inv.args) joined += (joined.empty() ? "" : " ") + a;
    inv.out = "The following command was not found: " + joined + ".\r\n";
    return 1;
  }
  if (inv.tool == "powercfg") {
    inv.out = "Invalid Parameters -- try \"/?\" for help\r\n";
    return 1;
  }
  if (inv.tool == "bcdedit") {
    inv.out = "The parameter is incorrect.\r\n";
    return 1;
  }
  std::string upper;
  for (char c : inv.tool) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (first.empty()) {
    inv.err = "ERROR: Invalid syntax.\r\nType \"" + upper + " /?\" for usage.\r\n";
  } else {
    inv.err = "ERROR: Invalid argument/option - '" + first + "'.\r\nType \"" + upper + " /?\" for usage.\r\n";
  }
  return 1;
}

}  // namespace tavrin::platform::sim::tools

int main(int argc, char** argv) { return tavrin::platform::sim::tools::run(argc, argv); }

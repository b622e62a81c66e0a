#include "sim_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "drive_map.h"
#include "presentmon_state.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wireguard_control.h"
#include "tavrin/platform/winpath.h"

#ifndef TAVRIN_SIMTOOL_BUILD_PATH
#define TAVRIN_SIMTOOL_BUILD_PATH ""
#endif

namespace tavrin::platform::sim {

namespace {

const char* const kTools[] = {
    "C:\\Windows\\System32\\schtasks.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "C:\\Windows\\System32\\cmd.exe",      "C:\\Windows\\System32\\reg.exe",
    "C:\\Windows\\System32\\wevtutil.exe", "C:\\Windows\\System32\\netsh.exe",
    "C:\\Windows\\System32\\powercfg.exe", "C:\\Windows\\System32\\bcdedit.exe",
    "C:\\Windows\\System32\\sc.exe",       "C:\\Windows\\System32\\fsutil.exe",
    "C:\\Windows\\System32\\defrag.exe",   "C:\\Windows\\System32\\dism.exe",
    "C:\\Windows\\System32\\net.exe",      "C:\\Windows\\System32\\shutdown.exe",
    "C:\\Windows\\System32\\ping.exe",     "C:\\Windows\\System32\\ipconfig.exe",
    "C:\\Windows\\System32\\cleanmgr.exe", "C:\\Windows\\System32\\tasklist.exe",
    "C:\\Windows\\System32\\taskkill.exe", "C:\\Windows\\System32\\nvidia-smi.exe",
    "C:\\Windows\\explorer.exe",
};

bool copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

// Places `from` at `to` atomically: a hard link when possible, a copy otherwise.
bool place(const std::string& from, const std::string& to, bool allow_copy) {
  std::string tmp = to + ".installing." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    if (!allow_copy || !copy_file(from, tmp)) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::vector<std::string> system_tool_paths() { return {std::begin(kTools), std::end(kTools)}; }

std::shared_ptr<SimContext> context_for_root(const std::string& root) {
  auto ctx = std::make_shared<SimContext>();
  ctx->root = root;
  auto machine = ctx->state("machine").read();
  if (!machine.contains("profile")) throw std::runtime_error("not a sim root: " + root);
  ctx->profile_name = machine["profile"].get<std::string>();
  if (!build_profile(ctx->profile_name, ctx->profile))
    throw std::runtime_error("unknown machine profile " + ctx->profile_name);
  return ctx;
}

std::string simtool_build_path() {
  if (const char* p = std::getenv("TAVRIN_SIMTOOL"); p && *p) return p;
  return TAVRIN_SIMTOOL_BUILD_PATH;
}

bool make_host_dirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

std::string installed_simtool(const SimContext& ctx) { return ctx.root + "/tools/tavrin_simtool"; }

bool install_system_tools(const SimContext& ctx) {
  std::string source = simtool_build_path();
  struct stat src {};
  if (source.empty() || ::stat(source.c_str(), &src) != 0) return false;
  std::string store_dir = ctx.root + "/tools";
  std::string store = installed_simtool(ctx);
  if (!make_host_dirs(store_dir)) return false;
  struct stat cur {};
  bool fresh = ::stat(store.c_str(), &cur) == 0 &&
               (same_file(cur, src) || (cur.st_size == src.st_size && cur.st_mtime >= src.st_mtime));
  if (!fresh && !place(source, store, true)) return false;
  if (::stat(store.c_str(), &cur) != 0) return false;
  bool ok = true;
  std::vector<std::string> paths(std::begin(kTools), std::end(kTools));
  // The frame-capture tool is the program's own, in the tools folder beside it.
  paths.push_back(presentmon_tool_path(ctx));
  for (const std::string& tool : paths) {
    std::string host = host_path(ctx, tool);
    if (host.empty()) {
      ok = false;
      continue;
    }
    struct stat st {};
    if (::stat(host.c_str(), &st) == 0 && same_file(st, cur)) continue;
    std::string dir = host.substr(0, host.rfind('/'));
    if (!make_host_dirs(dir) || !place(store, host, true)) ok = false;
  }
  return ok;
}

bool install_wireguard(const std::string& root, const std::string& thumbprint) {
  auto ctx = context_for_root(root);
  const std::string store = ctx->root + "/tools/tavrin_simtool";
  for (const char* program : {kWireGuardExe, kWgExe}) {
    const std::string host = host_path(*ctx, program);
    // A linked copy of the stand-in: it takes the folder's descriptor.
    if (host.empty() || !place(store, host, true)) return false;
    set_signature(root, program, SignatureStatus::valid, thumbprint);
  }
  return true;
}

std::string content_fingerprint(const std::string& host_file) {
  int fd = ::open(host_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  std::uint64_t size = 0;
  unsigned char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[i]) * 1099511628211ull;
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  char out[48];
  std::snprintf(out, sizeof out, "%llu:%016llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(h));
  return out;
}

std::uint64_t filetime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return 116444736000000000ull + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

std::string tool_name(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// --- sim control ---------------------------------------------------------------

void script_tool(const std::string& root, const std::string& tool, const ToolScript& s) {
  auto ctx = context_for_root(root);
  ctx->state("tools").update([&](nlohmann::json& doc) {
    doc["scripts"][tool_name(tool)] = {{"stdout", s.std_output}, {"stderr", s.std_error},
                                       {"exit", s.exit_code},    {"delay_ms", s.delay_ms},
                                       {"hang", s.hang},         {"times", s.times}};
    return true;
  });
}

void clear_tool_script(const std::string& root, const std::string& tool) {
  auto ctx = context_for_root(root);
  ctx->state("tools").update([&](nlohmann::json& doc) {
    if (doc.contains("scripts")) doc["scripts"].erase(tool_name(tool));
    return true;
  });
}

std::vector<ToolCall> tool_calls(const std::string& root) {
  auto ctx = context_for_root(root);
  auto doc = ctx->state("tools").read();
  std::vector<ToolCall> out;
  for (const auto& c : doc.value("calls", nlohmann::json::array())) {
    out.push_back({c.value("tool", ""), c.value("args", std::vector<std::string>{}),
                   c.value("env", std::vector<std::string>{}), c.value("command_line", "")});
  }
  return out;
}

void set_signature(const std::string& root, const std::string& windows_path, SignatureStatus status,
                   const std::string& thumbprint) {
  auto ctx = context_for_root(root);
  const char* names[] = {"Valid", "NotSigned", "HashMismatch", "NotTrusted"};
  std::string fingerprint = content_fingerprint(host_path(*ctx, windows_path));
  ctx->state("signatures").update([&](nlohmann::json& doc) {
    doc[winpath::fold(winpath::normalize(windows_path))] = {{"status", names[static_cast<int>(status)]},
                                                            {"thumbprint", thumbprint},
                                                            {"fingerprint", fingerprint}};
    return true;
  });
}

std::vector<RestorePointRecord> restore_points(const std::string& root) {
  auto ctx = context_for_root(root);
  auto doc = ctx->state("restore_points").read();
  std::vector<RestorePointRecord> out;
  for (const auto& p : doc.value("points", nlohmann::json::array())) {
    RestorePointRecord r;
    r.description = p.value("description", "");
    r.type = p.value("type", "");
    if (p.contains("frequency") && p["frequency"].is_number_unsigned())
      r.frequency = p["frequency"].get<std::uint32_t>();
    out.push_back(std::move(r));
  }
  return out;
}

void fail_checkpoints(const std::string& root, const std::string& error) {
  auto ctx = context_for_root(root);
  ctx->state("restore_points").update([&](nlohmann::json& doc) {
    if (!doc.is_object()) doc = nlohmann::json::object();
    if (error.empty())
      doc.erase("fail");
    else
      doc["fail"] = error;
    return true;
  });
}

}  // namespace tavrin::platform::sim

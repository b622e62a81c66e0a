// schtasks.exe over the sim's task store: /Query (table or CSV), /Create with a
// logon or start-up trigger, /Delete. Options and task names are case-insensitive.
#include <cstring>
#include <map>
#include <optional>

#include "task_store.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

const char* const kValued[] = {"TN", "TR", "SC", "RL",  "FO", "RU", "RP", "MO", "ST", "SD",   "ED",
                               "S",  "U",  "P",  "XML", "D",  "M",  "I",  "ET", "DU", "DELAY"};
const char* const kFlags[] = {"F", "NH", "V", "HRESULT", "IT", "Z", "K", "NP", "ENABLE", "DISABLE"};

struct Parsed {
  std::string operation;  // "QUERY", "CREATE", "DELETE", ...
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::string bad;  // the first option not understood
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
      if (p.bad.empty()) p.bad = a;
      continue;
    }
    std::string name = upper(a.substr(1));
    if (p.operation.empty() && (name == "QUERY" || name == "CREATE" || name == "DELETE" || name == "RUN" ||
                                name == "END" || name == "CHANGE")) {
      p.operation = name;
      continue;
    }
    bool valued = false, flag = false;
    for (const char* v : kValued) valued = valued || name == v;
    for (const char* f : kFlags) flag = flag || name == f;
    if (valued && i + 1 < args.size()) {
      p.values[name] = args[++i];
    } else if (flag) {
      p.flags[name] = true;
    } else if (p.bad.empty()) {
      p.bad = a;
    }
  }
  return p;
}

// Whether the process running the tool is elevated, as the token facility says.
bool elevated(const SimContext& ctx) {
  auto p = make_platform({ctx.root, ctx.profile_name});
  return !p || !p->tokens || p->tokens->is_user_an_admin();
}

constexpr const char* kNotFound = "ERROR: The system cannot find the file specified.\r\n";

std::string csv_field(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string folder_of(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == 0 ? "\\" : path.substr(0, cut);
}

std::string status_of(const TaskRecord& t) { return t.enabled ? "Ready" : "Disabled"; }

int query_tasks(Invocation& inv, const Parsed& p) {
  std::string format = upper(p.values.count("FO") ? p.values.at("FO") : "TABLE");
  if (format != "TABLE" && format != "CSV" && format != "LIST") {
    inv.err = "ERROR: Invalid value for /FO option.\r\n";
    return 1;
  }
  auto tasks = load_tasks(inv.ctx);
  std::vector<TaskRecord> shown;
  if (p.values.count("TN")) {
    std::string path = task_path("\\", p.values.at("TN"));
    TaskRecord* t = path.empty() ? nullptr : find_task(tasks, path);
    if (!t) {
      inv.err = kNotFound;
      return 1;
    }
    shown.push_back(*t);
  } else {
    shown = tasks;
  }
  bool header = !p.flags.count("NH");
  if (format == "CSV") {
    if (header) inv.out += "\"TaskName\",\"Next Run Time\",\"Status\"\r\n";
    for (const auto& t : shown)
      inv.out += csv_field(t.path) + "," + csv_field("N/A") + "," + csv_field(status_of(t)) + "\r\n";
    return 0;
  }
  if (format == "LIST") {
    for (const auto& t : shown) {
      inv.out += "\r\nFolder: " + folder_of(t.path) +
                 "\r\nHostName:      DESKTOP-TAVRIN\r\nTaskName:      " + t.path +
                 "\r\nNext Run Time: N/A\r\nStatus:        " + status_of(t) +
                 "\r\nLogon Mode:    Interactive only\r\n";
    }
    return 0;
  }
  // The table form groups the tasks by folder.
  std::string current;
  for (const auto& t : shown) {
    std::string folder = folder_of(t.path);
    if (!winpath::iequals(folder, current) || current.empty()) {
      current = folder;
      inv.out += "\r\nFolder: " + folder + "\r\n";
      if (header)
        inv.out += pad("TaskName", 40) + " " + pad("Next Run Time", 22) + " " + pad("Status", 15) + "\r\n" +
                   std::string(40, '=') + " " + std::string(22, '=') + " " + std::string(15, '=') + "\r\n";
    }
    inv.out += pad(t.path.substr(t.path.rfind('\\') + 1), 40) + " " + pad("N/A", 22) + " " +
               pad(status_of(t), 15) + "\r\n";
  }
  return 0;
}

int create(Invocation& inv, const Parsed& p) {
  for (const char* need : {"TN", "TR", "SC"}) {
    if (!p.values.count(need) && !(std::strcmp(need, "TR") == 0 && p.values.count("XML"))) {
      std::string lower = need;
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      inv.err = "ERROR: Invalid syntax. Mandatory option '/" + lower +
                "' is missing.\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n";
      return 1;
    }
  }
  std::string schedule = upper(p.values.at("SC"));
  if (schedule != "ONLOGON" && schedule != "ONSTART") {
    inv.err = "ERROR: Invalid value for /SC option.\r\n";
    return 1;
  }
  std::string level = upper(p.values.count("RL") ? p.values.at("RL") : "LIMITED");
  if (level != "HIGHEST" && level != "LIMITED") {
    inv.err = "ERROR: Invalid value for /RL option.\r\n";
    return 1;
  }
  if (level == "HIGHEST" && !elevated(inv.ctx)) {
    inv.err = "ERROR: Access is denied.\r\n";
    return 1;
  }
  std::string name = p.values.at("TN");
  std::string path = task_path("\\", name);
  if (path.empty()) {
    inv.err = "ERROR: The filename, directory name, or volume label syntax is incorrect.\r\n";
    return 1;
  }
  TaskUser user = task_user(inv.ctx);
  TaskRecord rec;
  if (prepare_task(schtasks_task_xml(user, p.values.at("TR"), schedule, level == "HIGHEST"), path, "", "",
                   rec) != hr::s_ok) {
    inv.err = "ERROR: The task XML is malformed.\r\n";
    return 1;
  }
  rec.sddl = default_task_sddl(user);
  bool exists = false;
  bool replace = p.flags.count("F") > 0;
  update_tasks(inv.ctx, [&](std::vector<TaskRecord>& tasks) {
    TaskRecord* t = find_task(tasks, path);
    if (t && !replace) {
      exists = true;
      return false;
    }
    if (t) {
      rec.path = t->path;
      *t = rec;
    } else {
      tasks.push_back(rec);
    }
    return true;
  });
  if (exists) {
    // Without /F schtasks asks on the console; with no console input that is a no.
    inv.out = "WARNING: The task name \"" + name + "\" already exists. Do you want to replace it (Y/N)? \r\n";
    inv.err = "ERROR: Cannot create a file when that file already exists.\r\n";
    return 1;
  }
  inv.out = "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n";
  return 0;
}

int remove(Invocation& inv, const Parsed& p) {
  if (!p.values.count("TN")) {
    inv.err =
        "ERROR: Invalid syntax. Mandatory option '/tn' is missing.\r\nType \"SCHTASKS /DELETE /?\" for "
        "usage.\r\n";
    return 1;
  }
  std::string name = p.values.at("TN");
  std::string path = task_path("\\", name);
  bool found = false;
  update_tasks(inv.ctx, [&](std::vector<TaskRecord>& tasks) {
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (!winpath::iequals(it->path, path)) continue;
      tasks.erase(it);
      found = true;
      return true;
    }
    return false;
  });
  if (!found) {
    inv.err = kNotFound;
    return 1;
  }
  inv.out = "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n";
  return 0;
}

}  // namespace

int schtasks(Invocation& inv) {
  Parsed p = parse(inv.args);
  if (!p.bad.empty()) {
    inv.err = "ERROR: Invalid argument/option - '" + p.bad + "'.\r\nType \"SCHTASKS /?\" for usage.\r\n";
    return 1;
  }
  if (p.operation.empty() || p.operation == "QUERY") return query_tasks(inv, p);
  if (p.operation == "CREATE") return create(inv, p);
  if (p.operation == "DELETE") return remove(inv, p);
  return unknown_command(inv);
}

}  // namespace tavrin::platform::sim::tools

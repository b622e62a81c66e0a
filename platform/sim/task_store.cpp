/*
 * Keeps scheduled tasks as records in a JSON state document and converts them to and from Task
 * Scheduler XML. A definition is checked and normalised by prepare_task, held as XML text plus
 * flags that live outside it, and rebuilt for reading by export_task_xml. Reads and writes share
 * one path, update_tasks, which fills the state from the configured stock tasks on first use.
 * Those stock tasks are built as XML from a command line and then pass through prepare_task too.
 */
#include "task_store.h"

#include <ctime>
#include <sstream>

#include <pugixml.hpp>

#include "tavrin/platform/tasks.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

constexpr const char* kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// What Task Scheduler leaves out of an exported definition when it has this value.
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  // Both indexes are inclusive, hence the + 1: for " ab " a is 1 and b is 2, so two characters are
  // copied. Blank input has already returned empty, which callers treat the same as a missing
  // value.
  return std::string(s.substr(a, b - a + 1));
}

// Reusing the first existing child keeps repeated writes from creating duplicate elements; a new
// one goes after its siblings.
pugi::xml_node child_or_add(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  return n ? n : parent.append_child(name);
}

void set_text(pugi::xml_node parent, const char* name, std::string_view value) {
  // pugixml needs a terminated string and a string_view need not end in one, so the value is
  // copied first.
  child_or_add(parent, name).text().set(std::string(value).c_str());
}

// Every element reached from `node` by the "/"-separated element names of `path`.
void collect(pugi::xml_node node, std::string_view path, std::vector<pugi::xml_node>& out) {
  // An empty path ends the recursion and yields the node itself. For "A/B" the first call matches
  // each A child with "B" left over, and the next matches each B with nothing left.
  if (path.empty()) {
    out.push_back(node);
    return;
  }
  size_t slash = path.find('/');
  std::string head(path.substr(0, slash));
  std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  for (pugi::xml_node c = node.child(head.c_str()); c; c = c.next_sibling(head.c_str()))
    collect(c, rest, out);
}

std::string serialise(pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n;) {
    // The sibling is fetched before the removal, because a removed node can no longer be used to
    // step onward.
    pugi::xml_node next = n.next_sibling();
    if (n.type() == pugi::node_declaration) doc.remove_child(n);
    n = next;
  }
  // Old declarations were dropped above, so exactly one remains, at the top. Its encoding
  // attribute is only text to pugixml: the returned string is UTF-8, as the save call asks.
  pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-16";  // what get_Xml declares
  std::ostringstream os;
  doc.save(os, "  ", pugi::format_indent, pugi::encoding_utf8);
  return os.str();
}

std::string now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // Local time without a zone suffix.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Keys must match those in to_json. A missing key takes the default given here, while a key
// holding the wrong type makes the JSON library throw.
TaskRecord from_json(const json& j) {
  TaskRecord r;
  r.path = j.value("path", "");
  r.xml = j.value("xml", "");
  r.sddl = j.value("sddl", "");
  r.enabled = j.value("enabled", true);
  r.hidden = j.value("hidden", false);
  r.runs = j.value("runs", 0u);
  return r;
}

json to_json(const TaskRecord& r) {
  return {{"path", r.path},       {"xml", r.xml},       {"sddl", r.sddl},
          {"enabled", r.enabled}, {"hidden", r.hidden}, {"runs", r.runs}};
}

// The machine's stock tasks, registered the first time the store is used.
std::vector<TaskRecord> seed(const SimContext& ctx) {
  std::vector<TaskRecord> out;
  TaskUser user = task_user(ctx);
  for (const auto& t : ctx.section("tasks").value("tasks", json::array())) {
    TaskRecord r;
    std::string path = t.value("path", "");
    std::string xml =
        schtasks_task_xml(user, t.value("tr", ""), t.value("schedule", "ONLOGON"), t.value("highest", false));
    // Stock entries meet the same checks as other definitions, and a failing one is skipped
    // without stopping the rest. An entry with no "tr", for example, produces an empty Command and
    // is left out.
    if (path.empty() || prepare_task(xml, path, "", "", r) != hr::s_ok) continue;
    // These must follow prepare_task, which sets both flags from the XML, where the generated text
    // has Enabled true and Hidden false.
    r.hidden = t.value("hidden", false);
    r.enabled = t.value("enabled", true);
    r.sddl = default_task_sddl(user);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

TaskUser task_user(const SimContext& ctx) {
  // The account the machine's token facility runs the user as, named as
  // LookupAccountSid does; the tasks section holds a fallback.
  const json& u = ctx.section("tasks").value("user", json::object());
  TaskUser user{u.value("sid", "S-1-5-21-1004336348-1177238915-682003330-1001"),
                u.value("name", "DESKTOP-TAVRIN\\Player")};
  const json& tokens = ctx.section("tokens");
  const json& account = tokens.value("accounts", json::object()).value("user", json::object());
  // All three keys are required before either field changes, so the SID and the name come from the
  // same source. A machine SID of S-1-5-21-1-2-3 with rid 1001 gives S-1-5-21-1-2-3-1001.
  if (tokens.contains("machine_sid") && account.contains("rid") && account.contains("name")) {
    user.sid = tokens.value("machine_sid", "") + "-" + std::to_string(account.value("rid", 0u));
    user.name = ctx.section("system").value("computer_name", "GAMING-PC") + "\\" + account.value("name", "");
  }
  return user;
}

std::string task_path(std::string_view folder, std::string_view name) {
  std::string n = trimmed(name);
  if (n.empty()) return {};
  std::string path;
  // A name with a leading backslash is already a full path and the folder is ignored. Otherwise
  // "\Games" and "Sync" join as "\Games\Sync". An empty result means the name was blank or a
  // component was refused.
  if (n[0] == '\\') {
    path = n;
  } else {
    path = std::string(folder);
    if (path.empty() || path.back() != '\\') path += '\\';
    path += n;
  }
  // Each component must be a valid name.
  size_t start = 1;
  // The <= lets an empty last component reach the check: for "\A\" start becomes 3, equal to the
  // size, and the component is "".
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    std::string comp = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!winpath::is_single_component(comp)) return {};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::vector<TaskRecord> load_tasks(const SimContext& ctx) {
  std::vector<TaskRecord> out;
  // Going through update_tasks means that even a first read seeds the store. Returning false
  // reports that the callback changed nothing.
  update_tasks(ctx, [&](std::vector<TaskRecord>& tasks) {
    out = tasks;
    return false;
  });
  return out;
}

bool update_tasks(const SimContext& ctx, const std::function<bool(std::vector<TaskRecord>&)>& fn) {
  bool changed = false;
  ctx.state("tasks").update([&](json& doc) {
    std::vector<TaskRecord> tasks;
    bool seeded_now = false;
    // The flag, not an empty list, decides seeding, so stock tasks that were deleted do not come
    // back.
    if (!doc.value("seeded", false)) {
      tasks = seed(ctx);
      seeded_now = true;
    } else {
      for (const auto& j : doc.value("tasks", json::array())) tasks.push_back(from_json(j));
    }
    changed = fn(tasks);
    // A fresh seed is stored even if fn reports no change; otherwise each later call would build
    // it again with new dates. When already seeded, a false from fn discards whatever it did to
    // the local vector. The function's result reflects fn alone, not the seeding.
    if (!changed && !seeded_now) return false;
    doc["seeded"] = true;
    doc["tasks"] = json::array();
    for (const auto& t : tasks) doc["tasks"].push_back(to_json(t));
    return true;
  });
  return changed;
}

// Matches without regard to case. The pointer refers into the vector, so adding or erasing
// elements can invalidate it.
TaskRecord* find_task(std::vector<TaskRecord>& tasks, std::string_view path) {
  for (auto& t : tasks)
    if (winpath::iequals(t.path, path)) return &t;
  return nullptr;
}

// The checks come before any write to out, so a failure leaves it untouched. On success sddl and
// runs are still not set, and the caller must supply them, as seed does for sddl.
HResult prepare_task(std::string_view xml, const std::string& path, std::string_view user_id,
                     std::string_view logon_type, TaskRecord& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration))
    return hr::sched_e_malformedxml;
  pugi::xml_node task = doc.document_element();
  if (std::string_view(task.name()) != "Task" ||
      std::string_view(task.attribute("xmlns").as_string()) != kTaskNamespace)
    return hr::sched_e_malformedxml;
  pugi::xml_node actions = task.child("Actions");
  if (!actions || !actions.first_child()) return hr::sched_e_missingnode;
  // Only Exec actions need a non-blank Command; other action kinds pass once Actions has a child.
  for (pugi::xml_node exec = actions.child("Exec"); exec; exec = exec.next_sibling("Exec"))
    if (trimmed(exec.child_value("Command")).empty()) return hr::sched_e_missingnode;

  // Non-empty arguments override the first Principal, while empty ones keep what the XML says.
  if (!user_id.empty() || !logon_type.empty()) {
    pugi::xml_node principal = child_or_add(child_or_add(task, "Principals"), "Principal");
    if (!user_id.empty()) set_text(principal, "UserId", user_id);
    if (!logon_type.empty()) set_text(principal, "LogonType", logon_type);
  }
  pugi::xml_node info = task.child("RegistrationInfo");
  // Prepended rather than left to child_or_add, which would put it after the other sections.
  if (!info) info = task.prepend_child("RegistrationInfo");
  set_text(info, "URI", path);

  pugi::xml_node settings = task.child("Settings");
  out.path = path;
  // Absent elements read as empty text, so a task without Settings is enabled and not hidden.
  out.enabled = trimmed(settings.child_value("Enabled")) != "false";
  out.hidden = trimmed(settings.child_value("Hidden")) == "true";
  out.xml = serialise(doc);
  return hr::s_ok;
}

std::string export_task_xml(const TaskRecord& task) {
  pugi::xml_document doc;
  if (!doc.load_string(task.xml.c_str(), pugi::parse_default | pugi::parse_declaration)) return task.xml;
  pugi::xml_node root = doc.document_element();
  // The record's flag wins over the stored XML, and is written before the pass below so that it
  // can be trimmed like other values.
  set_text(child_or_add(root, "Settings"), "Enabled", task.enabled ? "true" : "false");
  for (const TaskXmlDefault& d : task_xml_defaults) {
    std::vector<pugi::xml_node> parents;
    // Parents are collected afresh for each default, so no handle to an element removed by an
    // earlier one is used.
    collect(root, d.parent, parents);
    for (pugi::xml_node p : parents) {
      pugi::xml_node c = p.child(d.child);
      // An element with more than one child node is kept, since child_value would show only part
      // of its content.
      if (c && !c.first_child().next_sibling() && trimmed(c.child_value()) == d.value) p.remove_child(c);
    }
  }
  return serialise(doc);
}

std::string schtasks_task_xml(const TaskUser& user, std::string_view tr, std::string_view schedule,
                              bool highest) {
  std::string t = trimmed(tr);
  std::string command, arguments;
  // A quoted program keeps its quotes: "C:\My App\a.exe" /q splits after the closing quote,
  // leaving /q as arguments. Without a closing quote the whole text is the command. Unquoted text
  // splits at the first space.
  if (!t.empty() && t[0] == '"') {
    size_t close = t.find('"', 1);
    command = t.substr(0, close == std::string::npos ? std::string::npos : close + 1);
    arguments = close == std::string::npos ? "" : trimmed(t.substr(close + 1));
  } else {
    size_t blank = t.find(' ');
    command = t.substr(0, blank);
    arguments = blank == std::string::npos ? "" : trimmed(t.substr(blank + 1));
  }

  pugi::xml_document doc;
  pugi::xml_node task = doc.append_child("Task");
  task.append_attribute("version") = "1.2";
  task.append_attribute("xmlns") = kTaskNamespace;
  pugi::xml_node info = task.append_child("RegistrationInfo");
  set_text(info, "Date", now_iso());
  set_text(info, "Author", user.name);
  pugi::xml_node triggers = task.append_child("Triggers");
  // Any schedule other than ONSTART, in either case, gets a logon trigger.
  pugi::xml_node trigger =
      triggers.append_child(winpath::iequals(schedule, "ONSTART") ? "BootTrigger" : "LogonTrigger");
  set_text(trigger, "Enabled", "true");
  pugi::xml_node principal = task.append_child("Principals").append_child("Principal");
  principal.append_attribute("id") = "Author";
  set_text(principal, "UserId", user.sid);
  set_text(principal, "LogonType", "InteractiveToken");
  set_text(principal, "RunLevel", highest ? "HighestAvailable" : "LeastPrivilege");
  pugi::xml_node s = task.append_child("Settings");
  set_text(s, "MultipleInstancesPolicy", "IgnoreNew");
  set_text(s, "DisallowStartIfOnBatteries", "true");
  set_text(s, "StopIfGoingOnBatteries", "true");
  set_text(s, "AllowHardTerminate", "true");
  set_text(s, "StartWhenAvailable", "false");
  set_text(s, "RunOnlyIfNetworkAvailable", "false");
  pugi::xml_node idle = s.append_child("IdleSettings");
  set_text(idle, "Duration", "PT10M");
  set_text(idle, "WaitTimeout", "PT1H");
  set_text(idle, "StopOnIdleEnd", "true");
  set_text(idle, "RestartOnIdle", "false");
  set_text(s, "AllowStartOnDemand", "true");
  set_text(s, "Enabled", "true");
  set_text(s, "Hidden", "false");
  set_text(s, "RunOnlyIfIdle", "false");
  set_text(s, "WakeToRun", "false");
  set_text(s, "ExecutionTimeLimit", "PT72H");
  set_text(s, "Priority", "7");
  pugi::xml_node actions = task.append_child("Actions");
  // Must equal the Principal's id above, which is how the actions name the account they run under.
  actions.append_attribute("Context") = "Author";
  pugi::xml_node exec = actions.append_child("Exec");
  set_text(exec, "Command", command);
  if (!arguments.empty()) set_text(exec, "Arguments", arguments);
  return serialise(doc);
}

std::string default_task_sddl(const TaskUser& user) {
  // Administrators own the task and, like SYSTEM, have full access; the user gets read and execute
  // only.
  return "O:BAG:SYD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRFX;;;" + user.sid + ")";
}

std::string logon_type_name(std::uint32_t type) {
  switch (type) {
    case task_logon_password:
      return "Password";
    case task_logon_s4u:
      return "S4U";
    case task_logon_interactive_token:
      return "InteractiveToken";
    case task_logon_group:
      return "Group";
    case task_logon_service_account:
      return "ServiceAccount";
    default:
      // prepare_task takes an empty logon type as "keep the one in the XML", so unknown values
      // change nothing there.
      return "";
  }
}

}  // namespace tavrin::platform::sim

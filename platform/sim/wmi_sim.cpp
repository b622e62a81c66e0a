// Simulated Wmi: per-thread COM apartments and WQL queries answered from the
// machine profile's canned instances ("wmi" section: namespace -> class ->
// {"properties": [...], "rows": [...]}), with injectable failures.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "com_sim.h"
#include "registry_store.h"
#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform::sim {

namespace {

constexpr const char* kGpuEngineClass = "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine";

using nlohmann::json;

// --- a small WQL subset: SELECT a, b | * FROM Class [WHERE p = 'v' | p LIKE 'x%' ...] ---

struct Condition {
  std::string property;
  bool like = false;
  json literal;
};

struct Query {
  std::vector<std::string> fields;  // empty: *
  std::string wmi_class;
  std::vector<std::vector<Condition>> any_of;  // OR of ANDs
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token: a word, a quoted string (kept with its quote), or one of , = * <> ( ).
  std::optional<std::string> next() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '\'' || c == '"') {
      size_t end = s_.find(c, i_ + 1);
      if (end == std::string_view::npos) return std::string("\x01");  // unterminated
      std::string tok(s_.substr(i_, end - i_ + 1));
      i_ = end + 1;
      return tok;
    }
    if (c == '<' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
      i_ += 2;
      return std::string("<>");
    }
    if (std::string_view(",=*()").find(c) != std::string_view::npos) {
      ++i_;
      return std::string(1, c);
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' ||
                              s_[i_] == '.' || s_[i_] == '-'))
      ++i_;
    if (i_ == start) return std::string("\x01");
    return std::string(s_.substr(start, i_ - start));
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<json> literal(const std::string& tok) {
  if (tok.size() >= 2 && (tok[0] == '\'' || tok[0] == '"')) return json(tok.substr(1, tok.size() - 2));
  if (winpath::iequals(tok, "TRUE")) return json(true);
  if (winpath::iequals(tok, "FALSE")) return json(false);
  if (winpath::iequals(tok, "NULL")) return json(nullptr);
  try {
    size_t used = 0;
    long long v = std::stoll(tok, &used);
    if (used == tok.size()) return json(v);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<Query> parse(std::string_view wql) {
  Lexer lx(wql);
  Query q;
  auto t = lx.next();
  if (!t || !winpath::iequals(*t, "SELECT")) return std::nullopt;
  t = lx.next();
  if (t && *t == "*") {
    t = lx.next();
  } else {
    while (t && std::isalpha(static_cast<unsigned char>((*t)[0]))) {
      q.fields.push_back(*t);
      t = lx.next();
      if (!t || *t != ",") break;
      t = lx.next();
    }
    if (q.fields.empty()) return std::nullopt;
  }
  if (!t || !winpath::iequals(*t, "FROM")) return std::nullopt;
  t = lx.next();
  if (!t || !std::isalpha(static_cast<unsigned char>((*t)[0]))) return std::nullopt;
  q.wmi_class = *t;
  t = lx.next();
  if (!t) return q;
  if (!winpath::iequals(*t, "WHERE")) return std::nullopt;
  q.any_of.emplace_back();
  while (true) {
    auto prop = lx.next();
    auto op = lx.next();
    auto val = lx.next();
    if (!prop || !op || !val || !std::isalpha(static_cast<unsigned char>((*prop)[0]))) return std::nullopt;
    Condition c;
    c.property = *prop;
    if (winpath::iequals(*op, "LIKE")) {
      c.like = true;
    } else if (*op != "=") {
      return std::nullopt;
    }
    auto lit = literal(*val);
    if (!lit || (c.like && !lit->is_string())) return std::nullopt;
    c.literal = *lit;
    q.any_of.back().push_back(std::move(c));
    t = lx.next();
    if (!t) break;
    if (winpath::iequals(*t, "OR")) {
      q.any_of.emplace_back();
    } else if (!winpath::iequals(*t, "AND")) {
      return std::nullopt;
    }
  }
  return q;
}

// WQL LIKE: % any run, _ one character, [abc] a set; case-insensitive.
bool like(std::string_view s, std::string_view p) {
  if (p.empty()) return s.empty();
  if (p[0] == '%') {
    for (size_t i = 0; i <= s.size(); ++i)
      if (like(s.substr(i), p.substr(1))) return true;
    return false;
  }
  if (s.empty()) return false;
  if (p[0] == '[') {
    size_t close = p.find(']');
    if (close != std::string_view::npos) {
      std::string set = winpath::fold(p.substr(1, close - 1));
      if (set.find(winpath::fold(s.substr(0, 1))) == std::string::npos) return false;
      return like(s.substr(1), p.substr(close + 1));
    }
  }
  if (p[0] != '_' && !winpath::iequals(s.substr(0, 1), p.substr(0, 1))) return false;
  return like(s.substr(1), p.substr(1));
}

const json* property(const json& row, std::string_view name) {
  for (auto it = row.begin(); it != row.end(); ++it)
    if (winpath::iequals(it.key(), name)) return &*it;
  return nullptr;
}

bool matches(const json& row, const Condition& c) {
  const json* v = property(row, c.property);
  if (!v || v->is_null()) return c.literal.is_null();
  if (c.like) return v->is_string() && like(v->get<std::string>(), c.literal.get<std::string>());
  if (v->is_string() && c.literal.is_string())
    return winpath::iequals(v->get<std::string>(), c.literal.get<std::string>());
  if (v->is_number() && c.literal.is_number()) return v->get<double>() == c.literal.get<double>();
  return *v == c.literal;
}

WmiValue to_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    // An array of whole numbers, as WMI hands over uint32[]; any other array reads as null.
    WmiIntegers list;
    for (const auto& item : v) {
      if (!item.is_number_integer()) return std::monostate{};
      list.push_back(item.get<std::int64_t>());
    }
    return list;
  }
  return std::monostate{};
}

std::string namespace_key(std::string_view ns) {
  std::string n = winpath::fold(ns);
  for (char& c : n)
    if (c == '/') c = '\\';
  return n;
}

class SimWmi : public Wmi {
 public:
  explicit SimWmi(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)), domain_(com_domain(ctx_)) {}

  HResult co_initialize_ex(Apartment model) override {
    HResult failure = ctx_->state("wmi").read().value("com_failure", hr::s_ok);
    if (failure != hr::s_ok) return failure;
    if (auto current = thread_apartment(domain_))
      return *current == model ? hr::s_false : hr::rpc_e_changed_mode;
    set_thread_apartment(domain_, model);
    return hr::s_ok;
  }

  Result<std::vector<WmiRow>> query(std::string_view wmi_namespace, std::string_view wql) override {
    using R = Result<std::vector<WmiRow>>;
    if (!thread_apartment(domain_)) return R::failure(hr::co_e_notinitialized);
    const json* classes = nullptr;
    const json& namespaces = ctx_->section("wmi").value("namespaces", json::object());
    for (auto it = namespaces.begin(); it != namespaces.end(); ++it)
      if (namespace_key(it.key()) == namespace_key(wmi_namespace)) classes = &*it;
    if (!classes) return R::failure(hr::wbem_e_invalid_namespace);
    auto q = parse(wql);
    if (!q) return R::failure(hr::wbem_e_invalid_query);

    HResult injected = hr::s_ok;
    ctx_->state("wmi").update([&](json& doc) {
      std::string key = winpath::fold(q->wmi_class);
      if (!doc.contains("queries") || !doc["queries"].contains(key)) return false;
      json& f = doc["queries"][key];
      injected = f.value("hr", hr::s_ok);
      int times = f.value("times", -1);
      if (times < 0) return false;
      if (times <= 1) {
        doc["queries"].erase(key);
      } else {
        f["times"] = times - 1;
      }
      return true;
    });
    if (injected != hr::s_ok) return R::failure(injected);
    hang_if_asked(winpath::fold(q->wmi_class));

    const json* cls = property(*classes, q->wmi_class);
    // Instances a test control put in place of the profile's.
    json replaced;
    {
      auto over = ctx_->state("wmi").read_shared();
      const std::string key = namespace_key(wmi_namespace) + "\\" + winpath::fold(q->wmi_class);
      if (over->is_object() && over->contains("rows") && (*over)["rows"].contains(key)) {
        replaced = cls ? *cls : json::object();
        replaced["rows"] = (*over)["rows"][key];
        cls = &replaced;
      }
    }
    if (!cls) return R::failure(hr::wbem_e_invalid_class);
    // The security services Windows runs follow Memory Integrity's Enabled
    // value as it stood at the last restart (before the first one: as the
    // profile has them).
    json guarded;
    if (replaced.is_null() && winpath::iequals(q->wmi_class, "Win32_DeviceGuard")) {
      std::optional<std::uint32_t> at_boot;
      regstore::read_doc(*ctx_, [&](const json& doc) {
        at_boot = regstore::boot_hvci(doc);
        return true;
      });
      if (at_boot) {
        guarded = *cls;
        for (json& r : guarded["rows"]) {
          json running = json::array();
          for (const json& s : r.value("SecurityServicesRunning", json::array()))
            if (s != 2) running.push_back(s);
          if (*at_boot == 1 && r.value("VirtualizationBasedSecurityStatus", 0) == 2) running.push_back(2);
          std::sort(running.begin(), running.end());
          r["SecurityServicesRunning"] = running;
        }
        cls = &guarded;
      }
    }
    // The GPU engine counters follow the processes that present frames: one 3D
    // engine row per presenting process, busy by the share its frames keep the
    // GPU busy, beside the profile's own rows.
    json engines;
    if (replaced.is_null() && winpath::iequals(q->wmi_class, kGpuEngineClass)) {
      engines = *cls;
      json& list = engines["rows"];
      if (!list.is_array()) list = json::array();
      const json procs = ctx_->state("processes").read();
      if (procs.contains("table") && procs["table"].is_array())
        for (const auto& e : procs["table"]) {
          if (!e.contains("frames") || !e["frames"].is_object()) continue;
          const double ratio = std::clamp(e["frames"].value("gpu_busy_ratio", 0.0), 0.0, 1.0);
          list.push_back({{"Name", "pid_" + std::to_string(e.value("pid", 0u)) +
                                       "_luid_0x00000000_0x0000D1A5_phys_0_eng_0_engtype_3D"},
                          {"UtilizationPercentage", std::to_string(std::llround(ratio * 100.0))}});
        }
      cls = &engines;
    }
    // The class's properties: as declared, else every property its instances have.
    std::vector<std::string> schema = cls->value("properties", std::vector<std::string>{});
    const json& rows = cls->value("rows", json::array());
    if (schema.empty())
      for (const auto& r : rows)
        for (auto it = r.begin(); it != r.end(); ++it) {
          bool known = false;
          for (const auto& s : schema) known = known || winpath::iequals(s, it.key());
          if (!known) schema.push_back(it.key());
        }
    auto canonical = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& s : schema)
        if (winpath::iequals(s, name)) return s;
      return std::nullopt;
    };
    std::vector<std::string> fields;
    for (const auto& f : q->fields) {
      auto c = canonical(f);
      if (!c) return R::failure(hr::wbem_e_invalid_query);
      fields.push_back(*c);
    }
    if (fields.empty()) fields = schema;
    for (const auto& group : q->any_of)
      for (const auto& c : group)
        if (!canonical(c.property)) return R::failure(hr::wbem_e_invalid_query);

    std::vector<WmiRow> out;
    for (const auto& r : rows) {
      bool keep = q->any_of.empty();
      for (const auto& group : q->any_of) {
        bool all = true;
        for (const auto& c : group) all = all && matches(r, c);
        keep = keep || all;
      }
      if (!keep) continue;
      WmiRow row;
      for (const auto& f : fields) {
        const json* v = property(r, f);
        row.properties.emplace_back(f, v ? to_value(*v) : WmiValue{});
      }
      out.push_back(std::move(row));
    }
    return R::success(std::move(out));
  }

  std::uint64_t domain() const { return domain_; }

 private:
  // A query a test asked to hang: it answers only after the given real time.
  void hang_if_asked(const std::string& key) {
    double seconds = 0;
    ctx_->state("wmi").update([&](json& doc) {
      if (!doc.contains("hangs") || !doc["hangs"].contains(key)) return false;
      json& h = doc["hangs"][key];
      seconds = h.value("seconds", 0.0);
      const int times = h.value("times", -1);
      if (times < 0) return false;
      if (times <= 1)
        doc["hangs"].erase(key);
      else
        h["times"] = times - 1;
      return true;
    });
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  std::shared_ptr<SimContext> ctx_;
  std::uint64_t domain_;
};

}  // namespace

std::unique_ptr<platform::Wmi> make_wmi(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimWmi>(std::move(ctx));
}

void set_com_failure(const std::string& root, HResult failure) {
  context_for_root(root)->state("wmi").update([&](json& doc) {
    doc["com_failure"] = failure;
    return true;
  });
}

void fail_wmi_query(const std::string& root, const std::string& wmi_class, HResult failure, int times) {
  context_for_root(root)->state("wmi").update([&](json& doc) {
    std::string key = winpath::fold(wmi_class);
    if (failure == hr::s_ok) {
      if (doc.contains("queries")) doc["queries"].erase(key);
    } else {
      doc["queries"][key] = {{"hr", failure}, {"times", times}};
    }
    return true;
  });
}

void hang_wmi_query(const std::string& root, const std::string& wmi_class, double seconds, int times) {
  context_for_root(root)->state("wmi").update([&](json& doc) {
    std::string key = winpath::fold(wmi_class);
    if (seconds <= 0) {
      if (doc.contains("hangs")) doc["hangs"].erase(key);
    } else {
      doc["hangs"][key] = {{"seconds", seconds}, {"times", times}};
    }
    return true;
  });
}

void set_wmi_rows(const std::string& root, const std::string& wmi_namespace, const std::string& wmi_class,
                  const std::vector<WmiRow>& rows) {
  json list = json::array();
  for (const auto& row : rows) {
    json r = json::object();
    for (const auto& [name, value] : row.properties) {
      if (const auto* b = std::get_if<bool>(&value))
        r[name] = *b;
      else if (const auto* i = std::get_if<std::int64_t>(&value))
        r[name] = *i;
      else if (const auto* d = std::get_if<double>(&value))
        r[name] = *d;
      else if (const auto* t = std::get_if<std::string>(&value))
        r[name] = *t;
      else if (const auto* list = std::get_if<WmiIntegers>(&value))
        r[name] = *list;
      else
        r[name] = nullptr;
    }
    list.push_back(std::move(r));
  }
  context_for_root(root)->state("wmi").update([&](json& doc) {
    doc["rows"][namespace_key(wmi_namespace) + "\\" + winpath::fold(wmi_class)] = list;
    return true;
  });
}

void mark_thread_apartment(Wmi& wmi, Apartment model) {
  if (auto* sim = dynamic_cast<SimWmi*>(&wmi)) set_thread_apartment(sim->domain(), model);
}

}  // namespace tavrin::platform::sim

#include "app/server/dashboard_pages.h"

#include "app/support.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/server/control_plane.h"
#include "app/server/crypto.h"
#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {

namespace {

namespace winpath = platform::winpath;

// Templates and static files are small; anything larger is not ours.
constexpr std::size_t kResourceReadLimit = 8u * 1024u * 1024u;

std::optional<std::string> json_text(const core::Json& v) {
  core::JsonWriteResult w = core::dump_json(v);
  if (!w.ok) return std::nullopt;
  return w.text;
}

// JSON that cannot end a <script> element or open a comment in it: the only
// places these characters can stand in JSON text are inside strings, where
// their \u escapes mean the same.
std::optional<std::string> script_json(const core::Json& v) {
  std::optional<std::string> text = json_text(v);
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(text->size());
  for (char c : *text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A template expression's own blanks: spaces and tabs only.
constexpr std::string_view kBlanks = " \t";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && winpath::iequals(s.substr(s.size() - tail.size()), tail);
}

bool is_dashboard_session(const Request& r) {
  const core::Json& s = r.session.data();
  auto it = s.find("tavrin_ui");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

bool has_csrf(const Request& r) {
  const core::Json& s = r.session.data();
  auto it = s.find("tavrin_csrf");
  return it != s.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Reads one file of the resource folder below `root` through the link-safe
// reader; nullopt when it is missing, a link, outside `root` or unreadable.
std::optional<std::string> read_resource(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& p : parts) path = winpath::join(path, p);
  try {
    return core::safe_delete::read_file_within(path, winpath::parent(path), root, kResourceReadLimit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> render_template(std::string_view text, const core::Json& values) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view expr = core::text::trim_view(text.substr(open + 2, close - open - 2), kBlanks);
    bool as_json = false;
    if (std::size_t bar = expr.find('|'); bar != std::string_view::npos) {
      if (core::text::trim_view(expr.substr(bar + 1), kBlanks) != "json") return std::nullopt;
      as_json = true;
      expr = core::text::trim_view(expr.substr(0, bar), kBlanks);
    }
    if (!values.is_object()) return std::nullopt;
    auto it = values.find(std::string(expr));
    if (it == values.end()) return std::nullopt;
    std::optional<std::string> rendered;
    if (as_json) {
      rendered = script_json(*it);
    } else if (it->is_string()) {
      rendered = support::html_escape(it->get_ref<const std::string&>());
    } else if (std::optional<std::string> j = json_text(*it)) {
      rendered = support::html_escape(*j);
    }
    if (!rendered) return std::nullopt;
    out += *rendered;
    i = close + 2;
  }
  return out;
}

std::string static_content_type(std::string_view p) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    if (ends_with(p, t.ext)) return std::string(t.type);
  }
  return "application/octet-stream";
}

DashboardPages::DashboardPages(LocalControlPlane& plane, std::string resource_dir, PageSources sources)
    : plane_(plane), resource_dir_(std::move(resource_dir)), sources_(std::move(sources)) {}

void DashboardPages::install(Application& app) {
  app.get("/", [this](Request& r) { return page(r); });
  app.get("/static/<path:file>", [this](Request& r) { return static_file(r); });
}

Response DashboardPages::page(Request& request) {
  std::string launch = request.query_value("launch").value_or("");
  if (!launch.empty()) {
    if (!plane_.consume_dashboard_capability(launch)) return Response::standard(404);
    // A new browser session gets a new session; an existing dashboard
    // session keeps its keys and its token.
    if (!is_dashboard_session(request)) {
      std::string csrf = random_token(32);
      if (csrf.empty()) return Response::standard(500);
      request.session.clear();
      request.session.mutable_data()["tavrin_ui"] = true;
      request.session.mutable_data()["tavrin_csrf"] = csrf;
    }
  } else if (!is_dashboard_session(request)) {
    return Response::standard(404);
  }
  if (!has_csrf(request)) {
    std::string csrf = random_token(32);
    if (csrf.empty()) return Response::standard(500);
    request.session.mutable_data()["tavrin_csrf"] = csrf;
  }
  std::string nonce = random_token(18);
  if (nonce.empty()) return Response::standard(500);
  request.set_note(LocalControlPlane::kCspNonceNote, nonce);

  const char* name = request.query_value("mini").value_or("") == "1" ? "mini.html" : "index.html";
  std::optional<std::string> text = read_resource(winpath::join(resource_dir_, "templates"), {name});
  if (!text) {
    core::log_hook::emit(core::log_hook::Level::error, "app",
                         std::string("The page template ") + name + " could not be read");
    return Response::standard(500);
  }
  core::Json values = core::Json::object();
  values["csrf_token"] = request.session.data()["tavrin_csrf"];
  values["csp_nonce"] = nonce;
  values["routing_visible"] = sources_.routing_visible ? sources_.routing_visible() : false;
  values["ui_preferences"] = sources_.ui_preferences ? sources_.ui_preferences() : core::Json::object();
  std::optional<std::string> html = render_template(*text, values);
  if (!html) {
    core::log_hook::emit(core::log_hook::Level::error, "app",
                         std::string("The page template ") + name + " could not be rendered");
    return Response::standard(500);
  }
  return Response::text(200, std::move(*html), "text/html; charset=utf-8");
}

Response DashboardPages::static_file(Request& request) {
  std::string rel = request.param("file");
  // Only plain names below the static folder: no empty, "." or ".." parts, no
  // drive colon or stream name, no backslash.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    if (!winpath::is_single_component(part)) return Response::standard(404);
    parts.push_back(std::move(part));
    start = slash + 1;
  }
  std::optional<std::string> body = read_resource(winpath::join(resource_dir_, "static"), parts);
  if (!body) return Response::standard(404);
  return Response::text(200, std::move(*body), static_content_type(rel));
}

}  // namespace tavrin::app

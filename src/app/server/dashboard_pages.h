// The dashboard's own routes: the page at "/" (opened by a one-use launch
// capability, rendered from the templates `index.html` or, for "mini=1",
// `mini.html`) and the static files under "/static/". Both are read from the
// program's resource folder through the link-safe reader, so nothing outside
// its `templates` and `static` folders can be served.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/http.h"

namespace tavrin::app {

class LocalControlPlane;

// Renders a page template. A placeholder is "{{ name }}" (the value's text,
// HTML-escaped for element text and quoted attributes) or "{{ name|json }}"
// (the value as JSON that is safe inside a <script> data block: "<", ">", "&"
// and the line separators written as \u escapes). Strings render as their
// text, other values as their JSON. Nullopt when a placeholder names no value
// or is malformed, so a broken template is never served half-filled.
std::optional<std::string> render_template(std::string_view text, const core::Json& values);

// The content type served for a static file, by its extension.
std::string static_content_type(std::string_view relative_path);

// What the page receives from other subsystems when it is rendered; an empty
// slot gives routing hidden and no stored preferences (an empty object).
struct PageSources {
  std::function<bool()> routing_visible;
  std::function<core::Json()> ui_preferences;
};

class DashboardPages {
 public:
  // `resource_dir`: the Windows path of the folder holding `templates` and `static`.
  DashboardPages(LocalControlPlane& plane, std::string resource_dir, PageSources sources = {});

  // GET "/" and GET "/static/<path>".
  void install(Application& app);

  Response page(Request& request);
  Response static_file(Request& request);

 private:
  LocalControlPlane& plane_;
  std::string resource_dir_;
  PageSources sources_;
};

}  // namespace tavrin::app

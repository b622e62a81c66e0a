/*
 * Keeps the simulated PresentMon's settings in the "presentmon" state document of a simulation
 * context, so that test code can set them through a root path and the simulation can load them
 * through its SimContext. Output shape and faults sit under separate keys of that one document,
 * and setting one leaves the other as it was. Loading tolerates absent keys: output falls back to
 * the context's configuration section and then to the struct defaults, while faults come from the
 * state document alone.
 */
#include <iterator>
#include <string>
#include <vector>

#include "presentmon_state.h"
#include "process_facts.h"
#include "sim_tools.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;
namespace pmc = presentmon_control;

// Indexed by the numeric value of pmc::Encoding when saving, and the index is cast back to the
// enum when loading, so the order here must match the enum's: "utf16le" at index 2 loads as the
// enumerator with value 2.
constexpr const char* kEncodingNames[] = {"utf8", "utf8_bom", "utf16le", "utf16be"};

json presentmon_output_json(const pmc::Output& o) {
  return json{{"columns", o.columns == pmc::Columns::v1 ? "1.x" : "2.x"},
              {"line_ends", o.lf_line_ends ? "lf" : "crlf"},
              {"speed", o.speed},
              {"dropped_columns", o.dropped_columns},
              {"decimal_comma", o.decimal_comma}};
}

// Overlays j on o: a key that is absent keeps the value o came in with, which lets calls be
// chained from the weakest source to the strongest. A key present with an incompatible JSON type
// makes value() throw.
pmc::Output presentmon_output_from(const json& j, pmc::Output o) {
  if (!j.is_object()) return o;
  // Only the exact text "1.x" selects v1; any other string, even a misspelt one, gives v2.
  // Likewise, any line_ends other than "lf" means CRLF.
  o.columns = j.value("columns", std::string(o.columns == pmc::Columns::v1 ? "1.x" : "2.x")) == "1.x"
                  ? pmc::Columns::v1
                  : pmc::Columns::v2;
  o.lf_line_ends = j.value("line_ends", std::string(o.lf_line_ends ? "lf" : "crlf")) == "lf";
  o.speed = j.value("speed", o.speed);
  o.dropped_columns = j.value("dropped_columns", o.dropped_columns);
  o.decimal_comma = j.value("decimal_comma", o.decimal_comma);
  return o;
}

}  // namespace

presentmon_control::Output load_presentmon_output(const SimContext& ctx) {
  pmc::Output o = presentmon_output_from(ctx.section("presentmon"), pmc::Output{});
  const json doc = ctx.state("presentmon").read();
  // The stored output is applied last and so wins key by key: with speed 2 in the section and a
  // stored object lacking speed, the result is still 2. A missing "output" yields null, which the
  // overlay ignores.
  return doc.is_object() ? presentmon_output_from(doc.value("output", json()), o) : o;
}

presentmon_control::Faults load_presentmon_faults(const SimContext& ctx) {
  pmc::Faults f;
  const json doc = ctx.state("presentmon").read();
  const json j = doc.is_object() ? doc.value("faults", json::object()) : json::object();
  if (!j.is_object()) return f;
  const std::string encoding = j.value("encoding", std::string("utf8"));
  // An unknown name matches nothing and leaves the default encoding of Faults in place.
  for (int i = 0; i < static_cast<int>(std::size(kEncodingNames)); ++i)
    if (encoding == kEncodingNames[i]) f.encoding = static_cast<pmc::Encoding>(i);
  f.na_columns = j.value("na_columns", f.na_columns);
  f.na_every = j.value("na_every", f.na_every);
  f.blank_line_after = j.value("blank_line_after", f.blank_line_after);
  f.foreign_pid = j.value("foreign_pid", f.foreign_pid);
  f.foreign_every = j.value("foreign_every", f.foreign_every);
  f.renamed_to = j.value("renamed_to", f.renamed_to);
  f.rename_after = j.value("rename_after", f.rename_after);
  f.unparsable_header = j.value("unparsable_header", f.unparsable_header);
  f.no_frame_time_column = j.value("no_frame_time_column", f.no_frame_time_column);
  f.flood_rows = j.value("flood_rows", f.flood_rows);
  f.stderr_lines = j.value("stderr_lines", f.stderr_lines);
  f.exit_code = j.value("exit_code", f.exit_code);
  f.hang = j.value("hang", f.hang);
  return f;
}

std::string presentmon_tool_path(const SimContext& ctx) {
  // The tool sits in a tools folder beside the context's own image: C:\App\host.exe gives
  // C:\App\tools\PresentMon.exe.
  return winpath::join(winpath::join(winpath::parent(self_image(ctx)), "tools"), "PresentMon.exe");
}

namespace presentmon_control {

std::string tool_path(const std::string& root) { return presentmon_tool_path(*context_for_root(root)); }

void set_output(const std::string& root, const Output& o) {
  context_for_root(root)->state("presentmon").update([&](json& doc) {
    // A document that is not yet an object, such as null, must become one before it can be indexed
    // by key.
    if (!doc.is_object()) doc = json::object();
    doc["output"] = presentmon_output_json(o);
    return true;
  });
}

Output output(const std::string& root) { return load_presentmon_output(*context_for_root(root)); }

void set_faults(const std::string& root, const Faults& f) {
  context_for_root(root)->state("presentmon").update([&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    // Replaces the whole faults object, so nothing from an earlier call survives. The keys must
    // stay the same as those load_presentmon_faults reads, since a mismatched one would silently
    // load as its default.
    doc["faults"] = {{"encoding", kEncodingNames[static_cast<int>(f.encoding)]},
                     {"na_columns", f.na_columns},
                     {"na_every", f.na_every},
                     {"blank_line_after", f.blank_line_after},
                     {"foreign_pid", f.foreign_pid},
                     {"foreign_every", f.foreign_every},
                     {"renamed_to", f.renamed_to},
                     {"rename_after", f.rename_after},
                     {"unparsable_header", f.unparsable_header},
                     {"no_frame_time_column", f.no_frame_time_column},
                     {"flood_rows", f.flood_rows},
                     {"stderr_lines", f.stderr_lines},
                     {"exit_code", f.exit_code},
                     {"hang", f.hang}};
    return true;
  });
}

WinError make_tools_folder_user_writable(const std::string& root) {
  const std::string folder = winpath::parent(tool_path(root));
  auto sd =
      sddl_to_security_descriptor("O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
  if (!sd.ok()) return sd.error;
  return files_control::set_descriptor(folder, sd.value);
}

}  // namespace presentmon_control

}  // namespace tavrin::platform::sim

/*
 * Turns a library entry and the card's capability into one frame-generation answer as JSON. advise
 * settles known competitive titles and entries without a usable path first, before touching the
 * disk; otherwise it holds the game's folder and lets one Scan walk down from it, collecting
 * library kinds by file name. It then splits those kinds into what this card can run and what it
 * cannot, and that split picks the status and message. for_library repeats this per entry with one
 * shared capability and turns an exception into an answer for that game alone.
 */
#include "gpu/framegen_advice.h"

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "core/file_commit.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "gpu/upscaling_advisor.h"
#include "observe/game_catalog.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::framegen_advice {

// File names must stay lower case, because the scan lowers each name it finds and then compares
// for equality. The kind strings also join this table to kKinds: a kind spelled differently there
// would be found on disk yet left out of the answer.
const std::array<FgLibrary, 3> FG_LIBRARIES = {{
    {"nvngx_dlssg.dll", "DLSS Frame Generation"},
    {"amd_fidelityfx_framegeneration_dx12.dll", "FSR Frame Generation"},
    {"libxess_fg.dll", "XeSS Frame Generation"},
}};

const char* const WHAT_IT_DOES =
    "What it does: frame generation adds made-up frames between the real ones, so the frame counter goes up, "
    "but "
    "input lag goes up too, because the game still reacts at its real frame rate. It suits single-player and "
    "slower games that already run at around 60 FPS or more without it; it is not for competitive play.";
const char* const HONESTY =
    "Advice only: Tavrin never switches frame generation on or off and never edits game files. It only looks "
    "at "
    "file names in each game's executable folder and its subfolders; libraries elsewhere may not be found.";

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

constexpr const char* kPossibleName = "the AMD FidelityFX library";

// Per kind, in the answers' order: the capability key, the requirement text
// and the hint on the vendor's own tool.
struct KindRule {
  std::string_view kind;
  // Counts as supported only when the capability holds a JSON true under this key; a missing key
  // or another type means no.
  const char* cap_key;
  // Null when there is no requirement to quote, so it must be tested before a string is built from
  // it.
  const char* requirement;
  // Begins with a space and carries its own brackets, because it is appended straight after
  // "graphics menu"; null for none.
  const char* hint;
};
constexpr std::array<KindRule, 3> kKinds = {{
    {"DLSS Frame Generation", "dlss_frame_gen",
     "DLSS Frame Generation needs an NVIDIA RTX 40 or 50 series card",
     " (the NVIDIA app can also manage DLSS for supported games)"},
    {"FSR Frame Generation", "fsr_frame_gen", nullptr,
     " (AMD Software also has AMD Fluid Motion Frames, its own driver-level frame generation, for some "
     "games)"},
    {"XeSS Frame Generation", "xess_frame_gen", nullptr, nullptr},
}};

// A listing that failed, or a folder swapped for a link while it was listed.
struct ListingFailed : std::runtime_error {
  ListingFailed(pf::WinError code, const std::string& path)
      : std::runtime_error("listing failed: " + path), code(code) {}
  // The system's error, or success when the listing worked but the folder was no longer the held
  // one. advise uses it to tell a missing folder from other failures.
  pf::WinError code;
};

// Findings of one game's scan. The same object goes through the whole recursion, so `entries`
// counts across folders and MAX_ENTRIES bounds the game, not each folder.
struct Scan {
  std::set<std::string> kinds;
  // Holds display names, not file names; as a set it names a library once even when several
  // folders contain it.
  std::set<std::string> possible;
  std::size_t entries = 0;
  // Set only when one more entry than MAX_ENTRIES turns up: exactly 20000 entries do not set it.
  bool limit = false;
  // A subfolder could not be opened or listed, or was swapped meanwhile; its siblings are still
  // scanned.
  bool skipped = false;

  // Empty when neither flag is set, which advise takes as a complete scan. With both set the
  // reasons join into "some of its subfolders could not be read and it holds more files than
  // Tavrin lists".
  std::string incomplete() const {
    std::vector<std::string> why;
    if (skipped) why.emplace_back("some of its subfolders could not be read");
    if (limit) why.emplace_back("it holds more files than Tavrin lists");
    return why.empty() ? std::string() : why.size() == 1 ? why[0] : why[0] + " and " + why[1];
  }

  // One folder, held by `handle`, at `depth`; raises ListingFailed when its
  // own listing fails.
  void walk(const pf::FileHandle& handle, const std::string& path, std::size_t depth) {
    const pf::Result<std::vector<pf::FindData>> listed = pf::files().list_directory(path);
    if (!listed.ok()) throw ListingFailed(listed.error, path);
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (const pf::FindData& e : listed.value) {
      // The check comes before the count, so the entry that trips the limit is not looked at.
      // Names gathered before it are still matched below, so a library already seen in a huge
      // folder is not lost.
      if (entries >= MAX_ENTRIES) {
        limit = true;
        break;
      }
      ++entries;
      if (e.attributes == pf::file_attr::invalid) continue;
      // Skipping links and junctions keeps the walk below the game's folder and free of loops.
      // They have already counted towards the limit.
      if (e.attributes & pf::file_attr::reparse_point) continue;
      if (e.attributes & pf::file_attr::directory) {
        // Keeps the spelling on disk, since this name is used to open the folder; file names are
        // only compared, so they are lowered.
        folders.push_back(e.name);
      } else {
        files.push_back(core::text::lower(e.name));
      }
    }
    // The listing went by path, not by handle, so the path is checked against the held handle
    // before any name counts. No system call reported an error here, hence the success code.
    if (!core::safe_write::still_real_folder(handle, path)) throw ListingFailed(pf::err::success, path);
    for (const std::string& name : files) {
      for (const FgLibrary& lib : FG_LIBRARIES)
        if (name == lib.file) kinds.insert(std::string(lib.kind));
      if (name == POSSIBLE_LIBRARY) possible.insert(kPossibleName);
    }
    // The game's own folder is depth 0, so files at depth 8 are still matched but folders below
    // that level are not opened.
    if (depth >= MAX_DEPTH) return;
    for (const std::string& name : folders) {
      // The flag is shared by the whole recursion, so once it is set no level opens another
      // folder.
      if (limit) break;
      const std::string sub = wp::join(path, name);
      pf::FileHandle h;
      try {
        h = core::safe_write::open_subfolder(handle, name, sub);
      } catch (const std::exception&) {
        // Nothing was assigned to `h`, so there is nothing to release before moving on.
        skipped = true;
        continue;
      }
      try {
        walk(h, sub, depth + 1);
      } catch (const ListingFailed&) {
        // Only this subfolder is given up, and control falls through to the release below. The
        // first walk has no such catch around it, so a failure of the game's own folder reaches
        // advise instead.
        skipped = true;
      } catch (...) {
        // Any other exception ends the scan, so the handle is released here before it leaves this
        // level.
        core::safe_write::release(h);
        throw;
      }
      core::safe_write::release(h);
    }
  }
};

// Reads a string from JSON of unknown shape: a non-object, a missing key or a value of another
// type gives an empty string instead of raising.
std::string text_field(const Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Joins names for a sentence: {A, B, C} becomes "A, B and C". The loop stops before the last name,
// which gets " and " instead of a comma.
std::string list_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}

// Compares with JSON true instead of converting, so null, 1 or "true" count as no and do not
// raise.
bool has(const Json& cap, const char* key) {
  return cap.is_object() && cap.value(key, Json(false)) == Json(true);
}

bool unknown_card(const Json& cap) {
  if (!cap.is_object()) return true;
  const Json gpu = cap.value("gpu", Json());
  // An unknown vendor is tolerated when the capability reports fsr; the card then still needs a
  // usable name to pass the next check.
  if (cap.value("vendor", Json()) == Json("unknown") && !has(cap, "fsr")) return true;
  return !gpu.is_string() || gpu.get<std::string>().empty() || gpu.get<std::string>() == "Unknown GPU";
}

}  // namespace

bool is_competitive(const Json& exe_name) {
  const std::string text = exe_name.is_string() ? exe_name.get<std::string>() : std::string();
  const std::string base = core::text::lower(wp::filename(text));
  if (base.empty()) return false;
  for (std::string_view sig : observe::GAME_SIGNATURES)
    if (core::text::lower(sig) == base) return true;
  // Profile keys are compared as stored, so a key has to be lower case to match; the signatures
  // above are lowered on the spot.
  for (const auto& [key, profile] : observe::GAME_PROFILES)
    if (key == base) return true;
  return false;
}

Json advise(const Json& entry, const Json& cap) {
  std::string name = text_field(entry, "name");
  const std::string exe_field = text_field(entry, "exe");
  const std::string exe_path = text_field(entry, "exe_path");
  // The fallbacks run from name to exe to key to a fixed phrase, so a message never starts with an
  // empty name.
  if (name.empty()) name = exe_field;
  if (name.empty()) name = text_field(entry, "key");
  if (name.empty()) name = "This game";
  std::string exe = exe_field.empty() ? wp::filename(exe_path) : exe_field;
  // Starts as the not_checked answer, and the paths below edit this one object, so an early return
  // still carries every field. `complete` stays false until a scan has finished.
  Json out{{"game", name},
           {"exe", exe},
           {"kinds", Json::array()},
           {"status", "not_checked"},
           {"switches_anything", false},
           {"affects", "latency"},
           {"complete", false},
           {"message", ""}};
  // Comes before any disk access: a competitive title is answered even without a path, and its
  // kinds stay empty whatever it ships.
  if (is_competitive(exe)) {
    out["status"] = "competitive";
    out["message"] =
        name +
        " is a competitive shooter, so Tavrin does not recommend frame generation here: it raises "
        "input lag, and in competitive play how fast the game responds matters more than a higher "
        "frame counter.";
    return out;
  }
  // A relative path would depend on Tavrin's own current directory, so only a drive-absolute one
  // is scanned.
  const bool located = entry.is_object() && entry.contains("exe_path") && entry["exe_path"].is_string() &&
                       wp::is_drive_absolute(exe_path);
  if (!located) {
    out["message"] = "Tavrin does not know where " + name +
                     " is installed, so it could not look for frame generation files.";
    return out;
  }
  const std::string folder = wp::parent(exe_path);
  Scan scan;
  // The scan's failure at the game's own folder: missing (the folder or one
  // above it is gone), or anything else.
  auto failed = [&](bool missing) {
    // For any other failure the status stays not_checked.
    if (missing) out["status"] = "folder_missing";
    out["message"] = missing
                         ? "Tavrin could not find " + name +
                               "'s folder: the game may have been uninstalled or moved, or its drive is not "
                               "connected, so Tavrin did not look for frame generation files."
                         : "Tavrin could not safely check " + name +
                               "'s folder. Check the game's graphics menu for frame generation options.";
    return out;
  };
  try {
    core::safe_write::HeldDirectory held = core::safe_write::held_directory(folder);
    scan.walk(held.handle(), folder, 0);
  } catch (const ListingFailed& e) {
    return failed(pf::err::not_found(e.code));
  } catch (const core::OsError& e) {
    // A LinkedFolder is excluded, so a link in the path is reported as a folder that could not be
    // checked, not as one that is gone.
    return failed(e.not_found() && !dynamic_cast<const core::LinkedFolder*>(&e));
  }
  const std::string incomplete = scan.incomplete();
  out["complete"] = incomplete.empty();
  std::vector<std::string> kinds;
  for (const KindRule& k : kKinds)
    if (scan.kinds.count(std::string(k.kind))) kinds.emplace_back(k.kind);
  // A partial scan cannot prove absence, so this case has to come before not_found, which claims
  // the folder was searched.
  if (kinds.empty() && scan.possible.empty() && !incomplete.empty()) {
    out["status"] = "partly_checked";
    out["message"] =
        "Tavrin found no frame generation files in the parts of " + name +
        "'s executable folder it could search, but it was only partly checked (some subfolders could "
        "not be read, or it holds more files than Tavrin lists), so the game's graphics menu is the "
        "place to look.";
  } else if (kinds.empty() && scan.possible.empty()) {
    out["status"] = "not_found";
    out["message"] =
        "Tavrin found no frame generation files in " + name +
        "'s executable folder or its searched subfolders. Files elsewhere may not be found, and some "
        "games build it in differently, so the game's graphics menu is the place to look.";
  } else if (kinds.empty()) {
    out["status"] = "possible";
    out["kinds"] = Json::array({"FSR Frame Generation"});
    const std::vector<std::string> possible(scan.possible.begin(), scan.possible.end());
    out["message"] =
        name + " ships " + list_names(possible) +
        ", which can include FSR Frame Generation, but its files do not show whether the game offers "
        "it: check the game's graphics menu for a Frame Generation option. " +
        WHAT_IT_DOES + " Tavrin never turns it on.";
  } else {
    std::vector<std::string> runnable;
    std::string hints;
    std::vector<std::string> requirements;
    for (const KindRule& k : kKinds) {
      if (!scan.kinds.count(std::string(k.kind))) continue;
      if (k.requirement) requirements.emplace_back(k.requirement);
      if (has(cap, k.cap_key)) {
        runnable.emplace_back(k.kind);
        if (k.hint) hints += k.hint;
      }
    }
    // A card that runs at least one kind gets advice for those kinds only. With DLSS and FSR files
    // on disk and only fsr_frame_gen true, `kinds` is just "FSR Frame Generation", and the
    // collected DLSS requirement goes unused.
    if (runnable.empty()) {
      out["kinds"] = kinds;
      // Asked only when no kind is runnable: a capability key that is true outweighs a card
      // without a known name.
      if (unknown_card(cap)) {
        out["status"] = "gpu_unknown";
        out["message"] =
            name + " ships " + list_names(kinds) +
            ", but Tavrin could not identify your graphics card, so it cannot say whether the card "
            "runs it.";
      } else {
        std::string req;
        for (std::size_t i = 0; i < requirements.size(); ++i) req += (i ? "; " : "") + requirements[i];
        out["status"] = "gpu_cannot";
        out["message"] = name + " ships " + list_names(kinds) + ", but your graphics card cannot run it" +
                         (req.empty() ? std::string() : " (" + req + ")") + ".";
      }
    } else {
      out["status"] = "advice";
      out["kinds"] = runnable;
      out["message"] = name + " ships " + list_names(runnable) + ", and your graphics card can run it. " +
                       WHAT_IT_DOES + " Tavrin never turns it on: if you want to try it, turn it on in " +
                       name + "'s graphics menu" + hints +
                       ", and turn it off again if the game feels less responsive.";
    }
  }
  // The partly_checked message already explains itself; every other status after a scan gets the
  // reason appended, so even good advice admits the gaps.
  if (!incomplete.empty() && out["status"] != Json("partly_checked"))
    out["message"] = out["message"].get<std::string>() + " Only partly checked: " + incomplete + ".";
  return out;
}

Json for_library(const std::vector<Json>& entries, const Json& cap) {
  const Json shared = cap.is_null() ? upscaling_advisor::gpu_capability() : cap;
  Json games = Json::array();
  for (const Json& entry : entries) {
    try {
      games.push_back(advise(entry, shared));
    } catch (const std::exception& e) {
      std::string game = text_field(entry, "name");
      if (game.empty()) game = text_field(entry, "key");
      // Shorter than an answer from advise: exe, affects and complete are absent, so a reader must
      // not count on them. The message gives the exception's type, not its text.
      games.push_back(Json{{"game", game.empty() ? Json(nullptr) : Json(game)},
                           {"status", "not_checked"},
                           {"kinds", Json::array()},
                           {"switches_anything", false},
                           {"message", "Tavrin could not check this game's folder: " +
                                           boost::core::demangle(typeid(e).name())}});
    }
  }
  return Json{{"ok", true},
              {"gpu", shared.is_object() ? shared.value("gpu", Json()) : Json()},
              {"games", games},
              {"what_it_does", WHAT_IT_DOES},
              {"honesty", HONESTY}};
}

}  // namespace tavrin::gpu::framegen_advice

// The origin.json of an earlier version's settings backup: the input is its
// bytes in the config_backups folder of fortnite on the simulated PC, beside a
// copy of the settings file; then the legacy restore decides. Nothing raises;
// nothing is written unless both the recorded origin and the copy resolve
// inside the catalog and the title's legacy folder; and a file outside them
// is never touched.
#include <string>

#include "core/json_text.h"
#include "core/winexec.h"
#include "fuzz_support.h"
#include "game/config_tuner.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace ct = tavrin::game::config_tuner;
namespace core = tavrin::core;
using core::Json;
using tavrin::fuzz::check;
using tavrin::testing::put;
using tavrin::testing::text_of;

namespace {

const std::string kOriginal = "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\nsg.EffectsQuality=3\r\n";
const std::string kOutside = "[ScalabilityGroups]\r\nsg.ShadowQuality=9\r\n";

std::string settings_path() {
  return core::winexec::local_appdata_dir() +
         "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}

// The settings file as an earlier version's edit left it: different from the copy.
std::string edited() {
  std::string text = kOriginal;
  text.replace(text.find("ShadowQuality=3"), 15, "ShadowQuality=0");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  static const std::string dir = ct::backup_dir("fortnite");
  static const std::string copy = dir + "\\GameUserSettings.ini.bak";
  // The copy and the files outside are checked unchanged after every input, so
  // they are laid down once; the settings file again only after a restore
  // wrote it.
  static bool settings_stale = [] {
    put(copy, kOriginal);
    put("C:\\Elsewhere\\copy.ini", kOutside);
    put("C:\\Elsewhere\\GameUserSettings.ini", kOutside);
    return true;
  }();
  if (settings_stale) put(settings_path(), edited());
  settings_stale = false;
  tavrin::fuzz::rewrite(dir + "\\origin.json", bytes);

  try {
    const ct::RestoreResult r = ct::restore("fortnite", true);
    const Json answer(r);
    check(answer.is_object() && answer.contains("ok"), "the answer is a record", bytes);
    check(text_of("C:\\Elsewhere\\copy.ini") == kOutside, "a copy outside is never written", bytes);
    check(text_of("C:\\Elsewhere\\GameUserSettings.ini") == kOutside, "a file outside is never written",
          bytes);
    check(text_of(copy) == kOriginal, "the copy is never written", bytes);
    const bool written = text_of(settings_path()) != edited();
    settings_stale = written;
    if (written) {
      Json doc;
      check(core::parse_json(bytes, doc).ok && doc.is_object(),
            "only a readable origin.json leads to a write", bytes);
      const Json origin = doc.value("origin", Json()), backup = doc.value("latest_backup", Json());
      check(origin.is_string() && ct::catalog_allows("fortnite", origin.get<std::string>()),
            "a write needs an origin the catalog names", bytes);
      check(backup.is_string() && core::winexec::is_within(backup.get<std::string>(), dir),
            "a write needs a copy inside the legacy folder", bytes);
      check(r.ok, "a write is reported", bytes);
    }
  } catch (const std::exception& e) {
    check(false, "the restore raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}

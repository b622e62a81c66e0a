// The recovery records the protection subsystem reads, laid down as files of
// the simulated PC (first byte: which record; for the older records the
// second picks the file): the restart record, the older unprotected records of
// the data folder, the power plan copies' record and a journal owner's
// document, and the power record once more as restore everything's preview
// reads it. Nothing raises where the readers promise not to; a record that
// is refused is refused with its reader's own sentence; what is listed
// matches the record read.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "fuzz_support.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/recovery_status.h"
#include "protect/store_replays.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace rc = tavrin::protect::recovery_catalog;
namespace rs = tavrin::protect::recovery_status;
namespace re = tavrin::protect::restore_everything;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

void put_protected(const std::string& path, std::string_view text) {
  (void)pf::files().delete_file(path);
  tavrin::core::protected_files::ProtectedFile f = tavrin::core::protected_files::new_protected_file(path);
  f.write(std::string(text));
  f.close();
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

void restart_record(const std::string& root, std::string_view text) {
  put_protected(wp::join(root, re::RESTART_INTENT_FILE), text);
  re::RestartIntent intent(root);
  std::optional<std::vector<std::string>> waiting;
  try {
    waiting = intent.waiting();
  } catch (...) {
    check(false, "waiting() never raises", text);
  }
  if (waiting && !waiting->empty()) {
    Json doc = Json::parse(text, nullptr, false);
    check(doc.is_object() && doc["settings"].is_array() && doc["settings"].size() == waiting->size(),
          "the labels are the record's own", text);
  }
  intent.forget_if_restarted();

  // The same file last written before the current boot began: a restart has
  // outlived it, so once forgotten nothing waits, unless it is a record of
  // this very boot.
  const std::string path = wp::join(root, re::RESTART_INTENT_FILE);
  put_protected(path, text);
  const auto boot = pf::system().query_boot_time();
  check(boot.ok(), "the sim's boot time reads", text);
  {
    const std::uint64_t written = boot.value - 10000000;
    auto h = pf::files().create_file(path, pf::file_access::write_attributes, pf::file_share::all, nullptr,
                                     pf::disposition::open_existing, 0);
    check(h.ok() && pf::files().set_file_time(h.value, nullptr, nullptr, &written) == 0,
          "the file is stamped", text);
  }
  intent.forget_if_restarted();
  std::optional<std::vector<std::string>> after;
  try {
    after = intent.waiting();
  } catch (...) {
    check(false, "waiting() never raises", text);
  }
  if (after) {
    const Json doc = Json::parse(text, nullptr, false);
    std::optional<std::string> current;
    try {
      current = rc::boot(false);
    } catch (...) {
    }
    check(doc.is_object() && doc.contains("boot") && current && doc["boot"] == *current,
          "only a record of this boot still waits after a restart outlived the file", text);
  }
  (void)pf::files().delete_file(path);
}

void legacy_record(const std::string& data, unsigned char pick, std::string_view text) {
  const auto& files = rc::LEGACY_FILES();
  const rc::LegacyFile& file = files[pick % files.size()];
  for (const auto& f : files) (void)pf::files().delete_file(wp::join(data, f.file));
  tavrin::fuzz::rewrite(wp::join(data, file.file), text);
  try {
    const std::vector<Json> rows = rc::legacy_inventory_at(data);
    check(rows.size() <= 1, "one row per file", text);
    if (!rows.empty()) check(rows[0]["owner"] == file.owner, "the row names the file's owner", text);
  } catch (const std::exception& e) {
    const std::string why = e.what();
    check(why == "Invalid legacy recovery record: " + file.file ||
              why == "Recovery record exceeds its size limit" ||
              starts_with(why, "Recovery record is not valid JSON ("),
          "a record is refused with its reader's sentence", why);
  }
}

void status_of(const std::string& root, const std::string& name, std::string_view text,
               const std::string& section) {
  put_protected(wp::join(root, name), text);
  rs::RecoveryInventory inv;
  try {
    inv = rs::snapshot();
  } catch (...) {
    check(false, "the inventory never raises", text);
  }
  check(inv.ok, "a protected store is always read", text);
  check(inv.sections.size() <= 1, "one row for the one record", text);
  if (!inv.sections.empty()) {
    const Json& row = inv.sections[0];
    check(row["section"] == section, "the row names its section", text);
    const std::string state = row["state"];
    check(state == "unreadable" || state == "saved_changes" || state == "creation_intents", "a known state",
          text);
    if (state != "unreadable")
      check(row["unverified_changes"].get<std::size_t>() <= row["owned_changes"].get<std::size_t>(),
            "unverified changes are among the saved ones", text);
  }
  (void)pf::files().delete_file(wp::join(root, name));
}

// The power plan copies' record as restore everything's preview reads it: no
// row, or one row that lists the copy or refuses the record, never a raise.
void power_copies(const std::string& root, std::string_view text) {
  put_protected(wp::join(root, rs::kPowerRecord), text);
  re::ReplayContext ctx;
  ctx.root = root;
  std::vector<re::RestoreItem> rows;
  try {
    rows = re::replay_power_plan_copies(true, ctx);
  } catch (...) {
    check(false, "the replay never raises", text);
  }
  check(rows.size() <= 1, "one row for the one record", text);
  if (!rows.empty()) {
    check(rows[0].id == "power:created_plan", "the row of the plan copy", text);
    if (rows[0].state == re::FAILED)
      check(starts_with(rows[0].detail, "The record of power plans Tavrin created could not be read ("),
            "a refused record says so", text);
  }
  (void)pf::files().delete_file(wp::join(root, rs::kPowerRecord));
}

void journal_document(const std::string& root, std::string_view text) {
  const std::string name = "cpu_owned_changes.json";
  put_protected(wp::join(root, name), text);
  re::JournalDocuments docs = re::journal_documents(root);
  check(docs.documents.size() + docs.problems.size() == 1, "the file is a document or one problem row", text);
  if (!docs.problems.empty())
    check(docs.problems[0].id == "journal:cpu" && docs.problems[0].state == re::FAILED,
          "a failed row of its own", text);
  status_of(root, name, text, "cpu");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  tavrin::fuzz::install_sim();
  static const std::string root = tavrin::core::recovery_store::directory(true);
  static const std::string folder = [] {
    const std::string d = tavrin::core::paths::data_dir();
    (void)pf::files().create_directory(d, nullptr);
    return d;
  }();
  const std::string_view text = tavrin::fuzz::as_text(data + 2, size - 2);
  switch (data[0] % 4) {
    case 0:
      restart_record(root, text);
      break;
    case 1:
      legacy_record(folder, data[1], text);
      break;
    case 2:
      status_of(root, rs::kPowerRecord, text, "power");
      power_copies(root, text);
      break;
    default:
      journal_document(root, text);
      break;
  }
  return 0;
}

// The sim's file layer: seeding a new root from the machine profile, and the
// test controls that plant entries other programs make and inject faults (see
// files_sim.h and tavrin/platform/sim/files_control.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "drive_map.h"
#include "files_sim.h"
#include "sim_tools.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "version_block.h"

namespace tavrin::platform::sim {

namespace {

// The version resource a profile entry declares: "version" (the file and
// product version, "10.0.22621.2506"), "file_type" ("dll" for a library) and
// "strings" (the string table beyond FileVersion and ProductVersion).
// Nothing for an entry without a readable version.
std::optional<version_block::VersionResource> version_resource(const nlohmann::json& entry) {
  const auto v = entry.find("version");
  if (v == entry.end() || !v->is_string()) return std::nullopt;
  const auto words = version_block::parse_version_text(v->get<std::string>());
  if (!words) return std::nullopt;
  version_block::VersionResource r;
  r.file_ms = r.product_ms = words->first;
  r.file_ls = r.product_ls = words->second;
  if (entry.value("file_type", "") == "dll") r.file_type = 2;
  if (const auto strings = entry.find("strings"); strings != entry.end() && strings->is_object())
    for (const auto& [name, text] : strings->items())
      if (text.is_string()) r.strings.emplace_back(name, text.get<std::string>());
  r.strings.emplace_back("FileVersion", v->get<std::string>());
  r.strings.emplace_back("ProductVersion", v->get<std::string>());
  return r;
}

}  // namespace

namespace simfs {

void SimFiles::set_creator_owner(std::string_view sid) {
  std::lock_guard lock(inject_mu_);
  creator_owner_ = std::string(sid);
}

void SimFiles::fail_flushes(int count, WinError code) {
  std::lock_guard lock(inject_mu_);
  flush_failures_ = count;
  flush_code_ = code;
}

WinError SimFiles::plant(std::string_view path, bool dir, const Reparse& r) {
  Unchecked unchecked;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (loc.exists) return err::already_exists;
  if (WinError e = create_entry(loc, dir, std::nullopt, 0)) return e;
  return set_reparse(loc, r);
}

WinError SimFiles::set_reparse(const Loc& loc, const Reparse& r) {
  Fd e = open_entry(loc.dir.get(), loc.name, false);
  if (!e.ok()) return errno_to_win(errno);
  Meta m = read_meta(e.get());
  m.reparse = r;
  return write_meta(e.get(), m) ? err::success : err::access_denied;
}

WinError SimFiles::junction_in_place(std::string_view path, std::string_view target) {
  Unchecked unchecked;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  if (loc.is_root || !S_ISDIR(loc.st.st_mode)) return err::not_a_directory;
  if (!share_check(key_of(loc.st), rights::file_write_data | rights::synchronize, file_share::all))
    return err::sharing_violation;
  Fd d(::openat(loc.dir.get(), loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok() || !dir_empty(d.get())) return err::dir_not_empty;
  return set_reparse(loc,
                     Reparse{ReparseKind::junction, reparse_tag::mount_point, std::string(target), false});
}

WinError SimFiles::hard_link(std::string_view path, std::string_view existing) {
  Unchecked unchecked;
  Loc src, dst;
  if (WinError e = locate(existing, false, src)) return e;
  if (!src.exists) return err::file_not_found;
  if (S_ISDIR(src.st.st_mode)) return err::access_denied;
  if (WinError e = locate(path, false, dst)) return e;
  if (dst.exists) return err::already_exists;
  if (::linkat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), 0) != 0)
    return errno_to_win(errno);
  return err::success;
}

WinError SimFiles::update_meta(std::string_view path, const std::function<void(Meta&)>& fn) {
  Unchecked unchecked;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  Fd e = loc.is_root ? Fd(::dup(loc.dir.get())) : open_entry(loc.dir.get(), loc.name, false);
  if (!e.ok()) return errno_to_win(errno);
  Meta m = read_meta(e.get());
  if (!m.sd) m.sd = std::make_shared<const SecurityDescriptor>(descriptor_of(loc));
  fn(m);
  return write_meta(e.get(), m) ? err::success : err::access_denied;
}

WinError SimFiles::force_sharing(std::string_view path, int count) {
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  std::lock_guard lock(inject_mu_);
  forced_[key_of(loc.st)] = count;
  return err::success;
}

// Stock files of the machine (system libraries loaded by their absolute
// path, and text files of the system such as the hosts file). Each is placed once per root, also on a root
// seeded before it was part of the profile; a test deletes one to model it missing.
void SimFiles::seed_stock_files(const nlohmann::json& sec) {
  // A machine variant adds its files under "extra_files"; the GPU driver's
  // files ("driver_files") are a list of their own, which a machine with
  // another vendor's driver empties.
  nlohmann::json files = sec.value("files", nlohmann::json::array());
  for (const char* more : {"driver_files", "extra_files", "font_files"})
    for (const auto& f : sec.value(more, nlohmann::json::array())) files.push_back(f);
  if (files.empty()) return;
  std::vector<const nlohmann::json*> todo;
  ctx_->state("files").update([&](nlohmann::json& doc) {
    nlohmann::json& placed = doc["stock_files"];
    if (!placed.is_array()) placed = nlohmann::json::array();
    for (const auto& f : files) {
      const std::string path = f.value("path", "");
      if (path.empty() || std::find(placed.begin(), placed.end(), path) != placed.end()) continue;
      placed.push_back(path);
      todo.push_back(&f);
    }
    return !todo.empty();
  });
  for (const nlohmann::json* f : todo) {
    const std::string path = f->value("path", "");
    const std::string host = sim::host_path(*ctx_, path);
    const auto slash = host.rfind('/');
    if (host.empty() || slash == std::string::npos || !make_host_dirs(host.substr(0, slash))) continue;
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // A font of the Fonts folder is a copy of a host font file of the same
    // metrics ("host_font", a name in the sim's font folder).
    if (f->contains("host_font")) {
      std::ifstream in(std::string(TAVRIN_SIM_FONT_DIR) + "/" + f->value("host_font", ""), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ssize_t written = ::write(fd, bytes.data(), bytes.size());
      (void)written;
      ::close(fd);
      continue;
    }
    // A text file of the system (the hosts file) holds its "text" as UTF-8.
    if (f->contains("text")) {
      const std::string text = f->value("text", "");
      ssize_t written = ::write(fd, text.data(), text.size());
      (void)written;
      ::close(fd);
      continue;
    }
    // The start of a module, and the version resource the profile gives it;
    // the content is never run.
    const std::vector<std::uint8_t> image = version_block::image(version_resource(*f));
    ssize_t written = ::write(fd, image.data(), image.size());
    (void)written;
    ::close(fd);
  }
}

// The files programs keep for the profile's user (games' settings files),
// with their content, in folders made on the way as those programs make
// them, and the links a variant plants among them. "{profile}" in a path
// stands for the user's profile folder. A file's "text" is written as UTF-8,
// with a byte-order mark for "utf-8-bom", or as UTF-16 LE with its mark for
// "utf-16le-bom"; a "base64" one holds those bytes. A link is a "junction" to
// a folder, a "hard_link" to a file or a "symlink" to either ("directory").
void SimFiles::seed_user_files(const nlohmann::json& sec) {
  const SimAccount user = process_identity(*ctx_, SimSession{"linked", false}).account;
  auto expand = [&](std::string p) {
    const std::string mark = "{profile}";
    if (auto at = p.find(mark); at != std::string::npos) p.replace(at, mark.size(), user.profile);
    return p;
  };
  auto make_folders = [&](const std::string& folder) {
    std::string at = winpath::root(folder);
    for (const std::string& c : winpath::components(folder)) {
      at = winpath::join(at, c);
      (void)create_directory(at, nullptr);  // an existing folder stays as it is
    }
  };
  for (const auto& f : sec.value("user_files", nlohmann::json::array())) {
    const std::string path = expand(f.value("path", ""));
    const std::string text = f.value("text", "");
    const std::string encoding = f.value("encoding", "utf-8");
    std::string bytes;
    if (encoding == "utf-16le-bom") {
      const std::vector<std::uint8_t> units = utf16::to_le_bytes(text, false);
      bytes = "\xFF\xFE" + std::string(units.begin(), units.end());
    } else {
      bytes = (encoding == "utf-8-bom" ? "\xEF\xBB\xBF" : "") + text;
    }
    // Binary content (a picture, say) comes as base64.
    if (f.contains("base64")) bytes = base64_decode(f.value("base64", "")).value_or(std::string());
    if (path.empty()) continue;
    make_folders(winpath::parent(path));
    SecurityAttributes sa{SecurityDescriptor{}, false};
    sa.descriptor->owner = user.sid;  // the user's own file; its access list is inherited
    auto h = create_file(path, file_access::generic_write, file_share::none, &sa, disposition::create_always,
                         file_attr::normal, nullptr);
    if (!h.ok()) continue;
    (void)write_file(h.value, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  for (const auto& l : sec.value("user_links", nlohmann::json::array())) {
    const std::string path = expand(l.value("path", ""));
    if (path.empty()) continue;
    make_folders(winpath::parent(path));
    if (l.contains("junction"))
      (void)plant(path, true,
                  Reparse{ReparseKind::junction, reparse_tag::mount_point,
                          expand(l["junction"].get<std::string>()), false});
    else if (l.contains("hard_link"))
      (void)hard_link(path, expand(l["hard_link"].get<std::string>()));
    else if (l.contains("symlink"))
      (void)plant(path, l.value("directory", false),
                  Reparse{ReparseKind::symlink, reparse_tag::symlink, expand(l["symlink"].get<std::string>()),
                          false});
  }
}

// Creates the drives and the stock folders of the machine profile the first
// time the root is used, with their stock descriptors.
void SimFiles::seed() {
  Unchecked unchecked;
  const nlohmann::json& sec = ctx_->section("files");
  bool fresh = false;
  ctx_->state("files").update([&](nlohmann::json& doc) {
    if (doc.value("seeded", false)) return false;
    doc["seeded"] = true;
    fresh = true;
    return true;
  });
  std::vector<std::string> drives = sec.value("drives", std::vector<std::string>{"C"});
  const nlohmann::json system_drives = ctx_->section("system").value("drives", nlohmann::json::object());
  for (const auto& [letter, type] : system_drives.items())
    if (type == "fixed" && std::find(drives.begin(), drives.end(), letter) == drives.end())
      drives.push_back(letter);
  for (const std::string& d : drives) {
    if (d.empty()) continue;
    std::string host = drive_host_root(*ctx_, d[0]);
    ::mkdir(host.c_str(), 0755);
  }
  if (!fresh) {
    seed_stock_files(sec);
    return;
  }
  for (const std::string& d : drives) {
    if (d.empty()) continue;
    std::string win = d.substr(0, 1) + ":\\";
    Loc loc;
    if (locate(win, false, loc) == err::success) {
      std::string sddl = sec.value("drive_root_sddl", std::string(kDefaultRootSddl));
      auto sd = sddl_to_security_descriptor(sddl);
      if (sd.ok()) store_descriptor(loc, sd.value);
    }
  }
  // A machine variant adds its folders under "extra_folders", and names the
  // stock folders its machine lacks (a Windows without WOW64 has no SysWOW64)
  // under "without_folders": those, and the folders below them, are not made.
  nlohmann::json folders = sec.value("folders", nlohmann::json::array());
  for (const auto& f : sec.value("extra_folders", nlohmann::json::array())) folders.push_back(f);
  const nlohmann::json lacking = sec.value("without_folders", nlohmann::json::array());
  auto lacked = [&](const std::string& path) {
    for (const auto& l : lacking) {
      if (l.is_string() && winpath::is_within(path, l.get<std::string>())) return true;
    }
    return false;
  };
  for (const auto& f : folders) {
    std::string path = f.value("path", "");
    if (lacked(path)) continue;
    std::optional<SecurityDescriptor> sd;
    if (f.contains("sddl")) {
      auto r = sddl_to_security_descriptor(f["sddl"].get<std::string>());
      if (r.ok()) sd = r.value;
    } else if (f.contains("owner")) {
      sd = SecurityDescriptor{};  // owner only: the access list is inherited
      sd->owner = f["owner"].get<std::string>();
    }
    Loc loc;
    if (locate(path, false, loc) != err::success) continue;
    if (!loc.exists) {
      SecurityAttributes sa{sd, false};
      create_directory(path, &sa);
    } else if (sd) {
      // An owner alone keeps the access list the folder inherits, as a
      // folder made there would get it; never an absent list, which would
      // grant everyone everything.
      if (!sd->dacl_present)
        sd = new_descriptor(sd, parent_descriptor(loc), S_ISDIR(loc.st.st_mode), sd->owner);
      store_descriptor(loc, *sd);
    }
  }
  seed_stock_files(sec);
  // Each account's profile folder belongs to the account.
  for (const char* c : {"linked", "separate-admin", "uac-off"}) {
    for (bool elevated : {true, false}) {
      SimAccount acc = process_identity(*ctx_, SimSession{c, elevated}).account;
      if (acc.service || acc.profile.empty() || acc.sid.empty()) continue;
      SecurityDescriptor sd;
      sd.owner = sd.group = acc.sid;
      sd.dacl_present = true;
      sd.control = sd_control::dacl_protected;
      for (const char* who : {sid::local_system, sid::builtin_administrators})
        sd.dacl.push_back(Ace{ace_type::access_allowed, 0x3, rights::file_all_access, who, "", ""});
      sd.dacl.push_back(Ace{ace_type::access_allowed, 0x3, rights::file_all_access, acc.sid, "", ""});
      Loc loc;
      if (locate(acc.profile, false, loc) != err::success) continue;
      if (!loc.exists) {
        SecurityAttributes sa{sd, false};
        create_directory(acc.profile, &sa);
      } else {
        store_descriptor(loc, sd);
      }
    }
  }
  seed_user_files(sec);
}

}  // namespace simfs

// ---------------------------------------------------------------------------
// Test control

namespace files_control {

namespace {
simfs::SimFiles& sim_files() {
  auto* f = dynamic_cast<simfs::SimFiles*>(&platform::files());
  if (!f) {
    std::fprintf(stderr, "files_control: the installed platform is not the sim\n");
    std::abort();
  }
  return *f;
}
}  // namespace

WinError plant_symlink(std::string_view path, std::string_view target, bool directory, bool relative) {
  return sim_files().plant(
      path, directory,
      simfs::Reparse{simfs::ReparseKind::symlink, reparse_tag::symlink, std::string(target), relative});
}

WinError plant_junction(std::string_view path, std::string_view target) {
  return sim_files().plant(
      path, true,
      simfs::Reparse{simfs::ReparseKind::junction, reparse_tag::mount_point, std::string(target), false});
}

WinError plant_mount_point(std::string_view path, std::string_view root) {
  return sim_files().plant(
      path, true,
      simfs::Reparse{simfs::ReparseKind::mount_point, reparse_tag::mount_point, std::string(root), false});
}

WinError plant_reparse_point(std::string_view path, std::uint32_t tag, bool directory) {
  return sim_files().plant(path, directory, simfs::Reparse{simfs::ReparseKind::other, tag, "", false});
}

WinError make_junction_in_place(std::string_view path, std::string_view target) {
  return sim_files().junction_in_place(path, target);
}

WinError plant_hard_link(std::string_view path, std::string_view existing) {
  return sim_files().hard_link(path, existing);
}

WinError set_descriptor(std::string_view path, const SecurityDescriptor& sd) {
  return sim_files().update_meta(
      path, [&](simfs::Meta& m) { m.sd = std::make_shared<const SecurityDescriptor>(sd); });
}

WinError set_owner(std::string_view path, std::string_view owner_sid) {
  return sim_files().update_meta(path, [&](simfs::Meta& m) {
    SecurityDescriptor sd = m.sd ? *m.sd : SecurityDescriptor{};
    sd.owner = std::string(owner_sid);
    m.sd = std::make_shared<const SecurityDescriptor>(std::move(sd));
  });
}

void set_creator_owner(std::string_view sid) { sim_files().set_creator_owner(sid); }

void fail_flushes(int count, WinError code) { sim_files().fail_flushes(count, code); }

WinError inject_sharing_violation(std::string_view path, int count) {
  return sim_files().force_sharing(path, count);
}

WinError set_access_denied(std::string_view path, bool denied) {
  return sim_files().update_meta(path, [&](simfs::Meta& m) { m.deny = denied; });
}

WinError set_descriptor_unreadable(std::string_view path, bool unreadable) {
  return sim_files().update_meta(path, [&](simfs::Meta& m) { m.sd_unreadable = unreadable; });
}

std::string host_path(std::string_view path) { return sim::host_path(sim_files().ctx(), std::string(path)); }

WinError plant_executable(std::string_view path, const std::optional<std::string>& version) {
  std::optional<version_block::VersionResource> r;
  if (version) {
    r = version_resource(nlohmann::json{{"version", *version}});
    if (!r) return err::invalid_parameter;
  }
  const std::vector<std::uint8_t> image = version_block::image(r);
  auto h = sim_files().create_file(path, file_access::generic_write, file_share::none, nullptr,
                                   disposition::create_always, file_attr::normal, nullptr);
  if (!h.ok()) return h.error;
  auto n = sim_files().write_file(h.value, image.data(), static_cast<std::uint32_t>(image.size()));
  return n.ok() ? err::success : n.error;
}

}  // namespace files_control

}  // namespace tavrin::platform::sim

/*
 * Replaces files in one step, without writing through links. A write takes the commit lock, opens
 * each folder from the root down relative to its already checked parent, and creates a randomly
 * named temporary file in the last one. The content goes into that file, which is then renamed
 * over the target through its own handle; a failure before that marks it for deletion and leaves
 * the target as it was. The same chain of held folders also serves directory creation and readers
 * that need a folder to stay in place. Folder creation, temporary files, replacement and disposal
 * are announced to an optional audit hook.
 */
#include "core/safe_write.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

LinkedFolder::LinkedFolder(std::string level)
    : OsError(0, level, safe_write::linked_folder_message(level), true) {}

LinkedFolder::LinkedFolder(std::string level, std::string message)
    : OsError(0, std::move(level), std::move(message), true) {}

void clear_readonly(const std::string& path) noexcept {
  try {
    if (!platform::installed() || !platform::current().files) return;
    auto& files = platform::files();
    const auto attrs = files.get_file_attributes(path);
    if (!attrs.ok() || !(attrs.value.attributes & platform::file_attr::readonly)) return;
    if (attrs.value.attributes & platform::file_attr::directory) return;
    // Readonly plus archive (0x21) becomes 0x20. Readonly alone leaves 0, and Windows expresses a
    // file without other attributes as normal.
    std::uint32_t cleared = attrs.value.attributes & ~platform::file_attr::readonly;
    if (cleared == 0) cleared = platform::file_attr::normal;
    (void)files.set_file_attributes(path, cleared);  // best effort: the write that follows reports a refusal
  } catch (...) {
  }
}

namespace safe_write {

namespace {

// Access, sharing and options of the handles a hold opens.
constexpr std::uint32_t kFolderAccess = pf::file_access::folder_hold;  // 0x100081
// Neither set shares deletion, so a held folder cannot be renamed or removed. The writer's set
// also keeps out handles that ask for write access to the folder itself; the reader's set admits
// them.
constexpr std::uint32_t kWriterShare = pf::file_share::read;
constexpr std::uint32_t kReaderShare = pf::file_share::read | pf::file_share::write;
// DELETE is needed because both the final rename and the disposal go through this handle, and
// SYNCHRONIZE because the file is opened for synchronous I/O.
constexpr std::uint32_t kTempAccess = 0x130116;  // FILE_GENERIC_WRITE | DELETE | SYNCHRONIZE
constexpr std::uint32_t kTempOptions =
    pf::nt_option::non_directory_file | pf::nt_option::synchronous_io_nonalert;
constexpr int kTempAttempts = 8;
constexpr std::size_t kStreamBuffer = 64 * 1024;

std::mutex g_hook_mutex;
AuditHook g_hook;

// A held chain of folder handles, the root first; closed last opened first.
struct Chain {
  std::vector<pf::FileHandle> handles;
  Chain() = default;
  Chain(Chain&&) noexcept = default;
  // A defaulted move assignment would drop the old handles without going through close() and its
  // order.
  Chain& operator=(Chain&&) = delete;
  ~Chain() { close(); }
  void close() noexcept {
    while (!handles.empty()) {
      handles.back().close();
      handles.pop_back();
    }
  }
};

// Tries once, then once more after each delay in RETRIES: a list of 3 delays means up to 4 opens.
// Only a sharing violation is retried.
pf::FileHandle open_root(const std::string& root, std::uint32_t share) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto r = pf::files().create_file(root, kFolderAccess, share, nullptr, pf::disposition::open_existing,
                                     pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
    if (r.ok() && r.value.valid()) return std::move(r.value);
    pf::WinError code = r.ok() ? pf::err::invalid_handle : r.error;
    if (code != file_commit::ERROR_SHARING_VIOLATION || attempt >= file_commit::RETRIES.size())
      throw OsError(code, root);
    file_commit::wait(file_commit::RETRIES[attempt]);
  }
}

// NtCreateFile relative to `parent`; a sharing violation is retried on the delay list.
pf::Result<pf::FileHandle> nt_create(const pf::FileHandle& parent, std::string_view name,
                                     std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                                     std::uint32_t options, std::uint32_t attributes) {
  // The last result is returned, not thrown, because callers must tell a missing or already
  // existing name from a real failure.
  for (std::size_t attempt = 0;; ++attempt) {
    auto r = pf::files().nt_create_file(parent, name, access, attributes, share, disposition, options);
    if (r.ok() || r.error != file_commit::ERROR_SHARING_VIOLATION || attempt >= file_commit::RETRIES.size())
      return r;
    file_commit::wait(file_commit::RETRIES[attempt]);
  }
}

void check_real_folder(const pf::FileHandle& h, const std::string& path) {
  // The attributes are asked of the open handle, so the answer is about the object being held and
  // not about whatever the path names by now.
  auto info = pf::files().get_file_information(h);
  if (!info.ok()) throw OsError(info.error, path);
  const std::uint32_t a = info.value.attributes;
  if (!(a & pf::file_attr::directory) || (a & pf::file_attr::reparse_point)) throw LinkedFolder(path);
}

pf::FileHandle open_level(const pf::FileHandle& parent, std::string_view name, const std::string& path,
                          std::uint32_t share, bool create) {
  auto r =
      nt_create(parent, name, kFolderAccess, share, pf::nt_disposition::open, pf::nt_option::folder_open, 0);
  if (r.ok()) return std::move(r.value);
  const bool missing = pf::err::not_found(r.error);
  if (!missing || !create) throw OsError(r.error, path);
  // Announced before the folder is made, so a hook that throws prevents it. Getting here takes
  // both a missing folder and `create`; other errors have already been thrown.
  announce(audit_event::mkdir, {path});
  r = nt_create(parent, name, kFolderAccess, share, pf::nt_disposition::create,
                pf::nt_option::folder_open | pf::nt_option::directory_file, pf::file_attr::directory);
  if (r.ok()) return std::move(r.value);
  if (r.error == pf::err::already_exists || r.error == pf::err::file_exists) {
    // Someone else made it in between: open what is there and test it like any level.
    r = nt_create(parent, name, kFolderAccess, share, pf::nt_disposition::open, pf::nt_option::folder_open,
                  0);
    if (r.ok()) return std::move(r.value);
  }
  throw OsError(r.error, path);
}

Chain hold_chain(std::string_view directory, bool create, std::uint32_t share) {
  std::vector<std::string> levels = levels_of(directory);
  Chain chain;
  chain.handles.push_back(open_root(levels.front(), share));
  check_real_folder(chain.handles.back(), levels.front());
  // A level is opened by its single name relative to the handle before it, and checked before
  // anything is opened below it, so a link is refused before it can lead further. If a level
  // throws, the Chain destructor closes those already held.
  for (std::size_t i = 1; i < levels.size(); ++i) {
    pf::FileHandle h = open_level(chain.handles.back(), wp::filename(levels[i]), levels[i], share, create);
    check_real_folder(h, levels[i]);
    chain.handles.push_back(std::move(h));
  }
  return chain;
}

// The temporary file's handle, written through in chunks.
class HandleStream : public Stream {
 public:
  // Keeps a reference, so the handle must outlive the stream. Nothing is flushed on destruction:
  // the owner must call flush() after the last write or the buffered tail is lost.
  HandleStream(const pf::FileHandle& h, std::string path, bool text)
      : h_(h), path_(std::move(path)), text_(text) {}

  void write(std::string_view data) override {
    // The buffer must be empty for this shortcut, or the block would overtake bytes written
    // earlier.
    if (!text_ && buf_.empty() && data.size() >= kStreamBuffer) {
      // A large block goes out as it stands, without a copy into the buffer.
      write_all(data);
      return;
    }
    if (!text_) {
      buf_.append(data);
    } else {
      // Runs between line ends are copied whole: a byte at a time cost a
      // tenth of a large document's save.
      while (!data.empty()) {
        // "a\nb" goes out as "a\r\nb". An existing '\r' is not looked at, so "\r\n" would become
        // "\r\r\n"; callers in text mode hand in bare '\n'.
        const std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          buf_.append(data);
          break;
        }
        buf_.append(data.data(), nl);
        buf_.append("\r\n", 2);
        data.remove_prefix(nl + 1);
      }
    }
    if (buf_.size() >= kStreamBuffer) flush();
  }

  void flush() {
    write_all(buf_);
    buf_.clear();
  }

 private:
  void write_all(std::string_view data) {
    std::size_t done = 0;
    // Advances by what was really written, so a partial write continues where it stopped: 2.5 MiB
    // goes out as 1, 1 and 0.5 MiB when each write is complete. A write of zero bytes is an error,
    // since the loop would otherwise not end.
    while (done < data.size()) {
      const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 1u << 20));
      auto n = pf::files().write_file(h_, data.data() + done, chunk);
      if (!n.ok()) throw OsError(n.error, path_);
      if (n.value == 0) throw OsError(pf::err::invalid_function, path_, "The write wrote nothing.");
      done += n.value;
    }
  }

  const pf::FileHandle& h_;
  std::string path_;
  bool text_;
  std::string buf_;
};

struct TempFile {
  pf::FileHandle handle;
  std::string path;
};

TempFile create_temp(const pf::FileHandle& folder, const std::string& folder_path, const std::string& name) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::uint8_t bytes[8];
    pf::WinError rc = pf::random().gen_random(bytes, sizeof bytes);
    if (rc != pf::err::success) throw OsError(rc, wp::join(folder_path, name));
    static constexpr char digits[] = "0123456789abcdef";
    // Eight random bytes give 16 hex digits, high half first: for a.json and bytes starting 1f 03
    // the name starts a.json.1f03 and ends in .tmp.
    std::string tmp_name = name + ".";
    for (std::uint8_t b : bytes) {
      tmp_name += digits[b >> 4];
      tmp_name += digits[b & 15];
    }
    tmp_name += ".tmp";
    std::string tmp_path = wp::join(folder_path, tmp_name);
    announce(audit_event::create, {tmp_path});
    // The create disposition fails on an existing name, so a file somebody else put there is not
    // opened. Sharing reads alone keeps others from writing, renaming or deleting it while it is
    // open.
    auto r = nt_create(folder, tmp_name, kTempAccess, pf::file_share::read, pf::nt_disposition::create,
                       kTempOptions, pf::file_attr::normal);
    if (r.ok()) return TempFile{std::move(r.value), std::move(tmp_path)};
    // Only a name collision uses up another attempt with fresh random bytes; other errors end the
    // loop at once.
    if (r.error == pf::err::already_exists || r.error == pf::err::file_exists) continue;
    throw OsError(r.error, tmp_path);
  }
  throw OsError(pf::err::already_exists, wp::join(folder_path, name), "no free temp name");
}

// Marks the temporary file for deletion through its handle; never fails.
void dispose(const TempFile& tmp) noexcept {
  try {
    announce(audit_event::remove, {tmp.path});
  } catch (...) {
    // A disposal is never stopped: a temporary file must not stay behind.
  }
  (void)pf::files().set_disposition_information(tmp.handle, true);
}

void commit(const TempFile& tmp, const std::string& name, const std::string& target) {
  for (std::size_t attempt = 0;; ++attempt) {
    // A bare name without a root folder renames within the file's present folder, so no path is
    // looked up again. The `true` allows replacing an existing target.
    pf::WinError code = pf::files().set_rename_information(tmp.handle, true, nullptr, name);
    if (code == pf::err::success) return;
    if (!file_commit::retryable(code) || attempt >= file_commit::RETRIES.size()) throw OsError(code, target);
    file_commit::wait(file_commit::RETRIES[attempt]);
  }
}

bool is_utf8(std::string_view encoding) {
  // No encoding counts as UTF-8. Case, '-' and '_' are ignored, so "UTF-8" and "utf_8" pass while
  // "utf-16" does not.
  if (encoding.empty()) return true;
  std::string e;
  for (char c : encoding)
    if (c != '-' && c != '_') e += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return e == "utf8";
}

}  // namespace

std::string linked_folder_message(std::string_view level) {
  return std::string(level) +
         " is a link or junction (or not a real folder), for example a folder moved to another drive. Tavrin "
         "runs as administrator and never writes through a link, because anyone could have made it point at "
         "another file; the write was refused and nothing was changed. What you can do: move that folder "
         "back "
         "to its usual place (or remove the link) and try again, or email " +
         std::string(SUPPORT_EMAIL) + " for help.";
}

void announce(std::string_view event, const std::vector<std::string>& paths) {
  AuditHook hook;
  {
    // The hook is copied under the mutex and called after it is released, so a hook may itself
    // call set_audit_hook without a deadlock.
    std::lock_guard<std::mutex> g(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(event, paths);
}

AuditHook set_audit_hook(AuditHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mutex);
  // After the swap the parameter holds the previous hook, which lets the caller put it back later.
  std::swap(g_hook, hook);
  return hook;
}

std::string absolute_path(std::string_view path) {
  std::string p = wp::strip_long_prefix(path);
  if (!wp::is_absolute(p))
    throw std::invalid_argument("the path is not absolute: '" + std::string(path) + "'");
  // A drive path in normal form with no "." or ".." among its components is
  // its own absolute form.
  if (wp::is_drive_absolute(p)) {
    bool dots = false;
    // Index 2 is the backslash after the drive colon, and each round looks at the name behind one
    // backslash. For C:\a\..\b the names are a, .. and b, and the second one stops the loop.
    for (std::size_t at = 2; at != std::string::npos && !dots; at = p.find('\\', at + 1)) {
      const std::size_t end = std::min(p.find('\\', at + 1), p.size());
      const std::string_view c = std::string_view(p).substr(at + 1, end - at - 1);
      dots = c == "." || c == "..";
    }
    if (!dots) return p;
  }
  std::string root = wp::root(p);
  if (root.empty())
    throw std::invalid_argument("the path has no drive or share: '" + std::string(path) + "'");
  std::vector<std::string> parts;
  for (const std::string& c : wp::components(p)) {
    if (c.empty() || c == ".") continue;
    // A ".." at the root has nothing to remove and is dropped: C:\..\x becomes C:\x, and C:\a\..\b
    // becomes C:\b.
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  // The root ends with its separator, and no component holds one.
  std::string out = root;
  for (const std::string& c : parts) {
    if (out.back() != '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> levels_of(std::string_view directory) {
  std::string p = absolute_path(directory);
  // C:\A\B gives C:\, C:\A and C:\A\B; the list is never empty, so hold_chain may take its front
  // as the root.
  std::vector<std::string> levels{wp::root(p)};
  for (const std::string& c : wp::components(p)) levels.push_back(wp::join(levels.back(), c));
  return levels;
}

void atomic(std::string_view path, const std::function<void(Stream&)>& body, std::string_view mode,
            std::string_view encoding, bool create_dirs, Fsync fsync) {
  if (mode != "w" && mode != "wb")
    throw std::invalid_argument("mode must be \"w\" or \"wb\", not \"" + std::string(mode) + "\"");
  if (!is_utf8(encoding))
    throw std::invalid_argument("encoding must be \"utf-8\", not \"" + std::string(encoding) + "\"");
  const std::string target = absolute_path(path);
  const std::string folder = wp::parent(target);
  const std::string name = wp::filename(target);
  if (folder.empty() || name.empty()) throw std::invalid_argument("the path names no file: '" + target + "'");

  // Taken before any folder is opened and held while `body` runs, so a slow body delays other
  // writers.
  std::lock_guard<file_commit::CommitLock> lock(file_commit::LOCK);
  Chain chain = hold_chain(folder, create_dirs, kWriterShare);
  TempFile tmp = create_temp(chain.handles.back(), folder, name);
  try {
    HandleStream stream(tmp.handle, tmp.path, mode == "w");
    body(stream);
    stream.flush();
    // Runs after the stream's flush, so the data has already reached the handle. A failed flush to
    // disk stops the write only under strict; otherwise the replacement goes on.
    if (fsync != Fsync::off) {
      pf::WinError rc = pf::files().flush_file_buffers(tmp.handle);
      if (rc != pf::err::success && fsync == Fsync::strict) throw OsError(rc, tmp.path);
    }
    // The last point at which a hook can stop the write by throwing: the target is still
    // untouched.
    announce(audit_event::replace, {tmp.path, target});
    commit(tmp, name, target);
  } catch (...) {
    dispose(tmp);
    throw;
  }
  // The temporary handle closes first, then the chain, and the lock last.
  tmp.handle.close();
  chain.close();
}

void write_bytes(std::string_view path, std::string_view data, Fsync fsync, bool create_dirs) {
  atomic(
      path, [&](Stream& s) { s.write(data); }, "wb", {}, create_dirs, fsync);
}

void write_text(std::string_view path, std::string_view text, std::string_view encoding, bool create_dirs,
                Fsync fsync) {
  if (!is_utf8(encoding))
    throw std::invalid_argument("encoding must be \"utf-8\", not \"" + std::string(encoding) + "\"");
  // The bytes go out as given: line ends are not translated, unlike atomic() in mode "w", and the
  // encoding name is only checked.
  write_bytes(path, text, fsync, create_dirs);
}

void write_json(std::string_view path, const Json& value, bool create_dirs, Fsync fsync,
                const JsonWriteOptions& options) {
  // The whole text is built before any file is touched, so a value that cannot be written leaves
  // the target alone.
  JsonWriteResult text = dump_json(value, options);
  if (!text.ok) throw std::invalid_argument("the value cannot be written as JSON: " + text.reason);
  write_text(path, text.text, "utf-8", create_dirs, fsync);
}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  // Without this test, assigning an object to itself would close its own handles. The old chain is
  // closed first, deepest folder first.
  if (this != &other) {
    close();
    chain_ = std::move(other.chain_);
  }
  return *this;
}

void HeldDirectory::close() noexcept {
  while (!chain_.empty()) {
    chain_.back().close();
    chain_.pop_back();
  }
}

HeldDirectory held_directory(std::string_view directory) {
  // Missing folders are not created but reported as an OsError, and the commit lock is not taken,
  // so a long hold does not block writers on it.
  Chain chain = hold_chain(directory, false, kReaderShare);
  HeldDirectory held;
  held.chain_ = std::move(chain.handles);
  return held;
}

pf::FileHandle open_subfolder(const pf::FileHandle& parent, std::string_view name, std::string_view path) {
  const std::string p(path);
  // `name` alone decides what is opened; `path` serves only the error messages, so the caller must
  // keep the two in step.
  pf::FileHandle h = open_level(parent, name, p, kReaderShare, false);
  check_real_folder(h, p);
  return h;
}

bool still_real_folder(const pf::FileHandle& handle, std::string_view) noexcept {
  try {
    // A failed query counts as "no", so the caller cannot mistake an unreadable handle for a real
    // folder.
    auto info = pf::files().get_file_information(handle);
    if (!info.ok()) return false;
    const std::uint32_t a = info.value.attributes;
    return (a & pf::file_attr::directory) && !(a & pf::file_attr::reparse_point);
  } catch (...) {
    return false;
  }
}

void release(pf::FileHandle& handle) noexcept { handle.close(); }

void make_directory(std::string_view directory) {
  std::lock_guard<file_commit::CommitLock> lock(file_commit::LOCK);
  // Building the chain is the whole work: missing levels are created, existing ones just checked.
  // The handles close before the lock is released.
  Chain chain = hold_chain(directory, true, kWriterShare);
}

}  // namespace safe_write
}  // namespace tavrin::core

// Files on Windows: a pass-through to the kernel32 file calls, NtCreateFile
// relative to a held folder, and the security calls of advapi32.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tavrin/platform/files.h"
#include "tavrin/platform/winpath.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Carries out file, folder, volume and security requests with Win32 calls, plus NtCreateFile for
// opening a name below a held folder. An opened handle is wrapped in a Win32File, which closes it
// on destruction, and the methods that take a FileHandle get the raw value back through as_file.
// Paths are widened at each call, times and sizes are joined from 32-bit halves, and security
// descriptors are converted on the way in and out. Failures are returned as Win32 error codes,
// with NT statuses translated first.
class Win32File final : public FileObject {
 public:
  explicit Win32File(HANDLE h) : h_(h) {}
  ~Win32File() override { CloseHandle(h_); }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Gives a borrowed handle: the Win32File still owns it, so the caller must not close it. A
// FileHandle that holds no Win32File gives INVALID_HANDLE_VALUE instead.
HANDLE as_file(const FileHandle& h) {
  const auto* f = dynamic_cast<const Win32File*>(h.object());
  return f ? f->get() : INVALID_HANDLE_VALUE;
}

// Joins the halves of a FILETIME, which counts 100-nanosecond steps. High 1 and low 5 give
// 4294967301. The cast must come before the shift, because shifting a 32-bit value by 32 is
// undefined.
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The inverse of ticks: 4294967301 splits back into low 5 and high 1.
FILETIME filetime(std::uint64_t t) {
  return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

std::uint64_t join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// The parts of a descriptor that apply when a file or folder is created. The system access list is
// not among them.
constexpr std::uint32_t kDescriptorParts = security_info::owner | security_info::group | security_info::dacl;

// SECURITY_ATTRIBUTES for an optional descriptor and inheritance.
class Attributes {
 public:
  // With no security given, get returns null and Windows applies its defaults. With one given but
  // no descriptor in it, only the inheritance flag is passed on. sa_ points at the native
  // descriptor held here, so this object must live until the create call has returned.
  explicit Attributes(const SecurityAttributes* security) {
    if (!security) return;
    used_ = true;
    sa_.nLength = sizeof(sa_);
    sa_.bInheritHandle = security->inherit_handle ? TRUE : FALSE;
    if (security->descriptor) {
      native_.emplace(*security->descriptor, kDescriptorParts);
      sa_.lpSecurityDescriptor = native_->get();
    }
  }
  // Callers check this before they use get, so that a descriptor that failed to convert is never
  // handed to a create call.
  WinError error() const { return native_ ? native_->error() : err::success; }
  SECURITY_ATTRIBUTES* get() { return used_ ? &sa_ : nullptr; }

 private:
  bool used_ = false;
  std::optional<NativeDescriptor> native_;
  SECURITY_ATTRIBUTES sa_{};
};

template <class Fn>
Fn ntdll_export(const char* name) {
  // ntdll is mapped into every Windows process, so looking it up is enough; this call adds no
  // reference, and there is none to release.
  HMODULE m = GetModuleHandleW(L"ntdll.dll");
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

std::string utf16_at(const std::uint8_t* base, size_t size, size_t offset, size_t bytes) {
  // Names that run past the data or have an odd byte count come back empty instead of failing the
  // whole query. The copy below also avoids reading wide characters from an address that may not
  // be aligned for them.
  if (offset + bytes > size || bytes % 2) return {};
  std::wstring w(bytes / 2, L'\0');
  std::memcpy(w.data(), base + offset, bytes);
  return narrow(w);
}

// "\??\C:\x" for a drive-absolute or UNC path, the form the NT rename call takes.
std::wstring nt_path(std::string_view path) {
  std::string p(path);
  if (p.rfind("\\\\?\\", 0) == 0) return wide("\\??\\" + p.substr(4));
  if (p.rfind("\\\\", 0) == 0) return wide("\\??\\UNC\\" + p.substr(2));
  return wide("\\??\\" + p);
}

class Win32Files final : public Files {
 public:
  Result<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                 const SecurityAttributes* security, std::uint32_t disposition,
                                 std::uint32_t flags_and_attributes, bool* existed) override {
    Attributes sa(security);
    if (sa.error()) return Result<FileHandle>::failure(sa.error());
    // On success CreateFileW uses the last error to tell whether a file was already there, so an
    // old code must not be mistaken for that answer.
    SetLastError(0);
    HANDLE h = CreateFileW(wide(std::string(path)).c_str(), access, share, sa.get(), disposition,
                           flags_and_attributes, nullptr);
    DWORD e = GetLastError();
    if (h == INVALID_HANDLE_VALUE) return Result<FileHandle>::failure(e);
    // Windows reports this only for CREATE_ALWAYS and OPEN_ALWAYS. An OPEN_EXISTING call that
    // succeeds leaves it false, although the file was there.
    if (existed) *existed = e == ERROR_ALREADY_EXISTS;
    return Result<FileHandle>::success(FileHandle(std::make_unique<Win32File>(h)));
  }

  Result<FileHandle> nt_create_file(const FileHandle& parent, std::string_view name, std::uint32_t access,
                                    std::uint32_t file_attributes, std::uint32_t share,
                                    std::uint32_t create_disposition, std::uint32_t create_options) override {
    using R = Result<FileHandle>;
    // One component: NT would walk a relative path below the folder, which is
    // exactly what a caller holding the folder means to avoid.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string_view::npos)
      return R::failure(err::invalid_name);
    HANDLE root = as_file(parent);
    if (root == INVALID_HANDLE_VALUE) return R::failure(err::invalid_handle);
    using Fn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    // Looked up once, on the first call to get this far; a failed lookup is remembered too, and
    // later calls fail the same way.
    static Fn fn = ntdll_export<Fn>("NtCreateFile");
    if (!fn) return R::failure(err::invalid_function);
    std::wstring w = wide(std::string(name));
    // Both lengths are in bytes without a terminator, so "ab" gives 4. The structure points into
    // w, which must stay alive and unchanged until the call returns.
    UNICODE_STRING us{static_cast<USHORT>(w.size() * 2), static_cast<USHORT>(w.size() * 2), w.data()};
    OBJECT_ATTRIBUTES oa{};
    oa.Length = sizeof(oa);
    // The name is resolved below the open folder itself and not through its path, so renaming or
    // replacing that path in the meantime does not redirect the call.
    oa.RootDirectory = root;
    oa.ObjectName = &us;
    oa.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // The options go through untouched. A caller that means to use read_file or write_file on the
    // result must ask for synchronous I/O here, because those two pass no OVERLAPPED.
    NTSTATUS st = fn(&h, access, &oa, &io, nullptr, file_attributes, share, create_disposition,
                     create_options, nullptr, 0);
    // Negative statuses are the warnings and errors; success and informational codes are zero or
    // above. NtCreateFile reports through this value and not through GetLastError.
    if (st < 0) return R::failure(nt_to_win32(st));
    return R::success(FileHandle(std::make_unique<Win32File>(h)));
  }

  Result<FileInformation> get_file_information(const FileHandle& h) override {
    BY_HANDLE_FILE_INFORMATION i{};
    if (!GetFileInformationByHandle(as_file(h), &i)) return Result<FileInformation>::failure(GetLastError());
    FileInformation out;
    out.attributes = i.dwFileAttributes;
    out.creation_time = ticks(i.ftCreationTime);
    out.last_access_time = ticks(i.ftLastAccessTime);
    out.last_write_time = ticks(i.ftLastWriteTime);
    out.volume_serial = i.dwVolumeSerialNumber;
    out.size = join(i.nFileSizeHigh, i.nFileSizeLow);
    out.number_of_links = i.nNumberOfLinks;
    // The index identifies a file only together with the volume serial, since two volumes can use
    // the same number.
    out.file_index = join(i.nFileIndexHigh, i.nFileIndexLow);
    return Result<FileInformation>::success(out);
  }

  Result<FileBasicInfo> get_file_basic_info(const FileHandle& h) override {
    FILE_BASIC_INFO b{};
    // The leading :: picks the Windows enumerator; the plain name here means this project's result
    // type.
    if (!GetFileInformationByHandleEx(as_file(h), ::FileBasicInfo, &b, sizeof(b)))
      return Result<FileBasicInfo>::failure(GetLastError());
    platform::FileBasicInfo out;
    out.creation_time = static_cast<std::uint64_t>(b.CreationTime.QuadPart);
    out.last_access_time = static_cast<std::uint64_t>(b.LastAccessTime.QuadPart);
    out.last_write_time = static_cast<std::uint64_t>(b.LastWriteTime.QuadPart);
    out.change_time = static_cast<std::uint64_t>(b.ChangeTime.QuadPart);
    out.attributes = b.FileAttributes;
    return Result<platform::FileBasicInfo>::success(out);
  }

  Result<std::pair<std::uint32_t, std::uint32_t>> get_attribute_tag(const FileHandle& h) override {
    using R = Result<std::pair<std::uint32_t, std::uint32_t>>;
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (!GetFileInformationByHandleEx(as_file(h), FileAttributeTagInfo, &t, sizeof(t)))
      return R::failure(GetLastError());
    // The tag field has meaning only when the reparse attribute is set, so other files report 0.
    std::uint32_t tag = (t.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? t.ReparseTag : 0;
    return R::success({t.FileAttributes, tag});
  }

  Result<ReparseData> get_reparse_point(const FileHandle& h) override {
    using R = Result<ReparseData>;
    // This is the largest reparse record Windows allows, so one call is enough and no resize loop
    // is needed.
    std::vector<std::uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(as_file(h), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr))
      return R::failure(GetLastError());
    // The common header takes 8 bytes: 4 for the tag, 2 for the data length and 2 reserved.
    if (got < 8) return R::failure(err::invalid_data);
    // REPARSE_DATA_BUFFER: tag, data length, reserved, then the tag's own layout.
    ReparseData out;
    std::memcpy(&out.tag, buf.data(), 4);
    // Reads a 16-bit field, or gives 0 when the field lies beyond the bytes received, so a short
    // record leads to empty names and not to leftover buffer contents.
    auto u16 = [&](size_t at) {
      std::uint16_t v = 0;
      if (at + 2 <= got) std::memcpy(&v, buf.data() + at, 2);
      return v;
    };
    // Where the name characters begin. A symbolic link has a 4-byte flags field before them, so
    // they start at 20 and not at 16 as for a mount point. With other tags this stays 0, and only
    // the tag is returned.
    size_t names = 0;
    if (out.tag == reparse_tag::symlink) {
      std::uint32_t flags = 0;
      if (got >= 20) std::memcpy(&flags, buf.data() + 16, 4);
      out.relative = (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
      names = 20;
    } else if (out.tag == reparse_tag::mount_point) {
      names = 16;
    }
    if (names) {
      // Bytes 8 to 15 hold offset and length for the substitute name, then for the print name.
      // Offsets count from the start of the name area: in a symbolic link, offset 0 with length 8
      // means bytes 20 to 27, or four characters.
      out.substitute_name = utf16_at(buf.data(), got, names + u16(8), u16(10));
      out.print_name = utf16_at(buf.data(), got, names + u16(12), u16(14));
    }
    return R::success(std::move(out));
  }

  Result<std::string> get_final_path_name(const FileHandle& h, std::uint32_t flags) override {
    std::wstring buf(MAX_PATH + 1, L'\0');
    // The path can grow between two calls, because a folder above it may be renamed, so one resize
    // might not be enough. The number of tries is limited so that the loop ends in any case.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD n = GetFinalPathNameByHandleW(as_file(h), buf.data(), static_cast<DWORD>(buf.size()), flags);
      if (n == 0) return Result<std::string>::failure(GetLastError());
      // A result that fits is counted without its terminator, and one that doesn't is the size
      // needed with it. A path of 300 characters returns 301 against the first buffer of 261, and
      // the next try has room for 302.
      if (n < buf.size()) return Result<std::string>::success(narrow(buf.data(), n));
      buf.assign(n + 1, L'\0');
    }
    return Result<std::string>::failure(err::insufficient_buffer);
  }

  WinError flush_file_buffers(const FileHandle& h) override {
    return FlushFileBuffers(as_file(h)) ? err::success : GetLastError();
  }

  Result<std::uint32_t> read_file(const FileHandle& h, void* buffer, std::uint32_t size) override {
    DWORD got = 0;
    if (!ReadFile(as_file(h), buffer, size, &got, nullptr))
      return Result<std::uint32_t>::failure(GetLastError());
    // For a file on disk, success with 0 bytes means the end was reached.
    return Result<std::uint32_t>::success(got);
  }

  Result<std::uint32_t> write_file(const FileHandle& h, const void* data, std::uint32_t size) override {
    DWORD put = 0;
    if (!WriteFile(as_file(h), data, size, &put, nullptr))
      return Result<std::uint32_t>::failure(GetLastError());
    // The count is returned as it is; a caller that needs all its bytes written must compare it
    // with size.
    return Result<std::uint32_t>::success(put);
  }

  Result<std::uint64_t> set_file_pointer(const FileHandle& h, std::int64_t distance,
                                         std::uint32_t move_method) override {
    LARGE_INTEGER d, now;
    d.QuadPart = distance;
    // The distance is signed, and the result is the new position from the start of the file. A
    // distance of 0 with FILE_CURRENT just reads the position.
    if (!SetFilePointerEx(as_file(h), d, &now, move_method))
      return Result<std::uint64_t>::failure(GetLastError());
    return Result<std::uint64_t>::success(static_cast<std::uint64_t>(now.QuadPart));
  }

  WinError set_end_of_file(const FileHandle& h) override {
    // Cuts or extends the file at its current position, so set_file_pointer has to come first.
    return SetEndOfFile(as_file(h)) ? err::success : GetLastError();
  }

  WinError set_file_time(const FileHandle& h, const std::uint64_t* creation, const std::uint64_t* last_access,
                         const std::uint64_t* last_write) override {
    // A time the caller leaves out is passed as null, which keeps the file's existing value;
    // passing the zeroed local would not say the same thing.
    FILETIME c{}, a{}, w{};
    if (creation) c = filetime(*creation);
    if (last_access) a = filetime(*last_access);
    if (last_write) w = filetime(*last_write);
    return SetFileTime(as_file(h), creation ? &c : nullptr, last_access ? &a : nullptr,
                       last_write ? &w : nullptr)
               ? err::success
               : GetLastError();
  }

  WinError set_rename_information(const FileHandle& h, bool replace_if_exists, const FileHandle* root,
                                  std::string_view new_name) override {
    HANDLE root_handle = nullptr;
    if (root) {
      // Checked here so that a bad root stops the rename and never reaches the call as a folder
      // handle.
      root_handle = as_file(*root);
      if (root_handle == INVALID_HANDLE_VALUE) return err::invalid_handle;
    }
    bool full = winpath::is_drive_absolute(new_name) || new_name.rfind("\\\\", 0) == 0;
    // A full path goes in its NT form; a bare or root-relative name as it is.
    std::wstring name = !root && full ? nt_path(new_name) : wide(std::string(new_name));
    if (!root && !full && running_under_wine()) {
      // Wine resolves a bare name against the working folder, not the folder
      // the object sits in: name that folder for it.
      auto here = get_final_path_name(h, 0);
      if (!here.ok()) return here.error;
      name = nt_path(winpath::join(winpath::parent(winpath::strip_long_prefix(here.value)), new_name));
    }
    // The structure's own size already includes one character of FileName, so the name and a zero
    // after it both fit. The vector starts zeroed, which supplies that zero.
    std::vector<std::uint8_t> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = replace_if_exists ? TRUE : FALSE;
    info->RootDirectory = root_handle;
    // Counted in bytes and without the terminator: "c.txt" gives 10.
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(as_file(h), FileRenameInfo, info, static_cast<DWORD>(buf.size()))
               ? err::success
               : GetLastError();
  }

  WinError set_disposition_information(const FileHandle& h, bool delete_file) override {
    // This sets or clears a mark and does not remove the file at once; a marked file goes away
    // when its handles are closed. The handle must have been opened with DELETE access.
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = delete_file ? TRUE : FALSE;
    return SetFileInformationByHandle(as_file(h), FileDispositionInfo, &info, sizeof(info)) ? err::success
                                                                                            : GetLastError();
  }

  Result<SecurityDescriptor> get_security_info(const FileHandle& h, std::uint32_t info) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Returns its error code directly, so GetLastError is not consulted here.
    DWORD rc = GetSecurityInfo(as_file(h), SE_FILE_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return Result<SecurityDescriptor>::failure(rc);
    // The conversion reads sd and so comes before the free. Its result is returned only
    // afterwards, which releases sd whether or not the conversion worked.
    auto out = descriptor_from_native(sd, info);
    LocalFree(sd);
    return out;
  }

  WinError create_directory(std::string_view path, const SecurityAttributes* security) override {
    // Kept in a local because the attributes point into it while CreateDirectoryW runs.
    Attributes sa(security);
    if (sa.error()) return sa.error();
    return CreateDirectoryW(wide(std::string(path)).c_str(), sa.get()) ? err::success : GetLastError();
  }

  WinError remove_directory(std::string_view path) override {
    // Windows removes only an empty folder this way; anything inside has to be deleted first.
    return RemoveDirectoryW(wide(std::string(path)).c_str()) ? err::success : GetLastError();
  }

  WinError delete_file(std::string_view path) override {
    return DeleteFileW(wide(std::string(path)).c_str()) ? err::success : GetLastError();
  }

  WinError move_file_ex(std::string_view existing, std::string_view new_path, std::uint32_t flags) override {
    // The flags decide the edge cases: without MOVEFILE_REPLACE_EXISTING an existing target makes
    // the move fail, and without MOVEFILE_COPY_ALLOWED so does moving a file to another volume.
    return MoveFileExW(wide(std::string(existing)).c_str(), wide(std::string(new_path)).c_str(), flags)
               ? err::success
               : GetLastError();
  }

  WinError copy_file(std::string_view existing, std::string_view new_path, bool fail_if_exists) override {
    return CopyFileW(wide(std::string(existing)).c_str(), wide(std::string(new_path)).c_str(),
                     fail_if_exists ? TRUE : FALSE)
               ? err::success
               : GetLastError();
  }

  Result<FileAttributeData> get_file_attributes(std::string_view path) override {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    // Given a symbolic link, this describes the link itself and not its target.
    if (!GetFileAttributesExW(wide(std::string(path)).c_str(), GetFileExInfoStandard, &d))
      return Result<FileAttributeData>::failure(GetLastError());
    FileAttributeData out;
    out.attributes = d.dwFileAttributes;
    out.creation_time = ticks(d.ftCreationTime);
    out.last_access_time = ticks(d.ftLastAccessTime);
    out.last_write_time = ticks(d.ftLastWriteTime);
    out.size = join(d.nFileSizeHigh, d.nFileSizeLow);
    return Result<FileAttributeData>::success(out);
  }

  WinError set_file_attributes(std::string_view path, std::uint32_t attributes) override {
    return SetFileAttributesW(wide(std::string(path)).c_str(), attributes) ? err::success : GetLastError();
  }

  Result<std::string> get_volume_name_for_volume_mount_point(std::string_view mount_point) override {
    wchar_t name[MAX_PATH + 1] = {};
    // Windows expects the mount point to end in a backslash, as in "C:\", and none is added here.
    if (!GetVolumeNameForVolumeMountPointW(wide(std::string(mount_point)).c_str(), name, MAX_PATH + 1))
      return Result<std::string>::failure(GetLastError());
    return Result<std::string>::success(narrow(name, wcsnlen(name, MAX_PATH + 1)));
  }

  Result<VolumeInformation> get_volume_information(std::string_view root) override {
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t fs_name[MAX_PATH + 1] = {};
    DWORD serial = 0, max_component = 0, flags = 0;
    // The root needs its closing backslash here too, so the caller has to supply it.
    if (!GetVolumeInformationW(wide(std::string(root)).c_str(), label, MAX_PATH + 1, &serial, &max_component,
                               &flags, fs_name, MAX_PATH + 1))
      return Result<VolumeInformation>::failure(GetLastError());
    VolumeInformation v;
    v.volume_name = narrow(label, wcsnlen(label, MAX_PATH + 1));
    v.serial_number = serial;
    v.max_component_length = max_component;
    v.file_system_flags = flags;
    v.file_system_name = narrow(fs_name, wcsnlen(fs_name, MAX_PATH + 1));
    return Result<VolumeInformation>::success(std::move(v));
  }

  Result<std::vector<FindData>> list_directory(std::string_view path) override {
    using R = Result<std::vector<FindData>>;
    std::string pattern(path);
    // "C:\a" becomes "C:\a\*" and "C:\" becomes "C:\*". An empty path becomes "*", which lists the
    // working folder.
    if (!pattern.empty() && pattern.back() != '\\') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW d{};
    HANDLE find = FindFirstFileW(wide(pattern).c_str(), &d);
    std::vector<FindData> out;
    if (find == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // An empty drive root has not even "." and "..".
      if (e == ERROR_FILE_NOT_FOUND) return R::success(std::move(out));
      return R::failure(e);
    }
    do {
      std::string name = narrow(d.cFileName, wcsnlen(d.cFileName, MAX_PATH));
      // In a do-while loop, continue goes to the condition, so FindNextFileW still moves on to the
      // next entry.
      if (name == "." || name == "..") continue;
      FindData f;
      f.name = std::move(name);
      f.attributes = d.dwFileAttributes;
      f.creation_time = ticks(d.ftCreationTime);
      f.last_access_time = ticks(d.ftLastAccessTime);
      f.last_write_time = ticks(d.ftLastWriteTime);
      f.size = join(d.nFileSizeHigh, d.nFileSizeLow);
      // Windows puts the reparse tag in dwReserved0 only for entries with that attribute;
      // otherwise the field is undefined.
      f.reparse_tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.dwReserved0 : 0;
      out.push_back(std::move(f));
    } while (FindNextFileW(find, &d));
    // Read before FindClose, which could change it. Running out of entries is the normal end; any
    // other code means the listing broke off, and the partial list is dropped.
    DWORD e = GetLastError();
    FindClose(find);
    if (e != ERROR_NO_MORE_FILES) return R::failure(e);
    return R::success(std::move(out));
  }

  Result<SecurityDescriptor> get_file_security(std::string_view path, std::uint32_t info) override {
    using R = Result<SecurityDescriptor>;
    std::wstring w = wide(std::string(path));
    DWORD needed = 0;
    // This call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, leaving the
    // size in needed. Any other outcome ends the method, and a code of 0 is replaced so that the
    // failure still carries an error.
    GetFileSecurityW(w.c_str(), info, nullptr, 0, &needed);
    DWORD e = GetLastError();
    if (e != ERROR_INSUFFICIENT_BUFFER) return R::failure(e ? e : err::invalid_function);
    std::vector<std::uint8_t> buf(needed);
    if (!GetFileSecurityW(w.c_str(), info, buf.data(), needed, &needed)) return R::failure(GetLastError());
    return descriptor_from_native(buf.data(), info);
  }

  WinError set_file_security(std::string_view path, std::uint32_t info,
                             const SecurityDescriptor& sd) override {
    // Built with the same info mask that is passed to SetFileSecurityW, so the parts converted and
    // the parts applied agree.
    NativeDescriptor native(sd, info);
    if (native.error()) return native.error();
    // Conversion can end without an error and still yield no descriptor, so that case is refused
    // separately.
    if (!native.get()) return err::invalid_security_descr;
    return SetFileSecurityW(wide(std::string(path)).c_str(), info, native.get()) ? err::success
                                                                                 : GetLastError();
  }
};

}  // namespace

std::unique_ptr<Files> make_files() { return std::make_unique<Win32Files>(); }

// The handle is lent, not given: it is closed together with the file's object. A user that must
// outlive that object needs a duplicate, which is what Win32Faults::enable makes.
void* file_handle(const FileHandle& file) { return as_file(file); }

}  // namespace tavrin::platform::win32

// Facility: Files. The file calls of kernel32 and ntdll the system makes, with
// their parameters, flags and Win32 error codes: handle-based opens (CreateFileW,
// NtCreateFile relative to a held folder), handle queries and changes
// (GetFileInformationByHandle, GetFinalPathNameByHandleW, FlushFileBuffers,
// NtSetInformationFile rename and disposition), security descriptors of files
// and folders, and the plain path operations (MoveFileExW, CopyFileW, ...).
// Share modes, reparse points (symbolic links, junctions, mount points, others)
// and hard links behave as on NTFS; names compare ignoring case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/security.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

// Access rights of file handles (the generic, standard and FILE_* rights of
// security.h apply too).
namespace file_access {
inline constexpr std::uint32_t list_directory = 0x0001;  // FILE_LIST_DIRECTORY = FILE_READ_DATA
inline constexpr std::uint32_t read_data = 0x0001;
inline constexpr std::uint32_t write_data = 0x0002;
inline constexpr std::uint32_t append_data = 0x0004;
inline constexpr std::uint32_t read_attributes = 0x0080;
inline constexpr std::uint32_t write_attributes = 0x0100;
inline constexpr std::uint32_t delete_ = 0x00010000;
inline constexpr std::uint32_t read_control = 0x00020000;
inline constexpr std::uint32_t write_dac = 0x00040000;
inline constexpr std::uint32_t synchronize = 0x00100000;
inline constexpr std::uint32_t generic_read = 0x80000000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t generic_execute = 0x20000000;
inline constexpr std::uint32_t generic_all = 0x10000000;
inline constexpr std::uint32_t folder_hold = 0x00100081;  // LIST_DIRECTORY | READ_ATTRIBUTES | SYNCHRONIZE
}  // namespace file_access

// FILE_SHARE_*.
namespace file_share {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t read = 0x1;
inline constexpr std::uint32_t write = 0x2;
inline constexpr std::uint32_t delete_ = 0x4;
inline constexpr std::uint32_t all = 0x7;
}  // namespace file_share

// CreateFileW dispositions.
namespace disposition {
inline constexpr std::uint32_t create_new = 1;
inline constexpr std::uint32_t create_always = 2;
inline constexpr std::uint32_t open_existing = 3;
inline constexpr std::uint32_t open_always = 4;
inline constexpr std::uint32_t truncate_existing = 5;
}  // namespace disposition

// CreateFileW flags (combined with attributes in dwFlagsAndAttributes).
namespace file_flag {
inline constexpr std::uint32_t write_through = 0x80000000;
inline constexpr std::uint32_t delete_on_close = 0x04000000;
inline constexpr std::uint32_t backup_semantics = 0x02000000;    // needed to open a folder
inline constexpr std::uint32_t open_reparse_point = 0x00200000;  // open the entry itself, never its target
}  // namespace file_flag

// FILE_ATTRIBUTE_*.
namespace file_attr {
inline constexpr std::uint32_t readonly = 0x1;
inline constexpr std::uint32_t hidden = 0x2;
inline constexpr std::uint32_t system = 0x4;
inline constexpr std::uint32_t directory = 0x10;
inline constexpr std::uint32_t archive = 0x20;
inline constexpr std::uint32_t normal = 0x80;
inline constexpr std::uint32_t temporary = 0x100;
inline constexpr std::uint32_t reparse_point = 0x400;
inline constexpr std::uint32_t not_content_indexed = 0x2000;
inline constexpr std::uint32_t invalid = 0xFFFFFFFF;  // INVALID_FILE_ATTRIBUTES
}  // namespace file_attr

// NtCreateFile CreateDisposition.
namespace nt_disposition {
inline constexpr std::uint32_t supersede = 0;
inline constexpr std::uint32_t open = 1;    // FILE_OPEN
inline constexpr std::uint32_t create = 2;  // FILE_CREATE
inline constexpr std::uint32_t open_if = 3;
inline constexpr std::uint32_t overwrite = 4;
inline constexpr std::uint32_t overwrite_if = 5;
}  // namespace nt_disposition

// NtCreateFile CreateOptions.
namespace nt_option {
inline constexpr std::uint32_t directory_file = 0x1;
inline constexpr std::uint32_t write_through = 0x2;
inline constexpr std::uint32_t synchronous_io_nonalert = 0x20;
inline constexpr std::uint32_t non_directory_file = 0x40;
inline constexpr std::uint32_t delete_on_close = 0x1000;
inline constexpr std::uint32_t open_for_backup_intent = 0x4000;
inline constexpr std::uint32_t open_reparse_point = 0x200000;
inline constexpr std::uint32_t folder_open =
    0x204020;  // SYNCHRONOUS_IO_NONALERT | BACKUP_INTENT | OPEN_REPARSE_POINT
}  // namespace nt_option

// MoveFileExW flags.
namespace move_flag {
inline constexpr std::uint32_t replace_existing = 0x1;
inline constexpr std::uint32_t copy_allowed = 0x2;
inline constexpr std::uint32_t write_through = 0x8;
}  // namespace move_flag

// Reparse tags (FILE_ATTRIBUTE_TAG_INFO.ReparseTag, WIN32_FIND_DATA.dwReserved0).
namespace reparse_tag {
inline constexpr std::uint32_t mount_point = 0xA0000003;  // junctions and volume mount points
inline constexpr std::uint32_t symlink = 0xA000000C;
inline constexpr std::uint32_t name_surrogate_bit = 0x20000000;
}  // namespace reparse_tag

// The backend's open file object; destroying it closes the handle.
class FileObject {
 public:
  virtual ~FileObject() = default;
};

// A file or folder handle (HANDLE from CreateFileW / NtCreateFile). Move-only;
// closes (CloseHandle) when it goes out of scope or on close().
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::unique_ptr<FileObject> o) : obj_(std::move(o)) {}
  FileHandle(FileHandle&&) noexcept = default;
  FileHandle& operator=(FileHandle&&) noexcept = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return static_cast<bool>(obj_); }
  explicit operator bool() const { return valid(); }
  void close() { obj_.reset(); }
  FileObject* object() const { return obj_.get(); }

 private:
  std::unique_ptr<FileObject> obj_;
};

// SECURITY_ATTRIBUTES: an optional descriptor for the new object and whether
// the handle is inherited by child processes.
struct SecurityAttributes {
  std::optional<SecurityDescriptor> descriptor;
  bool inherit_handle = false;
};

// BY_HANDLE_FILE_INFORMATION. Times are FILETIME ticks (100 ns since 1601, UTC).
struct FileInformation {
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint32_t volume_serial = 0;
  std::uint64_t size = 0;
  std::uint32_t number_of_links = 0;
  std::uint64_t file_index = 0;  // with volume_serial, the file's identity
};

// FILE_BASIC_INFO. Times are FILETIME ticks; the change time moves with every
// change of the file's data or metadata (a write, a rename, its attributes or
// its security), which the other three times do not all show.
struct FileBasicInfo {
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t change_time = 0;
  std::uint32_t attributes = 0;
};

// WIN32_FILE_ATTRIBUTE_DATA, and WIN32_FIND_DATAW with the name and tag.
struct FileAttributeData {
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
};
struct FindData : FileAttributeData {
  std::string name;
  std::uint32_t reparse_tag = 0;  // dwReserved0 when the entry is a reparse point
};

// FSCTL_GET_REPARSE_POINT, decoded. `substitute_name` is the target as the
// file system stores it ("\??\C:\target"); `print_name` is the shown form.
struct ReparseData {
  std::uint32_t tag = 0;
  std::string substitute_name;
  std::string print_name;
  bool relative = false;  // SYMLINK_FLAG_RELATIVE
};

// What GetVolumeInformationW answers for a mounted volume.
struct VolumeInformation {
  std::string volume_name;  // the label; "" when none
  std::uint32_t serial_number = 0;
  std::uint32_t max_component_length = 0;
  std::uint32_t file_system_flags = 0;  // FILE_CASE_PRESERVED_NAMES, ...
  std::string file_system_name;
};

// GetFinalPathNameByHandleW flags.
namespace final_path {
inline constexpr std::uint32_t normalized = 0x0;
inline constexpr std::uint32_t volume_name_dos = 0x0;  // "\\?\C:\..."
}  // namespace final_path

class Files {
 public:
  virtual ~Files() = default;

  // --- Handles -------------------------------------------------------------

  // CreateFileW. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (else 5);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link's own entry instead of its target.
  // CREATE_NEW fails with 80 when any entry (a dangling link too) has the name;
  // OPEN_EXISTING answers 2 (3 when a folder on the way is missing). With
  // CREATE_ALWAYS / OPEN_ALWAYS on an existing file, `existed` is set (Windows'
  // last error 183 beside success). 32 when the share modes of open handles
  // refuse it; 5 for write access to a read-only file or a delete-pending one.
  virtual Result<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                         const SecurityAttributes* security, std::uint32_t disposition,
                                         std::uint32_t flags_and_attributes, bool* existed = nullptr) = 0;

  // NtCreateFile with OBJECT_ATTRIBUTES{RootDirectory = parent, ObjectName =
  // name, OBJ_CASE_INSENSITIVE}: `name` is one component, looked up in the
  // folder `parent` really is (no path above it is resolved again). The NT
  // status comes back as its Win32 code (RtlNtStatusToDosError): 2 not found,
  // 183 collision on FILE_CREATE, 32 sharing, 5 denied or a folder where
  // FILE_NON_DIRECTORY_FILE was asked, 267 a file where FILE_DIRECTORY_FILE
  // was asked, 123 a name that is not a single component.
  virtual Result<FileHandle> nt_create_file(const FileHandle& parent, std::string_view name,
                                            std::uint32_t access, std::uint32_t file_attributes,
                                            std::uint32_t share, std::uint32_t create_disposition,
                                            std::uint32_t create_options) = 0;

  // GetFileInformationByHandle.
  virtual Result<FileInformation> get_file_information(const FileHandle& h) = 0;

  // GetFileInformationByHandleEx(FileBasicInfo): the creation, last access,
  // last write and change times and the attributes (the first three as
  // GetFileInformationByHandle answers them).
  virtual Result<FileBasicInfo> get_file_basic_info(const FileHandle& h) = 0;

  // GetFileInformationByHandleEx(FileAttributeTagInfo): attributes and the
  // reparse tag (0 when the entry is no reparse point).
  virtual Result<std::pair<std::uint32_t, std::uint32_t>> get_attribute_tag(const FileHandle& h) = 0;

  // DeviceIoControl(FSCTL_GET_REPARSE_POINT) on a handle opened on the entry
  // itself; 4390 when it is not a reparse point.
  virtual Result<ReparseData> get_reparse_point(const FileHandle& h) = 0;

  // GetFinalPathNameByHandleW(FILE_NAME_NORMALIZED | VOLUME_NAME_DOS): where
  // the open object really is now, "\\?\C:\Folder\name" with the stored case.
  virtual Result<std::string> get_final_path_name(const FileHandle& h, std::uint32_t flags = 0) = 0;

  // FlushFileBuffers: the handle needs write access (else 5).
  [[nodiscard]] virtual WinError flush_file_buffers(const FileHandle& h) = 0;

  // ReadFile / WriteFile at the handle's file pointer (a handle with
  // FILE_APPEND_DATA but not FILE_WRITE_DATA always writes at the end).
  // Answer the byte count; 5 without the right access.
  virtual Result<std::uint32_t> read_file(const FileHandle& h, void* buffer, std::uint32_t size) = 0;
  virtual Result<std::uint32_t> write_file(const FileHandle& h, const void* data, std::uint32_t size) = 0;

  // SetFilePointerEx with FILE_BEGIN 0 / FILE_CURRENT 1 / FILE_END 2; answers the new position.
  virtual Result<std::uint64_t> set_file_pointer(const FileHandle& h, std::int64_t distance,
                                                 std::uint32_t move_method) = 0;
  // SetEndOfFile at the file pointer.
  [[nodiscard]] virtual WinError set_end_of_file(const FileHandle& h) = 0;

  // SetFileTime; a null time keeps the old one.
  [[nodiscard]] virtual WinError set_file_time(const FileHandle& h, const std::uint64_t* creation,
                                               const std::uint64_t* last_access,
                                               const std::uint64_t* last_write) = 0;

  // NtSetInformationFile(FileRenameInformation). `new_name` is either a bare
  // name (with `root` null: renamed within the folder the open object really
  // sits in, so no path is resolved and that folder needs no write sharing),
  // a name relative to `root`, or a full path (whose folder Windows opens for
  // writing: 32 when a handle there does not share write). The handle needs
  // DELETE (5). An existing target: 183 without `replace_if_exists`; with it a
  // file or a link entry is replaced itself (never followed), a folder is not
  // (5), a read-only file is not (5), and one held open without delete sharing
  // answers 32. 17 across drives.
  [[nodiscard]] virtual WinError set_rename_information(const FileHandle& h, bool replace_if_exists,
                                                        const FileHandle* root,
                                                        std::string_view new_name) = 0;

  // NtSetInformationFile(FileDispositionInformation) / SetFileInformationByHandle
  // (FileDispositionInfo): marks the object for deletion when its last handle
  // closes (or clears the mark). Needs DELETE (5); 145 for a folder with
  // entries; 5 for a read-only file.
  [[nodiscard]] virtual WinError set_disposition_information(const FileHandle& h, bool delete_file) = 0;

  // GetSecurityInfo(SE_FILE_OBJECT) on a handle: owner, group and DACL.
  virtual Result<SecurityDescriptor> get_security_info(const FileHandle& h, std::uint32_t info) = 0;

  // --- Paths ---------------------------------------------------------------

  // CreateDirectoryW with an optional descriptor (none: inherited from the
  // parent). 183 when anything has the name (the existing folder keeps its own
  // descriptor), 3 when the parent is missing.
  [[nodiscard]] virtual WinError create_directory(std::string_view path,
                                                  const SecurityAttributes* security) = 0;

  // RemoveDirectoryW: an empty folder, or a junction / folder link entry itself.
  // 145 not empty, 267 not a folder, 32 held without delete sharing.
  [[nodiscard]] virtual WinError remove_directory(std::string_view path) = 0;

  // DeleteFileW: a file, or a file link entry itself (never its target). 5 for
  // a folder or a read-only file, 32 held without delete sharing.
  [[nodiscard]] virtual WinError delete_file(std::string_view path) = 0;

  // MoveFileExW: moves the entry itself (a link is moved, not followed). Opens
  // the destination folder for writing (32 when a handle there does not share
  // write). 183 when the target exists without MOVEFILE_REPLACE_EXISTING, 5 for
  // a folder or read-only target, 32 for a source or target held without delete
  // sharing, 17 across drives unless MOVEFILE_COPY_ALLOWED (files only).
  [[nodiscard]] virtual WinError move_file_ex(std::string_view existing, std::string_view new_path,
                                              std::uint32_t flags) = 0;

  // CopyFileW: copies the source's content (links followed) and attributes; the
  // copy gets an inherited descriptor. 80 when the target exists and
  // `fail_if_exists`, 5 for a read-only target.
  [[nodiscard]] virtual WinError copy_file(std::string_view existing, std::string_view new_path,
                                           bool fail_if_exists) = 0;

  // GetFileAttributesExW on the entry itself (a link is not followed).
  virtual Result<FileAttributeData> get_file_attributes(std::string_view path) = 0;

  // SetFileAttributesW: the READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY and
  // NOT_CONTENT_INDEXED bits of the entry itself (NORMAL alone clears them).
  [[nodiscard]] virtual WinError set_file_attributes(std::string_view path, std::uint32_t attributes) = 0;

  // FindFirstFileW / FindNextFileW over "<path>\*", links in `path` followed,
  // without the "." and ".." entries. 3 when the folder is missing, 267 for a file.
  virtual Result<std::vector<FindData>> list_directory(std::string_view path) = 0;

  // GetFileSecurityW (links followed): the parts of the descriptor `info` selects.
  virtual Result<SecurityDescriptor> get_file_security(std::string_view path, std::uint32_t info) = 0;

  // SetFileSecurityW (links followed): replaces the parts `info` selects.
  [[nodiscard]] virtual WinError set_file_security(std::string_view path, std::uint32_t info,
                                                   const SecurityDescriptor& sd) = 0;

  // --- Volumes -------------------------------------------------------------

  // GetVolumeNameForVolumeMountPointW: the volume GUID path ("\\?\Volume{<guid>}\")
  // of the volume mounted at `mount_point`, a drive root with its trailing
  // backslash ("C:\"). 123 without the trailing backslash; 2 or 3 for a drive
  // that does not exist; 4390 for a folder that is no mount point.
  virtual Result<std::string> get_volume_name_for_volume_mount_point(std::string_view mount_point) = 0;

  // GetVolumeInformationW of a root with its trailing backslash ("C:\"): the
  // label, serial number, longest component, FILE_* flags and the file-system
  // name ("NTFS", "ReFS", "FAT32"). The root needs its trailing backslash
  // (Windows documents 123 without it; Wine accepts a bare "C:"). 144 for a
  // folder that is no root, 3 for a drive that does not exist, 21 when the
  // drive holds no ready volume, 1005 for a volume without a file system.
  virtual Result<VolumeInformation> get_volume_information(std::string_view root) = 0;
};

}  // namespace tavrin::platform

// The file facility of the crash child: the sim's own, with a step before and
// after every call that changes the disk for good (a rename, a deletion, a
// folder made or removed), so a child can die just before or just after a
// record is committed or a file is renamed. Each such step is also shown with
// the name the call gives the file (a rename's new name, a deletion's path),
// so a kill can be aimed at one durable step by what it touches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/platform/files.h"

namespace tavrin::crash {

// Wraps another file facility and forwards each call to it unchanged, so results and errors are
// the inner object's own. Calls that rename, delete or copy a file, or make or remove a folder, go
// through `around`, which runs the step before and after the inner call. Reads, opens, content
// writes, flushes and attribute or security changes go straight through and leave the step count
// alone. The class keeps no count itself: counting, matching names and ending the process are up
// to the step. Both the inner object and the step must be set, since neither is checked before
// use.
class CountingFiles : public platform::Files {
 public:
  // `step` runs around each change with the name the change concerns.
  using Step = std::function<void(std::string_view name)>;
  // Takes sole ownership of `inner`; the caller's pointer is null afterwards.
  CountingFiles(std::unique_ptr<platform::Files> inner, Step step)
      : inner_(std::move(inner)), step_(std::move(step)) {}

  // No step runs here even when the disposition makes a new file, so creating one does not shift
  // the count. The default for `existed` is picked by the static type: a call through
  // `platform::Files` uses the default declared there.
  platform::Result<platform::FileHandle> create_file(std::string_view path, std::uint32_t access,
                                                     std::uint32_t share,
                                                     const platform::SecurityAttributes* security,
                                                     std::uint32_t disposition,
                                                     std::uint32_t flags_and_attributes,
                                                     bool* existed = nullptr) override {
    return inner_->create_file(path, access, share, security, disposition, flags_and_attributes, existed);
  }
  platform::Result<platform::FileHandle> nt_create_file(const platform::FileHandle& parent,
                                                        std::string_view name, std::uint32_t access,
                                                        std::uint32_t file_attributes, std::uint32_t share,
                                                        std::uint32_t create_disposition,
                                                        std::uint32_t create_options) override {
    return inner_->nt_create_file(parent, name, access, file_attributes, share, create_disposition,
                                  create_options);
  }
  platform::Result<platform::FileInformation> get_file_information(const platform::FileHandle& h) override {
    return inner_->get_file_information(h);
  }
  platform::Result<platform::FileBasicInfo> get_file_basic_info(const platform::FileHandle& h) override {
    return inner_->get_file_basic_info(h);
  }
  platform::Result<std::pair<std::uint32_t, std::uint32_t>> get_attribute_tag(
      const platform::FileHandle& h) override {
    return inner_->get_attribute_tag(h);
  }
  platform::Result<platform::ReparseData> get_reparse_point(const platform::FileHandle& h) override {
    return inner_->get_reparse_point(h);
  }
  platform::Result<std::string> get_final_path_name(const platform::FileHandle& h,
                                                    std::uint32_t flags = 0) override {
    return inner_->get_final_path_name(h, flags);
  }
  platform::WinError flush_file_buffers(const platform::FileHandle& h) override {
    return inner_->flush_file_buffers(h);
  }
  platform::Result<std::uint32_t> read_file(const platform::FileHandle& h, void* buffer,
                                            std::uint32_t size) override {
    return inner_->read_file(h, buffer, size);
  }
  // Content writes run no step. When a caller writes a temporary file and then renames it, the
  // first place to stop after the write is the rename's first step, with the data written and the
  // old name still in place.
  platform::Result<std::uint32_t> write_file(const platform::FileHandle& h, const void* data,
                                             std::uint32_t size) override {
    return inner_->write_file(h, data, size);
  }
  platform::Result<std::uint64_t> set_file_pointer(const platform::FileHandle& h, std::int64_t distance,
                                                   std::uint32_t move_method) override {
    return inner_->set_file_pointer(h, distance, move_method);
  }
  platform::WinError set_end_of_file(const platform::FileHandle& h) override {
    return inner_->set_end_of_file(h);
  }
  platform::WinError set_file_time(const platform::FileHandle& h, const std::uint64_t* creation,
                                   const std::uint64_t* last_access,
                                   const std::uint64_t* last_write) override {
    return inner_->set_file_time(h, creation, last_access, last_write);
  }
  platform::WinError set_rename_information(const platform::FileHandle& h, bool replace_if_exists,
                                            const platform::FileHandle* root,
                                            std::string_view new_name) override {
    // The name is passed on as the caller gave it, not joined with `root`, so a step that matches
    // names must expect that same form.
    return around(new_name,
                  [&] { return inner_->set_rename_information(h, replace_if_exists, root, new_name); });
  }
  platform::WinError set_disposition_information(const platform::FileHandle& h, bool delete_file) override {
    // The call has only a handle, so its arguments hold no path to show the step. Both steps run
    // whether `delete_file` is true or false.
    return around("", [&] { return inner_->set_disposition_information(h, delete_file); });
  }
  platform::Result<platform::SecurityDescriptor> get_security_info(const platform::FileHandle& h,
                                                                   std::uint32_t info) override {
    return inner_->get_security_info(h, info);
  }
  platform::WinError create_directory(std::string_view path,
                                      const platform::SecurityAttributes* security) override {
    return around(path, [&] { return inner_->create_directory(path, security); });
  }
  platform::WinError remove_directory(std::string_view path) override {
    return around(path, [&] { return inner_->remove_directory(path); });
  }
  platform::WinError delete_file(std::string_view path) override {
    return around(path, [&] { return inner_->delete_file(path); });
  }
  platform::WinError move_file_ex(std::string_view existing, std::string_view new_path,
                                  std::uint32_t flags) override {
    // Only the new path reaches the step; a kill aimed at the old name would not match this call.
    return around(new_path, [&] { return inner_->move_file_ex(existing, new_path, flags); });
  }
  platform::WinError copy_file(std::string_view existing, std::string_view new_path,
                               bool fail_if_exists) override {
    // The steps enclose the whole copy, so no step falls while the target is partly written.
    return around(new_path, [&] { return inner_->copy_file(existing, new_path, fail_if_exists); });
  }
  platform::Result<platform::FileAttributeData> get_file_attributes(std::string_view path) override {
    return inner_->get_file_attributes(path);
  }
  // Runs no step, so changing attributes before a deletion adds nothing to the count.
  platform::WinError set_file_attributes(std::string_view path, std::uint32_t attributes) override {
    return inner_->set_file_attributes(path, attributes);
  }
  platform::Result<std::vector<platform::FindData>> list_directory(std::string_view path) override {
    return inner_->list_directory(path);
  }
  platform::Result<platform::SecurityDescriptor> get_file_security(std::string_view path,
                                                                   std::uint32_t info) override {
    return inner_->get_file_security(path, info);
  }
  platform::WinError set_file_security(std::string_view path, std::uint32_t info,
                                       const platform::SecurityDescriptor& sd) override {
    return inner_->set_file_security(path, info, sd);
  }
  platform::Result<std::string> get_volume_name_for_volume_mount_point(
      std::string_view mount_point) override {
    return inner_->get_volume_name_for_volume_mount_point(mount_point);
  }
  platform::Result<platform::VolumeInformation> get_volume_information(std::string_view root) override {
    return inner_->get_volume_information(root);
  }

 private:
  // Each call gives two steps with the same name: for two changes in a row, steps 1 and 2 surround
  // the first, and step 3 comes just before the second. No lock is taken, so changes on several
  // threads can interleave their steps. The name is a view, so a step that keeps it must copy it.
  template <class Call>
  platform::WinError around(std::string_view name, Call call) {
    step_(name);
    // The result is held so that the second step runs on failure too; the count therefore does not
    // depend on whether the change succeeded.
    const platform::WinError e = call();
    // Runs before the caller gets the result, so a process ending here leaves the change made but
    // nothing done in response to it.
    step_(name);
    return e;
  }

  std::unique_ptr<platform::Files> inner_;
  Step step_;
};

}  // namespace tavrin::crash

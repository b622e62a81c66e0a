// A look at every call of the installed platform's files: how many were
// made, and a change another program makes to a file while this one reads it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::testing {

// The platform's files as they are, with a look at every call: how many were
// made, and a change another program makes to the saved file while this one
// reads it.
class WatchedFiles final : public platform::Files {
 public:
  explicit WatchedFiles(platform::Files& inner) : inner_(inner) {}
  int calls = 0;
  std::vector<std::pair<std::string, std::string>> moves;  // every MoveFileExW: (from, to)
  std::function<void()> on_read;                           // runs once, before the first read
  std::function<void()> on_open;  // runs once, before the first open for reading data

  using R = platform::Result<platform::FileHandle>;
  R create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                const platform::SecurityAttributes* security, std::uint32_t disposition, std::uint32_t flags,
                bool* existed) override {
    ++calls;
    if (on_open && (access & (platform::file_access::generic_read | platform::file_access::read_data)))
      std::exchange(on_open, nullptr)();
    return inner_.create_file(path, access, share, security, disposition, flags, existed);
  }
  R nt_create_file(const platform::FileHandle& parent, std::string_view name, std::uint32_t access,
                   std::uint32_t attributes, std::uint32_t share, std::uint32_t disposition,
                   std::uint32_t options) override {
    ++calls;
    return inner_.nt_create_file(parent, name, access, attributes, share, disposition, options);
  }
  platform::Result<platform::FileInformation> get_file_information(const platform::FileHandle& h) override {
    ++calls;
    return inner_.get_file_information(h);
  }
  platform::Result<platform::FileBasicInfo> get_file_basic_info(const platform::FileHandle& h) override {
    ++calls;
    return inner_.get_file_basic_info(h);
  }
  platform::Result<std::pair<std::uint32_t, std::uint32_t>> get_attribute_tag(
      const platform::FileHandle& h) override {
    ++calls;
    return inner_.get_attribute_tag(h);
  }
  platform::Result<platform::ReparseData> get_reparse_point(const platform::FileHandle& h) override {
    ++calls;
    return inner_.get_reparse_point(h);
  }
  platform::Result<std::string> get_final_path_name(const platform::FileHandle& h,
                                                    std::uint32_t flags) override {
    ++calls;
    return inner_.get_final_path_name(h, flags);
  }
  platform::WinError flush_file_buffers(const platform::FileHandle& h) override {
    ++calls;
    return inner_.flush_file_buffers(h);
  }
  platform::Result<std::uint32_t> read_file(const platform::FileHandle& h, void* buffer,
                                            std::uint32_t size) override {
    ++calls;
    if (on_read) std::exchange(on_read, nullptr)();
    return inner_.read_file(h, buffer, size);
  }
  platform::Result<std::uint32_t> write_file(const platform::FileHandle& h, const void* data,
                                             std::uint32_t size) override {
    ++calls;
    return inner_.write_file(h, data, size);
  }
  platform::Result<std::uint64_t> set_file_pointer(const platform::FileHandle& h, std::int64_t distance,
                                                   std::uint32_t method) override {
    ++calls;
    return inner_.set_file_pointer(h, distance, method);
  }
  platform::WinError set_end_of_file(const platform::FileHandle& h) override {
    ++calls;
    return inner_.set_end_of_file(h);
  }
  platform::WinError set_file_time(const platform::FileHandle& h, const std::uint64_t* creation,
                                   const std::uint64_t* access, const std::uint64_t* write) override {
    ++calls;
    return inner_.set_file_time(h, creation, access, write);
  }
  platform::WinError set_rename_information(const platform::FileHandle& h, bool replace,
                                            const platform::FileHandle* root,
                                            std::string_view name) override {
    ++calls;
    return inner_.set_rename_information(h, replace, root, name);
  }
  platform::WinError set_disposition_information(const platform::FileHandle& h, bool remove) override {
    ++calls;
    return inner_.set_disposition_information(h, remove);
  }
  platform::Result<platform::SecurityDescriptor> get_security_info(const platform::FileHandle& h,
                                                                   std::uint32_t info) override {
    ++calls;
    return inner_.get_security_info(h, info);
  }
  platform::WinError create_directory(std::string_view path,
                                      const platform::SecurityAttributes* security) override {
    ++calls;
    return inner_.create_directory(path, security);
  }
  platform::WinError remove_directory(std::string_view path) override {
    ++calls;
    return inner_.remove_directory(path);
  }
  platform::WinError delete_file(std::string_view path) override {
    ++calls;
    return inner_.delete_file(path);
  }
  platform::WinError move_file_ex(std::string_view from, std::string_view to, std::uint32_t flags) override {
    ++calls;
    moves.emplace_back(from, to);
    return inner_.move_file_ex(from, to, flags);
  }
  platform::WinError copy_file(std::string_view from, std::string_view to, bool fail_if_exists) override {
    ++calls;
    return inner_.copy_file(from, to, fail_if_exists);
  }
  platform::Result<platform::FileAttributeData> get_file_attributes(std::string_view path) override {
    ++calls;
    return inner_.get_file_attributes(path);
  }
  platform::WinError set_file_attributes(std::string_view path, std::uint32_t attributes) override {
    ++calls;
    return inner_.set_file_attributes(path, attributes);
  }
  platform::Result<std::vector<platform::FindData>> list_directory(std::string_view path) override {
    ++calls;
    return inner_.list_directory(path);
  }
  platform::Result<platform::SecurityDescriptor> get_file_security(std::string_view path,
                                                                   std::uint32_t info) override {
    ++calls;
    return inner_.get_file_security(path, info);
  }
  platform::WinError set_file_security(std::string_view path, std::uint32_t info,
                                       const platform::SecurityDescriptor& sd) override {
    ++calls;
    return inner_.set_file_security(path, info, sd);
  }
  platform::Result<std::string> get_volume_name_for_volume_mount_point(
      std::string_view mount_point) override {
    ++calls;
    return inner_.get_volume_name_for_volume_mount_point(mount_point);
  }
  platform::Result<platform::VolumeInformation> get_volume_information(std::string_view root) override {
    ++calls;
    return inner_.get_volume_information(root);
  }

 private:
  platform::Files& inner_;
};

// Installs a WatchedFiles over the installed platform's files for its lifetime.
class WatchFiles {
 public:
  WatchFiles() : inner_(std::move(platform::current().files)) {
    auto w = std::make_unique<WatchedFiles>(*inner_);
    watched_ = w.get();
    platform::current().files = std::move(w);
  }
  ~WatchFiles() { platform::current().files = std::move(inner_); }
  WatchedFiles& operator*() { return *watched_; }
  WatchedFiles* operator->() { return watched_; }

 private:
  std::unique_ptr<platform::Files> inner_;
  WatchedFiles* watched_ = nullptr;
};

// Another program's change to a file, in place: `text` appended through a
// handle that shares reading and writing.
inline void append_in_place(const std::string& path, std::string_view text) {
  auto h = platform::files().create_file(path, platform::file_access::append_data,
                                         platform::file_share::read | platform::file_share::write, nullptr,
                                         platform::disposition::open_existing, 0);
  ASSERT_TRUE(h.ok()) << h.error;
  ASSERT_TRUE(
      platform::files().write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size())).ok());
}

}  // namespace tavrin::testing

// One small settings record of the system (a mode choice, a consent answer,
// the dashboard's preferences): a fixed-name JSON file in the administrator-
// only state folder when the process is elevated, in the data folder
// otherwise. Reads are bounded and refuse links; writes are atomic. Each store
// keeps its own limits and write form in its Store; what a record means, and
// what a damaged one reads as, stays with the store's module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/safe_write.h"

namespace tavrin::core::record_store {

struct Store {
  Store(std::string_view name, std::size_t limit) : name(name), limit(limit) {}

  // One of the administrator-only folder's fixed names.
  std::string_view name;
  // The most bytes a read accepts, in either folder.
  std::size_t limit;
  // A different cap for the data folder's file, when the store has one.
  std::optional<std::size_t> data_folder_limit;
  // How the data folder's write reaches the disk, and its text form. The
  // elevated write is always one line with sorted keys, administrator-owned.
  safe_write::Fsync fsync = safe_write::Fsync::on;
  JsonWriteOptions json;
};

struct Record {
  std::string text;  // valid UTF-8, at most the store's limit
  std::string path;  // where it was read
};

// Where this process keeps the record, and whether that is the administrator-
// only folder (which is resolved and verified here, and raises like
// admin_state::file_path).
struct Place {
  std::string path;
  bool elevated = false;
};
Place place(const Store& store);

// The record, or nothing when there is none (the file or its folder does not
// exist). Raises on any refusal: a link, a file that is not administrator
// controlled when elevated, one larger than the limit, text that is not UTF-8,
// a failing read.
std::optional<Record> read(const Store& store);

// Writes `record` atomically where this process keeps it: as an
// administrator-owned file when elevated, else through the link-safe writer
// into the data folder (made when missing). A write that did not land raises.
void write(const Store& store, const Json& record);
// The same at a place `place(store)` answered before, for a store that tells
// a place it cannot resolve from a write that failed.
void write_at(const Store& store, const Place& place, const Json& record);

}  // namespace tavrin::core::record_store

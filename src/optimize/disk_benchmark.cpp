// The native disk benchmark. Every open of the scratch file is by its single
// name inside the held temporary folder, and everything removed at the end is
// opened on its own entry inside that folder, so a link or junction planted
// meanwhile is removed as an entry and never followed.
#include "optimize/disk_benchmark.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::storage {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

// One set of counters per thread: a run resets and fills those of its own thread, so last_run must
// be called on the thread that ran the benchmark.
thread_local test_hooks::RunCounts last_counts;
test_hooks::PhaseHook between_phases_hook;

// A failure of the run after validation; its text becomes the result's error.
struct RunFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text) { throw RunFailure(text); }
[[noreturn]] void fail_os(const char* what, pf::WinError code) {
  fail(std::string(what) + " (Windows error " + std::to_string(code) + ")");
}

// Delete access lets the entry be marked for removal through its own handle, and the attribute
// access lets remove_children tell a real folder from a link.
constexpr std::uint32_t kEntryAccess = pf::file_access::delete_ | pf::file_access::read_attributes |
                                       pf::file_access::list_directory | pf::file_access::synchronize;
// While a handle opened this way is held, Windows refuses other opens that ask for delete access,
// so the entry cannot be renamed or removed through them.
constexpr std::uint32_t kShareNoDelete = pf::file_share::read | pf::file_share::write;
// Synchronous handles keep a file position, which is why write_all and the read loop pass no
// offsets. Windows requires synchronize access with this option, so each open that uses it asks
// for both.
constexpr std::uint32_t kFileOptions =
    pf::nt_option::non_directory_file | pf::nt_option::synchronous_io_nonalert;

bool is_dir(std::uint32_t a) { return (a & pf::file_attr::directory) != 0; }
bool is_reparse(std::uint32_t a) { return (a & pf::file_attr::reparse_point) != 0; }

// Strings are returned as they are because dump() would wrap them in quotes. Null becomes empty
// text, which normalise_drive then rejects.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Seconds from the monotonic clock, so a change of the system time during a run cannot distort a
// measurement. Only differences between two calls mean anything.
double now_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// Keeps one decimal: 123.456 becomes 1234.56, rounds to 1235 and gives 123.5.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

std::mt19937_64 seeded_engine() {
  std::uint64_t seed = 0;
  // If the system's random source fails, the clock supplies the seed, so a run never stops for
  // want of randomness.
  if (pf::random().gen_random(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed) != pf::err::success)
    seed = static_cast<std::uint64_t>(pf::clock().monotonic_ns());
  return std::mt19937_64(seed);
}

// ---- The held temporary folder -------------------------------------------------

struct BenchFolder {
  std::string path;
  pf::FileHandle handle;  // held without delete sharing until removed
};

// Removes everything below the held `folder` (at `path`), each entry opened by
// its name inside the folder and on its own entry; failures are ignored.
void remove_children(const pf::FileHandle& folder, const std::string& path, int depth) {
  // Bounds the recursion. Anything nested deeper stays, and so do the folders above it, because
  // Windows does not delete a folder that still has entries.
  if (depth > 64) return;
  auto listing = pf::files().list_directory(path);
  if (!listing.ok()) return;
  for (const auto& entry : listing.value) {
    auto h = pf::files().nt_create_file(folder, entry.name, kEntryAccess, 0, kShareNoDelete,
                                        pf::nt_disposition::open, pf::nt_option::folder_open);
    if (!h.ok()) continue;
    auto tag = pf::files().get_attribute_tag(h.value);
    // Descends only into real folders. A junction has the directory attribute as well, so without
    // the reparse test the walk could list and delete what it points to.
    if (tag.ok() && is_dir(tag.value.first) && !is_reparse(tag.value.first))
      remove_children(h.value, wp::join(path, entry.name), depth + 1);
    (void)pf::files().set_disposition_information(h.value, true);
  }
}

// Runs after success and failure alike and must not throw, so errors end here and may leave the
// folder behind. An empty handle means no folder was made and there is nothing to do.
void remove_folder(BenchFolder& f) noexcept {
  try {
    if (!f.handle) return;
    remove_children(f.handle, f.path, 0);
    (void)pf::files().set_disposition_information(f.handle, true);
    // Windows removes an entry marked for deletion once its last handle closes, so this close
    // completes the removal.
    f.handle.close();
  } catch (...) {
  }
}

std::string random_name() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  auto engine = seeded_engine();
  // The array has 37 characters and a terminating NUL, so sizeof is 38 and the last valid index is
  // 36. Both bounds of the distribution are inclusive.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string name(BENCHMARK_DIR_PREFIX);
  for (int i = 0; i < 8; ++i) name += kChars[pick(engine)];
  return name;
}

bool existing_folder(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  return a.ok() && is_dir(a.value.attributes);
}

// Upper-case drive letter of the path once made absolute. The '\0' returned on failure never
// equals a letter from A to Z, so the caller simply skips that candidate.
char letter_of_absolute(const std::string& path) {
  try {
    return static_cast<char>(
        std::toupper(static_cast<unsigned char>(wp::drive_letter(core::safe_write::absolute_path(path)))));
  } catch (const std::exception&) {
    return '\0';
  }
}

// Lists places to try on drive `d`, in order of preference. With d = 'D' and the home folder
// C:\Users\x these are the temp folder, D:\Users\x\AppData\Local\Temp, D:\Users\x and D:\. Entries
// that could not be worked out are empty strings, which the caller skips.
std::vector<std::string> folder_candidates(char d) {
  const std::string drive = std::string(1, d) + ":";
  std::vector<std::string> out;
  auto temp = pf::known_folders().get_temp_path();
  out.push_back(temp.ok() ? temp.value : "");
  // The home folder of this process's token, never the environment's.
  const std::string home = core::winexec::user_profile_dir();
  std::string carried;
  // Drops the two characters of the home folder's own drive, "C:", and puts the wanted drive in
  // front.
  if (!home.empty() && wp::is_drive_absolute(home)) carried = drive + home.substr(2);
  out.push_back(carried.empty() ? "" : wp::join(carried, "AppData\\Local\\Temp"));
  out.push_back(carried);
  out.push_back(drive + "\\");
  return out;
}

// Creates and holds a new "TavrinBench-..." folder in the first candidate
// where that works.
BenchFolder create_benchmark_directory(char d) {
  const std::string drive = std::string(1, d) + ":";
  std::optional<pf::WinError> last_error;
  for (const auto& candidate : folder_candidates(d)) {
    // The letter test matters mostly for the temp folder, which is often on another drive than the
    // one being measured.
    if (candidate.empty() || !existing_folder(candidate) || letter_of_absolute(candidate) != d) continue;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string path = wp::join(candidate, random_name());
      const pf::WinError made = pf::files().create_directory(path, nullptr);
      // A name already taken only costs an attempt. Other errors concern the place itself, so they
      // end the attempts there and move on to the next candidate.
      if (made == pf::err::already_exists) continue;
      if (made != pf::err::success) {
        last_error = made;
        break;
      }
      // Opened without following a link, so the check below sees the entry itself. The handle
      // stays open for the whole run, and later file opens are relative to it rather than to the
      // path.
      auto h = pf::files().create_file(path, pf::file_access::folder_hold | pf::file_access::delete_,
                                       kShareNoDelete, nullptr, pf::disposition::open_existing,
                                       pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
      if (!h.ok()) {
        // Only an empty folder (or a link entry put in its place) goes; never a target.
        (void)pf::files().remove_directory(path);
        last_error = h.error;
        break;
      }
      auto tag = pf::files().get_attribute_tag(h.value);
      if (!tag.ok() || !is_dir(tag.value.first) || is_reparse(tag.value.first))
        fail("the benchmark folder changed; refusing to use it");
      BenchFolder f{path, std::move(h.value)};
      // The letter in a path does not prove where the data lands, since a mounted folder or a
      // substituted drive can lead to another volume. The final path of the held handle settles
      // it, and a folder on the wrong drive is removed before the run fails.
      auto real = pf::files().get_final_path_name(f.handle, pf::final_path::normalized);
      const char on = real.ok() ? static_cast<char>(std::toupper(static_cast<unsigned char>(
                                      wp::drive_letter(wp::strip_long_prefix(real.value)))))
                                : '\0';
      if (on != d) {
        remove_folder(f);
        fail("benchmark working directory is not on " + drive);
      }
      return f;
    }
  }
  std::string text = "no writable temporary folder was found on " + drive;
  if (last_error) text += " (Windows error " + std::to_string(*last_error) + ")";
  fail(text);
}

// ---- File access inside the held folder ------------------------------------------

pf::FileHandle open_in(const BenchFolder& f, std::uint32_t access, std::uint32_t share,
                       std::uint32_t disposition, std::uint32_t options, const char* what) {
  // The name is resolved against the held folder's handle, so the path leading to the folder is
  // not walked again.
  auto h = pf::files().nt_create_file(f.handle, BENCHMARK_FILE_NAME, access, pf::file_attr::normal, share,
                                      disposition, options);
  if (!h.ok()) fail_os(what, h.error);
  return std::move(h.value);
}

void write_all(const pf::FileHandle& h, const std::uint8_t* data, std::uint32_t size,
               const char* short_text) {
  std::uint32_t done = 0;
  // A write may take fewer bytes than asked, so the rest is sent again from where it stopped. Zero
  // bytes without an error counts as a failure, as the loop would otherwise never end.
  while (done < size) {
    auto n = pf::files().write_file(h, data + done, size - done);
    if (!n.ok()) fail_os("the benchmark file could not be written", n.error);
    if (n.value == 0) fail(short_text);
    done += n.value;
  }
}

void seek(const pf::FileHandle& h, std::uint64_t offset) {
  auto r = pf::files().set_file_pointer(h, static_cast<std::int64_t>(offset), 0);
  if (!r.ok()) fail_os("the benchmark file could not be positioned", r.error);
}

void flush(const pf::FileHandle& h) {
  const pf::WinError e = pf::files().flush_file_buffers(h);
  if (e != pf::err::success) fail_os("the benchmark file could not be flushed", e);
}

// Volume serial and file index together tell whether two handles refer to the same file, which a
// name alone cannot show.
struct Identity {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
};

// The identity of a plain file with exactly one name, read through `h`, which
// was opened on the entry itself; nullopt for anything else.
std::optional<Identity> single_plain_file(const pf::FileHandle& h) {
  auto tag = pf::files().get_attribute_tag(h);
  if (!tag.ok() || tag.value.second != 0 || is_reparse(tag.value.first) || is_dir(tag.value.first))
    return std::nullopt;
  auto info = pf::files().get_file_information(h);
  // A second hard link would mean the same data is reachable under another name, so writing here
  // would change that file too.
  if (!info.ok() || info.value.number_of_links != 1) return std::nullopt;
  return Identity{info.value.volume_serial, info.value.file_index};
}

constexpr const char* kChanged = "the benchmark file changed; refusing to write through it";

// ---- Phases -------------------------------------------------------------------

void benchmark_sequential(const BenchFolder& f, int size_mb, int block_kb, DiskBenchmarkResult& result) {
  const std::uint32_t block = static_cast<std::uint32_t>(block_kb) * 1024u;
  const std::uint64_t total = static_cast<std::uint64_t>(size_mb) * 1048576u;
  // The read pass expects exactly `total` bytes, so the block size must divide it. Powers of two
  // up to 1024 KB do: 64 KB gives 16 blocks per MB.
  const std::uint64_t blocks = total / block;
  const std::vector<std::uint8_t> fill(block, SEQUENTIAL_FILL);

  // The timed span covers creating the file, writing, flushing and closing. The flush belongs
  // inside it, because otherwise data still in the system's cache would count as written.
  double start = now_s();
  {
    // The `create` disposition fails if the name already exists, so the run never writes into a
    // file it did not make.
    pf::FileHandle h =
        open_in(f, pf::file_access::generic_write | pf::file_access::synchronize, pf::file_share::read,
                pf::nt_disposition::create, kFileOptions, "the benchmark file could not be created");
    for (std::uint64_t i = 0; i < blocks; ++i) {
      write_all(h, fill.data(), block, "short write while creating benchmark file");
      ++last_counts.sequential_blocks;
    }
    flush(h);
  }
  const double write_s = now_s() - start;

  std::vector<std::uint8_t> buffer(block);
  start = now_s();
  {
    pf::FileHandle h =
        open_in(f, pf::file_access::generic_read | pf::file_access::synchronize, pf::file_share::read,
                pf::nt_disposition::open, kFileOptions, "the benchmark file could not be opened for reading");
    std::uint64_t read = 0;
    while (read < total) {
      // Asks for no more than what is left, and `read` advances by what actually arrived, so short
      // reads are made up by further rounds.
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, total - read));
      auto n = pf::files().read_file(h, buffer.data(), want);
      if (!n.ok()) fail_os("the benchmark file could not be read", n.error);
      if (n.value == 0) fail("benchmark file ended before the read pass completed");
      read += n.value;
    }
  }
  const double read_s = now_s() - start;

  // Megabytes per second to one decimal: 256 MB in 1.6 s gives 160.0. A span of zero yields 0.0
  // instead of a division by zero.
  result.seq_write_mb_s = write_s > 0 ? round1(size_mb / write_s) : 0.0;
  result.seq_read_mb_s = read_s > 0 ? round1(size_mb / read_s) : 0.0;
}

// Turns a summed latency into operations per second, one at a time: 200 operations in 0.05 s
// average 0.00025 s, which gives 4000. A zero count or zero time gives 0.
std::int64_t iops(double total_s, int count) {
  const double mean = count > 0 ? total_s / count : 0.0;
  return mean > 0 ? static_cast<std::int64_t>(std::llround(1.0 / mean)) : 0;
}

// Needs the file left by benchmark_sequential at its full size in the same folder. It reads at
// random offsets, confirms that the file is still the same one, then writes at those same offsets.
void benchmark_random_4k(const BenchFolder& f, int size_mb, DiskBenchmarkResult& result) {
  const std::uint64_t total = static_cast<std::uint64_t>(size_mb) * 1048576u;
  const std::uint64_t blocks = total / RANDOM_BLOCK_BYTES;
  // Takes no more samples than the file has blocks, and at least one.
  const int samples =
      static_cast<int>(std::clamp<std::uint64_t>(RANDOM_SAMPLES, 1, std::max<std::uint64_t>(blocks, 1)));
  auto engine = seeded_engine();
  // The upper bound is inclusive, hence the minus one, which relies on the file holding at least
  // one block. Each offset is a whole multiple of the block size, so an access stays within the
  // file; the same offset may come up twice.
  std::uniform_int_distribution<std::uint64_t> pick(0, blocks - 1);
  std::vector<std::uint64_t> offsets(static_cast<std::size_t>(samples));
  for (auto& o : offsets) o = pick(engine) * RANDOM_BLOCK_BYTES;

  std::vector<std::uint8_t> buffer(RANDOM_BLOCK_BYTES);
  double read_total = 0;
  {
    pf::FileHandle h =
        open_in(f, pf::file_access::generic_read | pf::file_access::synchronize, pf::file_share::read,
                pf::nt_disposition::open, kFileOptions, "the benchmark file could not be opened for reading");
    for (auto o : offsets) {
      // Only the seek and the read are timed. Opening the file and choosing the offsets stay
      // outside, so they do not lower the figure.
      const double t0 = now_s();
      seek(h, o);
      auto n = pf::files().read_file(h, buffer.data(), RANDOM_BLOCK_BYTES);
      if (!n.ok()) fail_os("the benchmark file could not be read", n.error);
      read_total += now_s() - t0;
      ++last_counts.random_reads;
    }
  }

  // The entry must still be the one plain file the run created, and the handle
  // written through must be that same file.
  std::optional<Identity> checked;
  {
    auto entry = pf::files().nt_create_file(
        f.handle, BENCHMARK_FILE_NAME, pf::file_access::read_attributes | pf::file_access::synchronize, 0,
        pf::file_share::all, pf::nt_disposition::open,
        pf::nt_option::open_reparse_point | pf::nt_option::synchronous_io_nonalert);
    if (!entry.ok()) fail(kChanged);
    checked = single_plain_file(entry.value);
  }
  if (!checked) fail(kChanged);
  auto rw = pf::files().nt_create_file(
      f.handle, BENCHMARK_FILE_NAME,
      pf::file_access::generic_read | pf::file_access::generic_write | pf::file_access::synchronize, 0,
      pf::file_share::read, pf::nt_disposition::open, kFileOptions | pf::nt_option::open_reparse_point);
  if (!rw.ok()) fail(kChanged);
  // Checked again on the handle that will do the writing, because the name could have come to mean
  // another file since the first check. From here on the handle shares neither write nor delete,
  // so the entry stays put during the writes.
  const auto now_identity = single_plain_file(rw.value);
  if (!now_identity || now_identity->volume != checked->volume || now_identity->index != checked->index)
    fail(kChanged);

  const std::vector<std::uint8_t> fill(RANDOM_BLOCK_BYTES, RANDOM_FILL);
  double write_total = 0;
  for (auto o : offsets) {
    const double t0 = now_s();
    seek(rw.value, o);
    write_all(rw.value, fill.data(), RANDOM_BLOCK_BYTES, "short write during the random write pass");
    write_total += now_s() - t0;
    ++last_counts.random_writes;
  }
  // Outside the timed total, so the write figure covers the calls alone. A failure to store the
  // data still fails the run before any random figures are set.
  flush(rw.value);

  result.rand_read_iops = iops(read_total, samples);
  result.rand_write_iops = iops(write_total, samples);
}

}  // namespace

// The measurement keys are present even after a failure, so readers must look at "ok" first.
// "error" appears only when there is one.
void to_json(Json& j, const DiskBenchmarkResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["drive"] = r.drive;
  j["test_size_mb"] = r.test_size_mb;
  j["seq_write_mb_s"] = r.seq_write_mb_s;
  j["seq_read_mb_s"] = r.seq_read_mb_s;
  j["rand_read_iops"] = r.rand_read_iops;
  j["rand_write_iops"] = r.rand_write_iops;
  j["measurement_note"] = r.measurement_note;
  if (r.error) j["error"] = *r.error;
}

std::optional<char> normalise_drive(const Json& drive) {
  if (drive.is_boolean()) return std::nullopt;
  std::string text = core::text::trim(value_text(drive));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return std::nullopt;
  const std::string rest = text.substr(1);
  if (rest.empty() || rest == ":" || rest == ":\\" || rest == ":/") return text[0];
  return std::nullopt;
}

// Returns either a value or an error text, never both. Whole numbers may arrive as an integer, a
// float or text, so 64, 64.0 and "+64" all give 64, while 64.5 and true are refused as not whole.
BoundedInt bounded_int(const Json& value, int minimum, int maximum, std::string_view label) {
  const std::string bounds = std::to_string(minimum) + " and " + std::to_string(maximum) + ".";
  const BoundedInt not_whole{std::nullopt, std::string(label) + " must be a whole number between " + bounds};
  long long n = 0;
  if (value.is_boolean()) return not_whole;
  if (value.is_number_integer()) {
    // Larger unsigned values are pinned to the signed maximum, as a plain conversion could wrap to
    // a negative number. The range test below then rejects them with the right message.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      n = INT64_MAX;
    else
      n = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return not_whole;
    // Converting a double outside the range of long long is undefined, so values beyond 9e18
    // either way are pinned first. 1e19 thus reports "must be between" rather than "not whole".
    n = d > 9e18 ? INT64_MAX : d < -9e18 ? INT64_MIN : static_cast<long long>(d);
  } else if (value.is_string()) {
    const std::string t = core::text::trim(value.get<std::string>());
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // At most 18 digits, leading zeros included, always fit in a long long, so stoll below cannot
    // throw for overflow. A sign without digits is refused here too.
    if (i >= t.size() || t.size() - i > 18) return not_whole;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return not_whole;
    n = std::stoll(t);
  } else {
    return not_whole;
  }
  if (n < minimum || n > maximum) return {std::nullopt, std::string(label) + " must be between " + bounds};
  return {static_cast<int>(n), std::nullopt};
}

// Checks all three inputs before touching the disk and reports one error, in the order drive,
// size, block. After that, failures are thrown by the helpers, caught here and returned in
// `error`, and the folder is removed on each path that got this far.
DiskBenchmarkResult run_native_benchmark(const Json& drive, const Json& size_mb, const Json& block_kb) {
  last_counts = {};
  const auto letter = normalise_drive(drive);
  const BoundedInt size =
      bounded_int(size_mb, MIN_BENCHMARK_SIZE_MB, MAX_BENCHMARK_SIZE_MB, "Benchmark size (MB)");
  BoundedInt block = bounded_int(block_kb, 4, 1024, "Benchmark block size (KB)");
  // The range alone is not enough: 100 passes it but is not in the list. The list is consulted
  // only when the range test gave a value, so an earlier error text is kept.
  if (block.value && std::find(VALID_SEQUENTIAL_BLOCK_KB.begin(), VALID_SEQUENTIAL_BLOCK_KB.end(),
                               *block.value) == VALID_SEQUENTIAL_BLOCK_KB.end())
    block = {std::nullopt, "Benchmark block size must be a power of two from 4 to 1024 KB."};

  DiskBenchmarkResult result;
  result.drive = letter ? std::string(1, *letter) : value_text(drive);
  result.test_size_mb = size.value.value_or(0);
  if (!letter) {
    result.error = "Choose a valid local drive letter (for example, C: or D:).";
    return result;
  }
  if (size.error) {
    result.error = size.error;
    return result;
  }
  if (block.error) {
    result.error = block.error;
    return result;
  }

  const std::string drive_name = std::string(1, *letter) + ":";
  // Declared outside the try block so that the cleanup after it can still reach the folder when a
  // phase throws.
  BenchFolder folder;
  try {
    const std::string root = drive_name + "\\";
    if (!existing_folder(root)) fail("Drive " + drive_name + " is not available.");
    auto space = pf::system().get_disk_free_space_ex(root);
    if (!space.ok()) fail_os(("the free space of " + drive_name + " could not be read").c_str(), space.error);
    // The reserve is added on top of the file's size, so the test itself does not fill the drive
    // to the last byte.
    const std::uint64_t need = static_cast<std::uint64_t>(*size.value) * 1048576u + FREE_SPACE_RESERVE_BYTES;
    if (space.value.free_bytes_available < need)
      fail("Not enough free space on " + drive_name + " (need " + std::to_string(*size.value) + "MB)");
    folder = create_benchmark_directory(*letter);
    last_counts.folder = folder.path;

    benchmark_sequential(folder, *size.value, *block.value, result);
    if (between_phases_hook) between_phases_hook(wp::join(folder.path, BENCHMARK_FILE_NAME));
    benchmark_random_4k(folder, *size.value, result);
    result.ok = true;
  } catch (const std::exception& e) {
    // Figures from a phase that had already finished stay in the result, but `ok` is set only
    // after both phases.
    result.error = e.what();
    core::log_hook::emit(core::log_hook::Level::error, "storage", "Benchmark error: " + *result.error);
  } catch (...) {
    result.error = "the benchmark failed";
    core::log_hook::emit(core::log_hook::Level::error, "storage", "Benchmark error: " + *result.error);
  }
  // By now the phases have closed their file handles. That matters because those handles do not
  // share delete, and the scratch file could not be opened for removal while one was open.
  remove_folder(folder);
  return result;
}

namespace test_hooks {
const RunCounts& last_run() { return last_counts; }
// Hands back the previous hook so that a test can put it back afterwards. An empty hook turns the
// call between the phases off.
PhaseHook set_between_phases_hook(PhaseHook hook) {
  return std::exchange(between_phases_hook, std::move(hook));
}
}  // namespace test_hooks

}  // namespace tavrin::optimize::storage

// The frame-capture tool's module. Two halves stand so far:
//
// The frame statistics record, pure (no platform call, no clock, no lock, no
// file; presentmon_frames.cpp): how the tool's CSV header resolves to record
// keys, how one row becomes a `FrameRecord`, and how a window of records
// becomes a `FrameMetrics`, the one statistics record every frame-rate figure
// of the system comes from. Every capture path feeds its rows through the same
// header resolution and the same `stream_metrics` (or a `FrameWindow`'s
// `metrics`, which answers what it answers for the same rows), so no two
// paths can disagree about a column or a formula. A missing input is never a zero: an
// "NA" cell is null, and a figure whose inputs are missing or too few is left
// out of the record.
//
// The frame caches every reader of frame statistics shares: the latest
// qualified window and a ring of the last twelve. `publish_metrics` is the
// only way in: a window that fails the qualification gate never reaches them,
// and a verification window passes the gate but refreshes nothing. The caches
// hold their own deep copies and hand every reader a copy of its own; they
// start empty with the process and are never stored.
//
// Readers never wait behind a publisher or a capture: the caches are written
// under PUBLICATION_LOCK (capture_evidence) and guarded by a small leaf lock of
// their own, which a reader takes alone for a moment.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/capture_evidence.h"
#include "capture/csv_record.h"
#include "capture/frame_cell_numbers.h"
#include "capture/frame_cell_texts.h"

namespace tavrin::capture {

// ---- The frame statistics record ----

// The statistics of one capture window: a flat, ordered JSON object whose keys
// are read by name (stored files, the dashboard). Qualification
// (CollectionWindow::qualify) and publication take it as it is.
using FrameMetrics = Json;

// The record schema every FrameRecord and FrameMetrics carries.
inline constexpr std::int64_t STREAM_SCHEMA = 1;
// A window needs this many positive frame times to be summarised at all.
inline constexpr std::size_t MIN_FRAMES = 10;
// Every latency, busy and display figure needs this many valid readings.
inline constexpr std::size_t MIN_BOTTLENECK_FRAMES = 10;
// Frame-to-frame changes above these are a visible problem and a jerk.
inline constexpr double DELTA_PROBLEM_MS = 8.0;
inline constexpr double DELTA_JERK_MS = 16.0;

inline constexpr std::string_view LOW_METHOD_P1 =
    "count-based: 1000 / the 99th-percentile frametime (one frame in a hundred)";
inline constexpr std::string_view LOW_METHOD_INTEGRAL =
    "time-weighted (CapFrameX 1.5.3 '1 % low integral', 2020-08-16): frametimes sorted descending and "
    "summed until 1 % of the window's time is covered";
inline constexpr std::string_view GENERATED_FRAMES_NOTE =
    "generated_frames counts only AMD AFMF and Intel XeSS-FG frames (PresentMon FrameType, "
    "--track_frame_type); DLSS Frame Generation frames are ordinary presents and are not counted, so 0 "
    "does not mean frame generation is off";
// The frame generators whose frames the tool marks as generated.
inline constexpr std::array<std::string_view, 2> FRAME_GEN_DETECTABLE = {"AMD AFMF", "Intel XeSS-FG"};
// Cells that mean "no value" (compared trimmed and case-insensitively).
inline constexpr std::array<std::string_view, 4> NA_TOKENS = {"na", "n/a", "", "-"};
// The two names of the frame interval column (normalised), one per schema.
inline constexpr std::array<std::string_view, 2> FRAMETIME_COLS = {"msbetweenpresents", "frametime"};

// The keys of a FrameRecord, one for each distinct key of STREAM_COLS.
enum class FrameKey : std::uint8_t {
  app,
  pid,
  swap_chain,
  runtime,
  sync_interval,
  present_flags,
  allows_tearing,
  present_mode,
  time_s,
  sim_start_interval_ms,
  frametime_ms,
  display_interval_ms,
  in_present_api_ms,
  render_present_latency_ms,
  until_displayed_ms,
  qpc_ms,
  app_start_interval_ms,
  cpu_busy_ms,
  cpu_wait_ms,
  gpu_latency_ms,
  gpu_time_ms,
  gpu_busy_ms,
  gpu_wait_ms,
  animation_error_ms,
  animation_time_s,
  flip_delay_ms,
  input_latency_ms,
  click_latency_ms,
  frame_type,
};
inline constexpr std::size_t kFrameKeyCount = static_cast<std::size_t>(FrameKey::frame_type) + 1;

enum class ValueType : std::uint8_t { text, integer, real };

// The record key's name as stored and served ("frametime_ms").
std::string_view key_name(FrameKey key);

// One row of the column map: the tool's column name, normalised (blanks
// removed, lower case, no byte-order mark), and the record key it fills.
struct StreamColumn {
  std::string_view name;
  FrameKey key;
  ValueType type;
};

// The column map; it serves both schemas of the tool, which name the frame
// interval "MsBetweenPresents" (1.x) or "FrameTime" (2.x).
inline constexpr std::array<StreamColumn, 30> STREAM_COLS = {{
    {"application", FrameKey::app, ValueType::text},
    {"processid", FrameKey::pid, ValueType::integer},
    {"swapchainaddress", FrameKey::swap_chain, ValueType::text},
    {"presentruntime", FrameKey::runtime, ValueType::text},
    {"syncinterval", FrameKey::sync_interval, ValueType::integer},
    {"presentflags", FrameKey::present_flags, ValueType::integer},
    {"allowstearing", FrameKey::allows_tearing, ValueType::integer},
    {"presentmode", FrameKey::present_mode, ValueType::text},
    {"timeinseconds", FrameKey::time_s, ValueType::real},
    {"msbetweensimulationstart", FrameKey::sim_start_interval_ms, ValueType::real},
    {"msbetweenpresents", FrameKey::frametime_ms, ValueType::real},
    {"frametime", FrameKey::frametime_ms, ValueType::real},
    {"msbetweendisplaychange", FrameKey::display_interval_ms, ValueType::real},
    {"msinpresentapi", FrameKey::in_present_api_ms, ValueType::real},
    {"msrenderpresentlatency", FrameKey::render_present_latency_ms, ValueType::real},
    {"msuntildisplayed", FrameKey::until_displayed_ms, ValueType::real},
    {"cpustartqpctimeinms", FrameKey::qpc_ms, ValueType::real},
    {"msbetweenappstart", FrameKey::app_start_interval_ms, ValueType::real},
    {"mscpubusy", FrameKey::cpu_busy_ms, ValueType::real},
    {"mscpuwait", FrameKey::cpu_wait_ms, ValueType::real},
    {"msgpulatency", FrameKey::gpu_latency_ms, ValueType::real},
    {"msgputime", FrameKey::gpu_time_ms, ValueType::real},
    {"msgpubusy", FrameKey::gpu_busy_ms, ValueType::real},
    {"msgpuwait", FrameKey::gpu_wait_ms, ValueType::real},
    {"msanimationerror", FrameKey::animation_error_ms, ValueType::real},
    {"animationtime", FrameKey::animation_time_s, ValueType::real},
    {"msflipdelay", FrameKey::flip_delay_ms, ValueType::real},
    {"msallinputtophotonlatency", FrameKey::input_latency_ms, ValueType::real},
    {"msclicktophotonlatency", FrameKey::click_latency_ms, ValueType::real},
    {"frametype", FrameKey::frame_type, ValueType::text},
}};

// Each key's type, as the column map gives it.
inline constexpr std::array<ValueType, kFrameKeyCount> FRAME_KEY_TYPES = [] {
  std::array<ValueType, kFrameKeyCount> types{};
  for (const StreamColumn& c : STREAM_COLS) types[static_cast<std::size_t>(c.key)] = c.type;
  return types;
}();
constexpr ValueType key_type(FrameKey key) { return FRAME_KEY_TYPES[static_cast<std::size_t>(key)]; }

// A set of record keys: the keys a usable header carries (`columns_available`),
// which tells a column the tool did not write from one whose cells are empty.
class ColumnSet {
 public:
  bool contains(FrameKey key) const { return (bits_ >> static_cast<unsigned>(key)) & 1u; }
  void insert(FrameKey key) { bits_ |= 1u << static_cast<unsigned>(key); }
  bool empty() const { return bits_ == 0; }
  // The key names, sorted.
  std::vector<std::string> names() const;
  friend bool operator==(ColumnSet, ColumnSet) = default;

 private:
  std::uint32_t bits_ = 0;
};

// What a header column fills: a record key of its type, or nothing.
struct ColumnKey {
  FrameKey key;
  ValueType type;
  friend bool operator==(ColumnKey, ColumnKey) = default;
};
using HeaderKeys = std::vector<std::optional<ColumnKey>>;

struct ResolvedHeader {
  std::optional<HeaderKeys> keys;  // one entry per header cell; nullopt: the header is unusable
  ColumnSet columns_available;     // empty when unusable
};

// The keys of a header row: each cell normalised (every blank removed, lower
// case, leading byte-order marks dropped) and looked up in STREAM_COLS. A
// header none of whose columns fills `frametime_ms` is unusable: (nullopt,
// empty set).
ResolvedHeader resolve_header(std::span<const std::string_view> cells);

// One frame row, normalised: a flat record of the keys its header carries, in
// header order, each holding a value of the key's type or null (an absent key
// is neither 0 nor null). Rows the live stream produces add their arrival
// times and row number.
class FrameRecord {
 public:
  bool has(FrameKey key) const { return (present_ >> static_cast<unsigned>(key)) & 1u; }
  bool is_null(FrameKey key) const { return (null_ >> static_cast<unsigned>(key)) & 1u; }
  // The key's value; nullopt when the key is absent, null, or of another type.
  // (Inline: a window's statistics read a few of them from every record.)
  std::optional<double> real(FrameKey key) const {
    if (!holds(key, ValueType::real)) return std::nullopt;
    return real_value(key);
  }
  // The keys that hold a value (carried and not null), as bits by key, and a
  // real key's value unchecked (meaningful only when its bit is set): for a
  // pass over many records that tests many keys at once.
  std::uint32_t valued_keys() const { return present_ & ~null_; }
  double real_value(FrameKey key) const { return std::bit_cast<double>(value_bits(key)); }
  std::optional<std::int64_t> integer(FrameKey key) const {
    if (!holds(key, ValueType::integer)) return std::nullopt;
    return std::bit_cast<std::int64_t>(value_bits(key));
  }
  std::optional<std::string_view> text(FrameKey key) const {
    if (!holds(key, ValueType::text)) return std::nullopt;
    const std::size_t t = text_slot(key);
    if (const SpilledTexts* heap = spilled_.p.get())
      return std::string_view(heap->data.data() + heap->spans[t].first, heap->spans[t].second);
    return std::string_view(inline_text_.data() + inline_spans_[2 * t], inline_spans_[2 * t + 1]);
  }

  // Each setter adds the key (at the end, the first time) or replaces its
  // value. A value of another type than the key's raises std::invalid_argument.
  // reserve_text makes room for this many bytes of text values.
  // (Inline: every cell of every row of a capture goes through one.)
  void set_real(FrameKey key, double value) {
    if (key_type(key) != ValueType::real) wrong_type("not a real-valued frame key");
    value_bits(key) = std::bit_cast<std::uint64_t>(value);
    add(key, false);
  }
  void set_integer(FrameKey key, std::int64_t value) {
    if (key_type(key) != ValueType::integer) wrong_type("not an integer frame key");
    value_bits(key) = std::bit_cast<std::uint64_t>(value);
    add(key, false);
  }
  void set_text(FrameKey key, std::string_view value);
  void set_null(FrameKey key) { add(key, true); }
  void reserve_text(std::size_t bytes) {
    if (bytes > kInlineText) spill(kInlineText + bytes);
  }

  // The keys the record carries, in the order they were first set.
  std::span<const FrameKey> keys() const { return {order_.data(), count_}; }

 private:
  // The record is laid out for the pass a window's statistics make over many
  // of them: what that pass reads (the key bits, the values and texts below
  // marked hot) lies together at the front, in the first three cache lines,
  // and the rest after it, so the pass draws a fraction of each record
  // through the cache instead of all of it.
  static constexpr std::array<FrameKey, 12> kHotValues = {
      FrameKey::frametime_ms,     FrameKey::until_displayed_ms, FrameKey::display_interval_ms,
      FrameKey::input_latency_ms, FrameKey::click_latency_ms,   FrameKey::render_present_latency_ms,
      FrameKey::gpu_latency_ms,   FrameKey::gpu_busy_ms,        FrameKey::cpu_busy_ms,
      FrameKey::gpu_wait_ms,      FrameKey::sync_interval,      FrameKey::allows_tearing};
  static constexpr std::size_t kValueSlots = 12;  // hot values; as many cold ones
  // Each number key's place: below kValueSlots among the hot values, else
  // among the cold ones (at the place less kValueSlots).
  static constexpr std::array<std::uint8_t, kFrameKeyCount> kSlots = [] {
    std::array<std::uint8_t, kFrameKeyCount> slots{};
    std::uint8_t cold = kValueSlots;
    for (std::size_t k = 0; k < kFrameKeyCount; ++k) {
      if (FRAME_KEY_TYPES[k] == ValueType::text) continue;
      bool hot = false;
      for (std::size_t h = 0; h < kHotValues.size(); ++h)
        if (static_cast<std::size_t>(kHotValues[h]) == k) {
          slots[k] = static_cast<std::uint8_t>(h);
          hot = true;
        }
      if (!hot) slots[k] = cold++;
    }
    return slots;
  }();
  // Each text key's place among the five, and whether it is one of the texts
  // the statistics compare (swap chain, present mode, frame type), which are
  // kept from the front of the inline room; the others from its back.
  static constexpr std::array<std::uint8_t, kFrameKeyCount> kTextSlots = [] {
    std::array<std::uint8_t, kFrameKeyCount> slots{};
    std::uint8_t next = 0;
    for (std::size_t k = 0; k < kFrameKeyCount; ++k)
      if (FRAME_KEY_TYPES[k] == ValueType::text) slots[k] = next++;
    return slots;
  }();
  static constexpr bool hot_text(FrameKey key) {
    return key == FrameKey::swap_chain || key == FrameKey::present_mode || key == FrameKey::frame_type;
  }
  static constexpr std::size_t text_slot(FrameKey key) { return kTextSlots[static_cast<std::size_t>(key)]; }
  const std::uint64_t& value_bits(FrameKey key) const {
    const std::size_t s = kSlots[static_cast<std::size_t>(key)];
    return s < kValueSlots ? hot_values_[s] : cold_values_[s - kValueSlots];
  }
  std::uint64_t& value_bits(FrameKey key) {
    const std::size_t s = kSlots[static_cast<std::size_t>(key)];
    return s < kValueSlots ? hot_values_[s] : cold_values_[s - kValueSlots];
  }
  bool holds(FrameKey key, ValueType type) const {
    return (((present_ & ~null_) >> static_cast<unsigned>(key)) & 1u) && key_type(key) == type;
  }
  [[gnu::always_inline]] void add(FrameKey key, bool null) {
    const std::uint32_t bit = 1u << static_cast<unsigned>(key);
    if (!(present_ & bit)) {
      present_ |= bit;
      order_[count_++] = key;
    }
    null_ = null ? null_ | bit : null_ & ~bit;
  }
  [[noreturn]] static void wrong_type(const char* what);
  // Text values nearly always fit the record's own room (a row's texts: an
  // application, a swap chain, a runtime, a present mode, a frame type); when
  // they do not, all of them move to one buffer on the heap.
  static constexpr std::size_t kInlineText = 96;
  struct SpilledTexts {
    std::array<std::pair<std::uint32_t, std::uint32_t>, 5> spans{};  // (offset, size) per text key
    std::string data;
  };
  // The heap buffer, copied with the record.
  struct SpilledPtr {
    std::unique_ptr<SpilledTexts> p;
    SpilledPtr() = default;
    SpilledPtr(const SpilledPtr& o) : p(o.p ? std::make_unique<SpilledTexts>(*o.p) : nullptr) {}
    SpilledPtr& operator=(const SpilledPtr& o) {
      if (this != &o) p = o.p ? std::make_unique<SpilledTexts>(*o.p) : nullptr;
      return *this;
    }
    SpilledPtr(SpilledPtr&&) noexcept = default;
    SpilledPtr& operator=(SpilledPtr&&) noexcept = default;
    ~SpilledPtr() = default;
  };
  void spill(std::size_t room);

  // Hot: read for every record by a window's statistics.
  std::uint32_t present_ = 0;
  std::uint32_t null_ = 0;
  std::array<std::uint64_t, kValueSlots> hot_values_{};  // a real's or an integer's bits
  SpilledPtr spilled_;                                   // null while the texts are inline
  std::array<std::uint8_t, 10> inline_spans_{};          // (offset, size) per text key, inline
  std::uint8_t front_used_ = 0;                          // inline_text_[0, front_used_): hot texts
  std::uint8_t back_start_ = kInlineText;                // inline_text_[back_start_, end): the others
  std::uint8_t count_ = 0;
  std::array<char, kInlineText> inline_text_{};
  // Cold.
  std::array<std::uint64_t, kValueSlots> cold_values_{};
  std::array<FrameKey, kFrameKeyCount> order_{};

 public:
  // How far into a record the values and texts a window's statistics read
  // reach (the inline texts they compare come first in the text room).
  static constexpr std::size_t kHotBytes = 192;
  // The number keys those statistics read, and their values' bits in this
  // order (meaningful where the key holds a value): for a pass that copies
  // them out of many records at once.
  static constexpr std::array<FrameKey, kValueSlots> kHotNumbers = kHotValues;
  const std::array<std::uint64_t, kValueSlots>& hot_number_bits() const { return hot_values_; }

  // Set by the live stream: arrival on the wall clock (seconds since 1970) and
  // on the monotonic clock (seconds), and the stream's row number from 1.
  std::optional<double> ts;
  std::optional<double> arrival_mono;
  std::optional<std::int64_t> stream_sequence;
};

// {"schema": 1, the keys in order (null where null), then ts, arrival_mono and
// stream_sequence where set}: the record as stored and served.
Json to_json(const FrameRecord& record);

// A cell's trimmed text, or nullopt for an absent cell or an NA token.
std::optional<std::string_view> na(std::optional<std::string_view> cell);

// The record of one row, or nullopt when `keys` is nullopt, the row has
// another number of cells than the header, or its frame time is null or
// negative (0 is a frame). Text is the trimmed cell; an integer is a decimal
// whole number (a sign allowed); a real is a decimal number (an exponent
// allowed); an NA token, a cell that does not convert and a real that is not
// finite are null. Where a header carries both frame interval columns, cells
// apply left to right: the right-most supplies the value.
std::optional<FrameRecord> record_from_cells(const std::optional<HeaderKeys>& keys,
                                             std::span<const std::string_view> cells);
// The same into `record`, a fresh (default) record: true where
// record_from_cells answers a record, which `record` then equals; false where it
// answers nullopt, `record` then holding whatever was read. For a reader that
// keeps many rows: each is made once, where it is kept, instead of being moved
// there.
bool read_record(const std::optional<HeaderKeys>& keys, std::span<const std::string_view> cells,
                 FrameRecord& record);

// The same for one line of the tool's CSV, split as `splitter` splits it: a
// line without quotes is converted as its cells are found, any other through
// `splitter`. For the live stream, which reads every row into a record.
bool read_record_line(const std::optional<HeaderKeys>& keys, std::string_view line,
                      CsvRecordSplitter& splitter, FrameRecord& record);

// A window of frames kept as compact columns: for each row, the keys it holds
// a value for and the values of the keys a window's statistics read (the
// frame, display, latency and busy times, the sync interval and tearing flag,
// the swap chain, present mode and frame type; texts as places in the
// window's own list of the distinct texts of their column). A summary then
// reads a few dense lists instead of whole records, and a reader that only
// summarises keeps a small fraction of what a FrameRecord holds.
class FrameWindow {
 public:
  // What a row's reader does with the cells of one header's rows, decided
  // once for the header: the cells of the keys kept here, in order, each
  // with its key, type and place among the window's columns. The cells of
  // the other keys are never looked at.
  class RowPlan {
   public:
    explicit RowPlan(const std::optional<HeaderKeys>& keys);
    bool usable() const { return usable_; }
    struct Step {
      std::uint32_t cell;  // the cell's column
      std::uint32_t bit;   // its key's bit among a row's valued keys
      ValueType type;
      std::uint8_t place;  // among the window's kept keys of the type
    };

   private:
    friend class FrameWindow;
    std::vector<Step> steps_;
    std::size_t cells_ = 0;  // a row's cells
    bool usable_ = false;
    // The cell that gives each checked key its value (the right-most of the
    // key's columns, as cells apply left to right), or kNoCell.
    static constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
    std::array<std::uint32_t, 3> checked_{kNoCell, kNoCell, kNoCell};  // pid, app, qpc_ms
  };

  // What a reader checks or keeps of a row beside the window's keys, as
  // read_record would read them: the process id, the application (a view
  // that holds until the next line is read) and the qpc time, each nullopt
  // where the row holds no value of the key; and whether the line went
  // through the splitter (a line without a quote never does, and only a
  // line with one can hold an unclosed quote); and whether every byte of
  // the line was seen to be ASCII on the way (false where that is not known:
  // a reader that must refuse a file that is not UTF-8 checks such a line
  // itself). Meaningful for every line read, frame or not.
  struct RowChecks {
    std::optional<std::int64_t> pid;
    std::optional<std::string_view> app;
    std::optional<double> qpc_ms;
    bool split = false;
    bool ascii = false;
  };

  // Appends the row when read_record would answer true for it (a frame), and
  // answers whether it did; a row that is no frame leaves the window as it
  // was. Only the cells of the keys kept here are converted.
  bool read_row(const RowPlan& plan, std::span<const std::string_view> cells);
  // The same for one line of the tool's CSV, split as `splitter` splits it:
  // a line without quotes is read where its cells lie, any other through
  // `splitter`.
  bool read_line(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter);
  // The same, with the row's checked cells into `checks` (meaningful when
  // it answers true).
  bool read_line(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter, RowChecks& checks);
  // The same with the plan made for the one row (a reader of many rows makes
  // it once).
  bool read_row(const std::optional<HeaderKeys>& keys, std::span<const std::string_view> cells) {
    return read_row(RowPlan(keys), cells);
  }
  bool read_line(const std::optional<HeaderKeys>& keys, std::string_view line, CsvRecordSplitter& splitter) {
    return read_line(RowPlan(keys), line, splitter);
  }
  // Appends a record as it is, frame or not. Its reals are kept as doubles:
  // a window of records is one kept in memory and summarised again and
  // again, where reading scaled values back would cost each summary a
  // division a value and spare no memory first touched.
  void push_back(const FrameRecord& record);
  std::size_t size() const { return rows_; }
  // stream_metrics and dominant_swap_chain (below) of the records the rows
  // would have made.
  FrameMetrics metrics(ColumnSet columns_available = {},
                       const std::optional<std::string>& swap_chain = std::nullopt,
                       const Json& target_fps = Json(), double open_run_ms = 0.0) const;
  std::optional<std::string> dominant_swap_chain() const;
  bool empty() const { return rows_ == 0; }
  void reserve(std::size_t rows);
  // Drops every row, keeping the room made for them.
  void clear();

  // The kept keys: reals, integers and texts, each list in this order.
  static constexpr std::array<FrameKey, 10> kReals = {
      FrameKey::frametime_ms,     FrameKey::until_displayed_ms, FrameKey::display_interval_ms,
      FrameKey::input_latency_ms, FrameKey::click_latency_ms,   FrameKey::render_present_latency_ms,
      FrameKey::gpu_latency_ms,   FrameKey::gpu_busy_ms,        FrameKey::cpu_busy_ms,
      FrameKey::gpu_wait_ms};
  static constexpr std::array<FrameKey, 2> kIntegers = {FrameKey::sync_interval, FrameKey::allows_tearing};
  static constexpr std::array<FrameKey, 3> kTexts = {FrameKey::swap_chain, FrameKey::present_mode,
                                                     FrameKey::frame_type};

  // A column's distinct texts, in the order first kept.
  struct TextColumn {
    std::vector<std::string> texts;
    // Finds or adds a text: rows mostly repeat their predecessor's text, which
    // is tried first.
    std::uint32_t place_of(std::string_view text) {
      if (last_ < texts.size() && same_as_last(text)) return last_;
      return find_or_add(text);
    }
    std::optional<std::uint32_t> find(std::string_view text) const;
    void clear();

   private:
    bool same_as_last(std::string_view text) const { return frame_cell_texts::same_text(texts[last_], text); }
    std::uint32_t find_or_add(std::string_view text);
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    static constexpr std::size_t kLookedThrough = 8;  // find_or_add's
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> places_;
    std::uint32_t last_ = 0;  // the place found last
  };

  // Read by the summaries. A column is empty until a row holds its key, and
  // then as long as the window.
  std::span<const std::uint32_t> valued() const { return {valued_.values.get(), rows_}; }  // valued_keys
  // Real column i, one value a row (meaningful where the row holds the key):
  // kept as whole numbers of the column's decimals while every value held is
  // one that fits in 32 bits (the tool writes four decimals), else as
  // doubles; read back, each is the very double the row's cell gave. Empty
  // while no row holds the key.
  struct Reals {
    frame_cell_numbers::RealValues values;
    std::size_t rows = 0;
    std::size_t size() const { return rows; }
    bool empty() const { return rows == 0; }
    double operator[](std::size_t row) const { return values[row]; }
  };
  Reals real(std::size_t i) const;
  const TextColumn& text(std::size_t i) const { return texts_[i]; }
  // f(values) with integer column i, one value a row (meaningful where the
  // row holds the key): `const std::int8_t*` while every value fits in eight
  // bits, else `const std::int64_t*`; null while no row holds the key.
  template <class F>
  decltype(auto) with_integers(std::size_t i, F&& f) const {
    return with_column(kIntegers[i], integers_[i], f);
  }
  // f(places) with each row's place in text(i).texts (meaningful where the
  // row holds the key): `const std::uint8_t*` while the column has at most
  // 256 texts, else `const std::uint32_t*`; null while no row holds the key.
  template <class F>
  decltype(auto) with_text_rows(std::size_t i, F&& f) const {
    return with_column(kTexts[i], text_rows_[i], f);
  }

 private:
  // A column's values, in room made without filling it (and kept when the
  // window is cleared).
  template <class T>
  struct Column {
    std::unique_ptr<T[]> values;
    std::size_t room = 0;
    // Room for n values, the first `keep` kept.
    void make_room(std::size_t n, std::size_t keep) {
      auto fresh = std::make_unique_for_overwrite<T[]>(n);
      if (keep > 0) std::copy_n(values.get(), keep, fresh.get());
      values = std::move(fresh);
      room = n;
    }
  };
  template <class T>
  std::span<const T> listed(FrameKey key, const Column<T>& column) const {
    if (!((listed_ >> static_cast<unsigned>(key)) & 1u)) return {};
    return {column.values.get(), rows_};
  }
  // A column of small whole numbers (flags, places), kept a byte a value:
  // nearly every row holds a value that fits, and a window's memory is
  // mostly what its rows' values fill. The first value that does not fit
  // moves the column, rows before it included, to the wide type for good
  // (until the window is cleared).
  template <class Narrow, class Wide>
  struct NarrowColumn {
    Column<Narrow> narrow;
    Column<Wide> wide;
    bool widened = false;
    static bool fits(Wide v) { return static_cast<Wide>(static_cast<Narrow>(v)) == v; }
  };
  template <class Narrow, class Wide, class F>
  decltype(auto) with_column(FrameKey key, const NarrowColumn<Narrow, Wide>& column, F& f) const {
    const bool held = (listed_ >> static_cast<unsigned>(key)) & 1u;
    if (column.widened) return f(held ? static_cast<const Wide*>(column.wide.values.get()) : nullptr);
    return f(held ? static_cast<const Narrow*>(column.narrow.values.get()) : nullptr);
  }
  // Row `row`'s value of a listed narrow column.
  template <class Narrow, class Wide>
  [[gnu::always_inline]] void put(NarrowColumn<Narrow, Wide>& column, std::size_t row, Wide v) {
    if (!column.widened && column.fits(v)) [[likely]]
      column.narrow.values[row] = static_cast<Narrow>(v);
    else
      put_wide(column, row, v);
  }
  template <class Narrow, class Wide>
  void put_wide(NarrowColumn<Narrow, Wide>& column, std::size_t row, Wide v);
  // A column of reals: whole numbers of `decimals` decimals, or once a value
  // does not fit (too many decimals or digits, an exponent's tiny or huge
  // value, a negative zero) doubles, the rows before it included, until the
  // window is cleared.
  struct RealColumn {
    Column<std::int32_t> scaled;
    Column<double> wide;
    bool widened = false;
    std::uint8_t decimals = 0;
  };
  // A row's value of a real column: `scaled` / 10^decimals, or `v` where
  // `decimals` is frame_cell_numbers::kNotScaled. A row that does not hold
  // the key keeps 0 (or, once widened, whatever it was read with).
  [[gnu::always_inline]] void put_real(RealColumn& column, std::size_t row, bool held, double v,
                                       std::int32_t scaled, std::uint8_t decimals) {
    if (column.widened) {
      column.wide.values[row] = decimals == frame_cell_numbers::kNotScaled
                                    ? v
                                    : static_cast<double>(scaled) / frame_cell_numbers::kScales[decimals];
    } else if (!held) {
      column.scaled.values[row] = 0;
    } else if (decimals == column.decimals) [[likely]] {
      column.scaled.values[row] = scaled;
    } else {
      put_real_otherwise(column, row, v, scaled, decimals);
    }
  }
  void put_real_otherwise(RealColumn& column, std::size_t row, double v, std::int32_t scaled,
                          std::uint8_t decimals);
  // The column's values before `row` times 10^more, if each still fits.
  bool rescale(RealColumn& column, std::size_t row, std::uint8_t more);
  void widen(RealColumn& column, std::size_t row);
  void append_row(std::uint32_t valued, const double* reals, const std::int32_t* scaled,
                  const std::uint8_t* decimals, const std::int64_t* integers, const std::string_view* texts);
  // read_row and read_line, with the checked cells into `checks` where not
  // null.
  bool read_cells(const RowPlan& plan, std::span<const std::string_view> cells, RowChecks* checks);
  bool read_split_line(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                       RowChecks* checks);
  bool read_line_checked(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                         RowChecks* checks);
  // read_line_checked's body, compiled for the baseline and for a processor
  // with POPCNT and BMI1, which read_line_checked calls where it has them.
  template <bool kBitOps>
  bool read_line_with(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                      RowChecks* checks);
  bool read_line_baseline(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                          RowChecks* checks);
  bool read_line_bit_ops(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                         RowChecks* checks);
  // Room for `rows` rows in the key sets and every listed column.
  void grow(std::size_t rows);
  // Lists the columns of the kept keys in `fresh`, as held by no row so far.
  void list(std::uint32_t fresh);

  std::size_t rows_ = 0;
  std::size_t room_ = 0;  // in the key sets and every listed column
  Column<std::uint32_t> valued_;
  std::uint32_t listed_ = 0;  // the kept keys some row has held: their columns are listed
  std::array<RealColumn, kReals.size()> reals_;
  // Records put in: the reals kept as the doubles they are (until cleared).
  bool reals_wide_ = false;
  std::array<NarrowColumn<std::int8_t, std::int64_t>, kIntegers.size()> integers_;
  std::array<NarrowColumn<std::uint8_t, std::uint32_t>, kTexts.size()> text_rows_;
  std::array<TextColumn, kTexts.size()> texts_;
  std::vector<std::uint32_t> bounds_;  // where a line's cells lie (find_cells), kept from line to line
};

// The swap chain carried by the most records (empty values not counted), the
// first seen on a tie; nullopt when no record carries one.
std::optional<std::string> dominant_swap_chain(std::span<const FrameRecord> records);

// True only for a present mode that is text and, trimmed and lower-cased,
// begins with "composed:" (a present through the desktop compositor, such as
// "Composed: Flip"); "Hardware Composed: Independent Flip" is not one.
bool is_composed_path(const Json& mode);

// The statistics of one window of records in presentation order: the
// FrameMetrics record, without qualification fields, or an empty object when
// fewer than MIN_FRAMES positive frame times remain (or a figure would not be
// finite). `columns_available` says which columns the tool wrote;
// `swap_chain` restricts the window to one chain when any record carries it
// (and is reported either way); `target_fps` (a JSON number that is no truth
// value, finite and above 0, else ignored) adds the over-budget figures;
// `open_run_ms` is the over-budget run the previous window of a continuous
// collection left open.
FrameMetrics stream_metrics(std::span<const FrameRecord> records, ColumnSet columns_available = {},
                            const std::optional<std::string>& swap_chain = std::nullopt,
                            const Json& target_fps = Json(), double open_run_ms = 0.0);

// The reduced figures of a bare list of frame times (non-positive ones dropped;
// an empty object below MIN_FRAMES): the fps averages and lows, the average and
// 99th-percentile frame time, the stutter count, the biggest hitch, the frame
// count, and the consecutive-delta and over-budget figures.
FrameMetrics metrics_from_frametimes(std::span<const double> frametimes, const Json& target_fps = Json(),
                                     double open_run_ms = 0.0);

// The first header name whose normalised form names the frame interval.
std::optional<std::string> frametime_column(std::span<const std::string_view> names);

// ---- The frame caches ----

// The newest window counts as current for this long after it ended.
inline constexpr double LATEST_MAX_AGE_S = 300.0;
// The ring keeps this many windows, the oldest dropped first.
inline constexpr std::size_t RECENT_MAX = 12;
// recent_metrics' default age limit.
inline constexpr double RECENT_DEFAULT_AGE_S = 600.0;

// A publication guard: answers, under PUBLICATION_LOCK, whether the window may
// still be committed (the stream or session it belongs to is unchanged).
using PublicationGuard = std::function<bool()>;

// One set of caches; the process has one (below), tests make their own.
class FrameCaches {
 public:
  // `wall_clock`: the clock windows' end times are compared with (default: the
  // platform's wall clock, in seconds since 1970).
  explicit FrameCaches(SecondsClock wall_clock = {});

  // True when the window was committed: it passed is_qualified and the guard
  // (when given) answered true. A verification window (by flag or by its
  // `evidence_kind`) is then accepted without touching the caches. Never
  // raises; a guard that raises refuses the commit.
  bool publish_metrics(const Json& metrics, bool verification = false, const PublicationGuard& guard = {});

  // A copy of the latest window when it ended 0 to 300 s ago; nullopt otherwise
  // or before anything was published.
  std::optional<Json> latest_metrics() const;

  // Copies of the ring's windows that ended 0 to `max_age_s` seconds ago,
  // oldest first, each with `ts` (its end time) added.
  Json recent_metrics(double max_age_s = RECENT_DEFAULT_AGE_S) const;

  // (start_ts, end_ts) of the latest window, or nullopt.
  std::optional<std::pair<double, double>> latest_capture_span() const;

 private:
  struct Entry {
    double ts = 0;
    double start_ts = 0;
    std::shared_ptr<const Json> metrics;
  };

  SecondsClock wall_clock_;
  mutable std::mutex mutex_;  // leaf: guards the two fields below
  std::optional<Entry> latest_;
  std::vector<Entry> ring_;  // oldest first, at most RECENT_MAX
};

// The process-wide caches and their operations.
FrameCaches& frame_caches();
bool publish_metrics(const Json& metrics, bool verification = false, const PublicationGuard& guard = {});
std::optional<Json> latest_metrics();
Json recent_metrics(double max_age_s = RECENT_DEFAULT_AGE_S);
std::optional<std::pair<double, double>> latest_capture_span();

}  // namespace tavrin::capture

// The frame window's row store: its columns, kept narrow while their values
// allow, and the reader that puts a row's cells straight into them. Pure, as
// the rest of the frame statistics record: the fuzz target builds it in.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "capture/csv_record.h"
#include "capture/frame_cell_numbers.h"
#include "capture/frame_cell_texts.h"
#include "capture/presentmon.h"

namespace tavrin::capture {

namespace {

using namespace frame_cell_numbers;
using namespace frame_cell_texts;

constexpr std::size_t row_key_index(FrameKey key) { return static_cast<std::size_t>(key); }
constexpr std::uint32_t row_key_bit(FrameKey key) { return 1u << row_key_index(key); }

// Each kept key's place among the window's kept keys of its type.
constexpr std::uint8_t kNotKept = 0xFF;
constexpr std::array<std::uint8_t, kFrameKeyCount> kWindowPlaces = [] {
  std::array<std::uint8_t, kFrameKeyCount> places{};
  places.fill(kNotKept);
  for (std::size_t i = 0; i < FrameWindow::kReals.size(); ++i)
    places[row_key_index(FrameWindow::kReals[i])] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < FrameWindow::kIntegers.size(); ++i)
    places[row_key_index(FrameWindow::kIntegers[i])] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < FrameWindow::kTexts.size(); ++i)
    places[row_key_index(FrameWindow::kTexts[i])] = static_cast<std::uint8_t>(i);
  return places;
}();
constexpr std::uint32_t kKeptKeys = [] {
  std::uint32_t bits = 0;
  for (FrameKey k : FrameWindow::kReals) bits |= 1u << row_key_index(k);
  for (FrameKey k : FrameWindow::kIntegers) bits |= 1u << row_key_index(k);
  for (FrameKey k : FrameWindow::kTexts) bits |= 1u << row_key_index(k);
  return bits;
}();

}  // namespace

std::uint32_t FrameWindow::TextColumn::find_or_add(std::string_view text) {
  // A column of a few texts (the tool writes two or three present modes and
  // frame types, and alternates between them from row to row) is looked
  // through before it is hashed: a text is a few words compared.
  if (texts.size() <= kLookedThrough)
    for (std::size_t place = 0; place < texts.size(); ++place)
      if (frame_cell_texts::same_text(texts[place], text)) return last_ = static_cast<std::uint32_t>(place);
  auto it = places_.find(text);
  if (it == places_.end()) {
    it = places_.emplace(std::string(text), static_cast<std::uint32_t>(texts.size())).first;
    texts.emplace_back(text);
  }
  return last_ = it->second;
}

std::optional<std::uint32_t> FrameWindow::TextColumn::find(std::string_view text) const {
  const auto it = places_.find(text);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

void FrameWindow::TextColumn::clear() {
  texts.clear();
  places_.clear();
  last_ = 0;
}

void FrameWindow::clear() {
  rows_ = 0;
  listed_ = 0;
  for (auto& column : texts_) column.clear();
  // A column widened for one window starts narrow again (its wide room kept).
  for (auto& column : reals_) {
    column.widened = false;
    column.decimals = 0;
  }
  reals_wide_ = false;
  for (auto& column : integers_) column.widened = false;
  for (auto& column : text_rows_) column.widened = false;
}

void FrameWindow::grow(std::size_t rows) {
  if (rows <= room_) return;
  valued_.make_room(rows, rows_);
  for (std::size_t i = 0; i < kReals.size(); ++i) {
    if (!(listed_ & row_key_bit(kReals[i]))) continue;
    if (reals_[i].widened)
      reals_[i].wide.make_room(rows, rows_);
    else
      reals_[i].scaled.make_room(rows, rows_);
  }
  const auto grow_narrow = [&](auto& column) {
    if (column.widened)
      column.wide.make_room(rows, rows_);
    else
      column.narrow.make_room(rows, rows_);
  };
  for (std::size_t i = 0; i < kIntegers.size(); ++i)
    if (listed_ & row_key_bit(kIntegers[i])) grow_narrow(integers_[i]);
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (listed_ & row_key_bit(kTexts[i])) grow_narrow(text_rows_[i]);
  room_ = rows;
}

template <class Narrow, class Wide>
void FrameWindow::put_wide(NarrowColumn<Narrow, Wide>& column, std::size_t row, Wide v) {
  if (!column.widened) {
    if (column.wide.room < room_) column.wide.make_room(room_, 0);
    std::copy_n(column.narrow.values.get(), row, column.wide.values.get());
    column.widened = true;
  }
  column.wide.values[row] = v;
}

FrameWindow::Reals FrameWindow::real(std::size_t i) const {
  if (!((listed_ >> static_cast<unsigned>(kReals[i])) & 1u)) return {};
  const RealColumn& column = reals_[i];
  Reals out;
  out.rows = rows_;
  if (column.widened)
    out.values.wide = column.wide.values.get();
  else
    out.values.scaled = column.scaled.values.get();
  out.values.divisor = kScales[column.decimals];
  return out;
}

// A value whose whole number is not of the column's decimals: with fewer
// decimals it is scaled up to them, with more the column's values so far
// are, while they fit; a value read the long way (or from a record) is kept
// as a whole number where one of the column's decimals, or of a few more,
// gives it back exactly. Anything else widens the column.
void FrameWindow::put_real_otherwise(RealColumn& column, std::size_t row, double v, std::int32_t scaled,
                                     std::uint8_t decimals) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  if (decimals != kNotScaled) v = static_cast<double>(scaled) / kScales[decimals];
  const auto fits = [](std::int64_t m) { return m >= -kMost && m <= kMost; };
  const auto keep_wide = [&] {
    widen(column, row);
    column.wide.values[row] = v;
  };
  if (decimals == kNotScaled) {
    // The whole number of the fewest decimals, from the column's own up,
    // that gives back v bit for bit (a negative zero, NaN and the infinities
    // have none).
    for (std::uint8_t k = column.decimals; k <= kMostDecimals; ++k) {
      const double x = v * kScales[k];
      if (!(std::fabs(x) <= static_cast<double>(kMost))) break;
      const auto m = static_cast<std::int64_t>(std::nearbyint(x));
      if (std::bit_cast<std::uint64_t>(static_cast<double>(m) / kScales[k]) !=
          std::bit_cast<std::uint64_t>(v))
        continue;
      scaled = static_cast<std::int32_t>(m);
      decimals = k;
      break;
    }
    if (decimals == kNotScaled) return keep_wide();
  }
  if (decimals < column.decimals) {
    const std::int64_t m = std::int64_t{scaled} * kWholeScales[column.decimals - decimals];
    if (!fits(m)) return keep_wide();
    column.scaled.values[row] = static_cast<std::int32_t>(m);
    return;
  }
  if (decimals > column.decimals &&
      (decimals > kMostDecimals || !rescale(column, row, decimals - column.decimals)))
    return keep_wide();
  column.scaled.values[row] = scaled;
}

bool FrameWindow::rescale(RealColumn& column, std::size_t row, std::uint8_t more) {
  std::int32_t* const values = column.scaled.values.get();
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < row; ++i) largest = std::max(largest, std::abs(std::int64_t{values[i]}));
  const std::int64_t factor = kWholeScales[more];
  if (largest > std::numeric_limits<std::int32_t>::max() / factor) return false;
  for (std::size_t i = 0; i < row; ++i) values[i] = static_cast<std::int32_t>(values[i] * factor);
  column.decimals = static_cast<std::uint8_t>(column.decimals + more);
  return true;
}

void FrameWindow::widen(RealColumn& column, std::size_t row) {
  if (column.wide.room < room_) column.wide.make_room(room_, 0);
  const double divisor = kScales[column.decimals];
  const std::int32_t* const from = column.scaled.values.get();
  double* const to = column.wide.values.get();
  for (std::size_t i = 0; i < row; ++i) to[i] = static_cast<double>(from[i]) / divisor;
  column.widened = true;
}

void FrameWindow::reserve(std::size_t rows) { grow(rows); }

// A column is kept empty until a row holds its key: a capture's header names
// only some of the kept keys (the 1.x schema has no latency or busy
// columns), and a column of nothing but absent values would cost a whole
// window's memory for nothing. Once a row holds the key, the rows before it
// are filled in as holding nothing, and the column is listed from then on.
void FrameWindow::list(std::uint32_t fresh) {
  const auto fill = [&](auto& column) {
    if (column.room < room_) column.make_room(room_, 0);
    std::fill(column.values.get(), column.values.get() + rows_, 0);
  };
  for (std::size_t i = 0; i < kReals.size(); ++i) {
    if (!(fresh & row_key_bit(kReals[i]))) continue;
    if (reals_wide_) {
      fill(reals_[i].wide);
      reals_[i].widened = true;
    } else {
      fill(reals_[i].scaled);
    }
  }
  // A column listed afresh is narrow (the window was cleared since it was
  // widened, if it ever was).
  for (std::size_t i = 0; i < kIntegers.size(); ++i)
    if (fresh & row_key_bit(kIntegers[i])) fill(integers_[i].narrow);
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (fresh & row_key_bit(kTexts[i])) fill(text_rows_[i].narrow);
  listed_ |= fresh;
}

namespace {

// The kept values of one row as its cells come; cells apply left to right, as
// read_record's do.
struct RowValues {
  std::uint32_t valued = 0;
  std::array<double, FrameWindow::kReals.size()> reals;
  // Each real as a whole number of decimals, where it was read as one.
  std::array<std::int32_t, FrameWindow::kReals.size()> scaled;
  std::array<std::uint8_t, FrameWindow::kReals.size()> decimals;
  std::array<std::int64_t, FrameWindow::kIntegers.size()> integers;
  std::array<std::string_view, FrameWindow::kTexts.size()> texts{};

  // The numbers start at 0 (the window keeps them for every row, held or
  // not), cleared sixteen bytes at a time: a whole-record clear is made a
  // string instruction, whose start alone costs a row more than the clear.
  RowValues() {
    using Zero = std::int64_t __attribute__((vector_size(16)));
    const Zero zero = {0, 0};
    static_assert(sizeof reals % sizeof zero == 0 && sizeof integers % sizeof zero == 0);
    for (std::size_t i = 0; i < sizeof reals / sizeof zero; ++i)
      std::memcpy(reinterpret_cast<char*>(reals.data()) + i * sizeof zero, &zero, sizeof zero);
    for (std::size_t i = 0; i < sizeof integers / sizeof zero; ++i)
      std::memcpy(reinterpret_cast<char*>(integers.data()) + i * sizeof zero, &zero, sizeof zero);
    decimals.fill(kNotScaled);
  }

  // One cell as the plan's step says: its key unvalued unless the cell holds
  // a value of the key's type.
  [[gnu::always_inline]] void cell(const FrameWindow::RowPlan::Step& step, std::string_view raw) {
    valued &= ~step.bit;
    std::string_view text;
    if (!cell_text(raw, text)) {
      if (step.type == ValueType::real) decimals[step.place] = kNotScaled;
      return;
    }
    switch (step.type) {
      case ValueType::text:
        texts[step.place] = text;
        valued |= step.bit;
        break;
      case ValueType::integer:
        if (whole_number(text, integers[step.place])) valued |= step.bit;
        break;
      case ValueType::real:
        decimals[step.place] = kNotScaled;
        if (decimal_number(text, reals[step.place])) valued |= step.bit;
        break;
    }
  }
  // A frame: a frame time of 0 or more.
  bool frame() const {
    return (valued & (1u << row_key_index(FrameKey::frametime_ms))) &&
           (decimals[0] != kNotScaled ? scaled[0] >= 0 : reals[0] >= 0);
  }
};

}  // namespace

namespace {

// Calls f(std::integral_constant<std::size_t, I>) for I = 0 .. N - 1, so
// that each column of a row is handled with its own constants.
template <std::size_t N, class F>
[[gnu::always_inline]] inline void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }
  (std::make_index_sequence<N>{});
}

static_assert(
    [] {
      for (std::size_t i = 0; i < FrameWindow::kReals.size(); ++i)
        if (FrameRecord::kHotNumbers[i] != FrameWindow::kReals[i]) return false;
      for (std::size_t i = 0; i < FrameWindow::kIntegers.size(); ++i)
        if (FrameRecord::kHotNumbers[FrameWindow::kReals.size() + i] != FrameWindow::kIntegers[i])
          return false;
      return FrameRecord::kHotNumbers.size() == FrameWindow::kReals.size() + FrameWindow::kIntegers.size();
    }(),
    "a record's hot numbers are the window's reals and integers, in order");

}  // namespace

void FrameWindow::push_back(const FrameRecord& record) {
  if (!reals_wide_) [[unlikely]] {
    reals_wide_ = true;
    for (std::size_t i = 0; i < kReals.size(); ++i)
      if ((listed_ & row_key_bit(kReals[i])) && !reals_[i].widened) widen(reals_[i], rows_);
  }
  const auto& bits = record.hot_number_bits();
  const std::uint32_t valued = record.valued_keys();
  std::array<double, kReals.size()> reals;
  std::memcpy(reals.data(), bits.data(), sizeof reals);
  std::array<std::int64_t, kIntegers.size()> integers;
  for_each_index<kIntegers.size()>([&](auto i) {
    integers[i] =
        valued & row_key_bit(kIntegers[i]) ? std::bit_cast<std::int64_t>(bits[kReals.size() + i]) : 0;
  });
  std::array<std::string_view, kTexts.size()> texts;
  for_each_index<kTexts.size()>(
      [&](auto i) { texts[i] = record.text(kTexts[i]).value_or(std::string_view()); });
  std::array<std::int32_t, kReals.size()> scaled{};
  std::array<std::uint8_t, kReals.size()> decimals;
  decimals.fill(kNotScaled);
  append_row(valued & kKeptKeys, reals.data(), scaled.data(), decimals.data(), integers.data(), texts.data());
}

void FrameWindow::append_row(std::uint32_t valued, const double* reals, const std::int32_t* scaled,
                             const std::uint8_t* decimals, const std::int64_t* integers,
                             const std::string_view* texts) {
  if (const std::uint32_t fresh = valued & kKeptKeys & ~listed_; fresh != 0) [[unlikely]]
    list(fresh);
  if (rows_ == room_) [[unlikely]]
    grow(std::max<std::size_t>(64, 2 * room_));
  const std::size_t row = rows_;
  const std::uint32_t listed = listed_;
  std::array<std::uint32_t, kTexts.size()> places;
  for_each_index<kTexts.size()>(
      [&](auto i) { places[i] = valued & row_key_bit(kTexts[i]) ? texts_[i].place_of(texts[i]) : 0; });
  valued_.values[row] = valued;
  for_each_index<kReals.size()>([&](auto i) {
    if (listed & row_key_bit(kReals[i]))
      put_real(reals_[i], row, (valued & row_key_bit(kReals[i])) != 0, reals[i], scaled[i], decimals[i]);
  });
  for_each_index<kIntegers.size()>([&](auto i) {
    if (listed & row_key_bit(kIntegers[i])) put(integers_[i], row, integers[i]);
  });
  for_each_index<kTexts.size()>([&](auto i) {
    if (listed & row_key_bit(kTexts[i])) put(text_rows_[i], row, places[i]);
  });
  rows_ = row + 1;
}

namespace {

// The keys a row's checks read, in RowPlan::checked_'s order, with the type
// each must be read as.
constexpr std::array<std::pair<FrameKey, ValueType>, 3> kCheckedKeys = {
    {{FrameKey::pid, ValueType::integer},
     {FrameKey::app, ValueType::text},
     {FrameKey::qpc_ms, ValueType::real}}};

// A row's checked cells read as read_record reads them (the right-most cell
// of a key gives it its value; an NA token or a cell that does not convert
// gives none). `cell(i)` is the row's cell i.
template <class Cell>
[[gnu::always_inline]] inline void read_checks(const std::array<std::uint32_t, 3>& checked, Cell&& cell,
                                               FrameWindow::RowChecks& checks) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  checks.pid.reset();
  checks.app.reset();
  checks.qpc_ms.reset();
  std::string_view t;
  if (checked[0] != kNone && cell_text(cell(checked[0]), t))
    if (std::int64_t v = 0; whole_number(t, v)) checks.pid = v;
  if (checked[1] != kNone && cell_text(cell(checked[1]), t)) checks.app.emplace(t);
  if (checked[2] != kNone && cell_text(cell(checked[2]), t))
    if (double v = 0; decimal_number(t, v)) checks.qpc_ms = v;
}

}  // namespace

FrameWindow::RowPlan::RowPlan(const std::optional<HeaderKeys>& keys) {
  if (!keys) return;
  usable_ = true;
  cells_ = keys->size();
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::optional<ColumnKey>& column = (*keys)[i];
    if (!column) continue;
    for (std::size_t c = 0; c < kCheckedKeys.size(); ++c)
      if (column->key == kCheckedKeys[c].first)
        // A cell of another type would leave the record's value unreadable
        // as the check reads it: no value then.
        checked_[c] = column->type == kCheckedKeys[c].second ? static_cast<std::uint32_t>(i) : kNoCell;
    const std::uint8_t place = kWindowPlaces[row_key_index(column->key)];
    if (place == kNotKept) continue;
    steps_.push_back({static_cast<std::uint32_t>(i), 1u << row_key_index(column->key), column->type, place});
  }
}

bool FrameWindow::read_row(const RowPlan& plan, std::span<const std::string_view> cells) {
  return read_cells(plan, cells, nullptr);
}

bool FrameWindow::read_line(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter) {
  return read_line_checked(plan, line, splitter, nullptr);
}

bool FrameWindow::read_line(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                            RowChecks& checks) {
  return read_line_checked(plan, line, splitter, &checks);
}

bool FrameWindow::read_cells(const RowPlan& plan, std::span<const std::string_view> cells,
                             RowChecks* checks) {
  if (!plan.usable_ || cells.size() != plan.cells_) return false;
  if (checks)
    read_checks(
        plan.checked_, [&](std::uint32_t i) { return cells[i]; }, *checks);
  RowValues row;
  for (const RowPlan::Step& step : plan.steps_) row.cell(step, cells[step.cell]);
  if (!row.frame()) return false;
  append_row(row.valued, row.reals.data(), row.scaled.data(), row.decimals.data(), row.integers.data(),
             row.texts.data());
  return true;
}

bool FrameWindow::read_split_line(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                                  RowChecks* checks) {
  if (checks) checks->split = true;
  return read_cells(plan, splitter.split(line), checks);
}

template <bool kBitOps>
[[gnu::always_inline]] inline bool FrameWindow::read_line_with(const RowPlan& plan, std::string_view line,
                                                               CsvRecordSplitter& splitter,
                                                               RowChecks* checks) {
  if (checks) {
    checks->split = false;
    checks->ascii = false;
  }
  if (!plan.usable_) return false;
  // A line's cells are what lies between its commas, as the splitter would
  // give them, unless a quote (which may begin a quoted cell) is among them:
  // such a line goes through the splitter. An empty line has no cells, and a
  // usable header has some.
  std::string_view cells = line;
  if (!cells.empty() && cells.back() == '\r') cells.remove_suffix(1);
  const std::size_t expected = plan.cells_;
  if (cells.empty() || expected == 0) return false;
  if (cells.size() >= std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
    return read_split_line(plan, line, splitter, checks);  // too long for the 32-bit bounds
  if (bounds_.size() < expected + 16) bounds_.resize(expected + 16);
  const std::uint32_t* const bounds = bounds_.data();
  const LineCells found = find_cells<kBitOps>(cells, expected, bounds_.data());
  if (checks) checks->ascii = found.ascii && !found.more;  // a trailing CR is ASCII too
  // Every byte was looked at for a quote only where every cell was placed.
  if (found.quoted || (found.more && line.find('"') != std::string_view::npos))
    return read_split_line(plan, line, splitter, checks);
  if (found.more || found.cells != expected) return false;
  const char* const data = cells.data();
  if (checks)
    read_checks(
        plan.checked_,
        [&](std::uint32_t i) {
          const std::uint32_t from = bounds[i] + 1u;
          return std::string_view(data + from, bounds[i + 1] - from);
        },
        *checks);
  RowValues row;
  for (const RowPlan::Step& step : plan.steps_) {
    const std::uint32_t from = bounds[step.cell] + 1u, to = bounds[step.cell + 1];
    // Nearly every number is a short plain decimal, read straight from the
    // raw cell (such a cell has no blanks and is no NA token, so it reads as
    // the long way would read it); any other cell the long way.
    if (step.type == ValueType::real && to - from - 1u < 8u && to >= 8u &&
        short_scaled(data + to, to - from, row.scaled[step.place], row.decimals[step.place])) {
      // Its double is made only where the column keeps doubles (put_real).
      if (row.decimals[step.place] == kNotScaled) row.reals[step.place] = -0.0;
      row.valued |= step.bit;
      continue;
    }
    row.cell(step, std::string_view(data + from, to - from));
  }
  if (!row.frame()) return false;
  append_row(row.valued, row.reals.data(), row.scaled.data(), row.decimals.data(), row.integers.data(),
             row.texts.data());
  return true;
}

bool FrameWindow::read_line_checked(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                                    RowChecks* checks) {
  // Both forms out of line, so that the choice is a jump and not the
  // baseline form's frame set up for every line.
  if (kHasBitOps) return read_line_bit_ops(plan, line, splitter, checks);
  return read_line_baseline(plan, line, splitter, checks);
}

bool FrameWindow::read_line_baseline(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                                     RowChecks* checks) {
  return read_line_with<false>(plan, line, splitter, checks);
}

#if defined(TAVRIN_CELL_BIT_OPS)
[[gnu::target("popcnt,bmi")]]
#endif
bool FrameWindow::read_line_bit_ops(const RowPlan& plan, std::string_view line, CsvRecordSplitter& splitter,
                                    RowChecks* checks) {
  return read_line_with<true>(plan, line, splitter, checks);
}

}  // namespace tavrin::capture

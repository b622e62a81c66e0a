/*
 * Turns a window's columns into JSON for a plot. One pass gathers the usable frame times in row
 * order, and both the hitch line and the running end times are worked out from that list. The
 * hitch line and the frame count cover the whole list, even where the listed points are cut short.
 */
#include "capture/frame_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::capture {

namespace {

double rounded(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

core::Json frame_trace(const FrameWindow& window, const std::optional<std::string>& swap_chain,
                       std::size_t max_rows) {
  const std::size_t rows = window.size();
  const auto keys = window.valued();
  const std::uint32_t ft_bit = 1u << static_cast<unsigned>(FrameKey::frametime_ms);
  const std::uint32_t chain_bit = 1u << static_cast<unsigned>(FrameKey::swap_chain);
  // Rows are kept to the swap chain asked for where the window names it.
  const std::optional<std::uint32_t> found = swap_chain ? window.text(0).find(*swap_chain) : std::nullopt;
  const bool by_chain = found.has_value();
  const std::uint32_t chain_id = found.value_or(0);
  const FrameWindow::Reals ft = window.real(0);
  std::vector<double> times;
  if (!ft.empty()) {
    times.reserve(rows);
    window.with_text_rows(0, [&](const auto* places) {
      for (std::size_t i = 0; i < rows; ++i) {
        if (!(keys[i] & ft_bit)) continue;
        // Once a chain is being matched, a row without a chain value is dropped too; its stored
        // place alone would not show that it is absent.
        if (by_chain && (!(keys[i] & chain_bit) || !places || places[i] != chain_id)) continue;
        const double v = ft[i];
        if (std::isfinite(v) && v > 0) times.push_back(v);
      }
    });
  }
  core::Json hitch = nullptr;
  if (times.size() >= 2) {
    // Selection reorders its input, so it works on a copy: the loop below needs the times in row
    // order.
    std::vector<double> sorted = times;
    const std::size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
    double median = sorted[mid];
    if (sorted.size() % 2 == 0) {
      // nth_element leaves nothing larger before mid, so the largest there is the lower middle
      // value: 8, 10, 16, 30 give (16 + 10) / 2 = 13, a line at 26.
      const double below =
          *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid));
      median = (median + below) / 2.0;
    }
    hitch = rounded(2.0 * median, 100.0);
  }
  core::Json t_s = core::Json::array();
  core::Json frame_ms = core::Json::array();
  double end_ms = 0;
  const std::size_t shown = std::min(times.size(), max_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    // Summed unrounded, so rounding errors do not build up; rows left out add no time.
    end_ms += times[i];
    t_s.push_back(rounded(end_ms / 1000.0, 10000.0));
    frame_ms.push_back(rounded(times[i], 100.0));
  }
  return core::Json{{"t_s", std::move(t_s)},
                    {"frame_ms", std::move(frame_ms)},
                    {"hitch_ms", std::move(hitch)},
                    {"frames", times.size()},
                    {"shown", shown}};
}

}  // namespace tavrin::capture

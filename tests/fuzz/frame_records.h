// What the frame-capture targets compare records by: two records are the same
// exactly when their JSON forms (capture::to_json) are equal, told without
// making either form: the same keys in the same order, each null in both or
// holding the same value, and the same time stamps and sequence number.
#pragma once

#include <algorithm>

#include "capture/presentmon.h"

namespace tavrin::fuzz {

inline bool same_record(const capture::FrameRecord& a, const capture::FrameRecord& b) {
  const auto keys = a.keys();
  if (!std::ranges::equal(keys, b.keys())) return false;
  for (const capture::FrameKey key : keys) {
    if (a.is_null(key) != b.is_null(key)) return false;
    if (a.is_null(key)) continue;
    switch (capture::key_type(key)) {
      case capture::ValueType::real:
        if (a.real(key) != b.real(key)) return false;
        break;
      case capture::ValueType::integer:
        if (a.integer(key) != b.integer(key)) return false;
        break;
      case capture::ValueType::text:
        if (a.text(key) != b.text(key)) return false;
        break;
    }
  }
  return a.ts == b.ts && a.arrival_mono == b.arrival_mono && a.stream_sequence == b.stream_sequence;
}

}  // namespace tavrin::fuzz

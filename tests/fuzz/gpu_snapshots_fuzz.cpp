// The GPU driver settings' outside input: the older builds' snapshot files
// (the user's own files in the data folder) and the setting records the
// driver answers. The first byte picks: even, the rest is both
// nvidia_pstate_snapshot.json, read by the one reader, classed against every
// kind of read and replayed by the older-snapshot revert on the simulated
// driver, and the frame cap's nvidia_frl_snapshot.json, read by its one
// reader and replayed by the frame cap's older-snapshot revert; odd, it is an
// NVDRS_SETTING record (cut or padded to its 12320
// bytes, the second byte choosing the call's status) for the decoder.
// Checks: nothing raises; an unusable snapshot answers its reason, changes no
// driver setting and stays byte for byte; a usable prior is an explicit DWORD
// or the driver default; a record of another type, or of a failed call, is
// never read as a value. The even inputs are also AMD's older
// amd_settings_snapshot.json (validated, classed against both Anti-Lag
// states, replayed without the runtime), the odd ones also an output of the
// video-controller vendor probe.
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/safe_delete.h"
#include "fuzz_support.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/winpath.h"

namespace nv = tavrin::gpu::nvidia_settings;
namespace fc = tavrin::gpu::frame_cap;
namespace amd = tavrin::gpu::amd_settings;
namespace gc = tavrin::platform::sim::gpu_control;
using tavrin::fuzz::check;

namespace {

std::optional<std::string> file_bytes(const std::string& path) {
  try {
    return tavrin::core::safe_delete::read_file_within(path, tavrin::platform::winpath::parent(path));
  } catch (...) {
    return std::nullopt;
  }
}

void snapshot(std::string_view text) {
  const nv::OlderSnapshot parsed = nv::parse_older_snapshot(text);
  check(parsed.prior.has_value() == parsed.error.empty(), "a snapshot is usable or says why not");
  const std::vector<nv::DwordRead> reads = {{nv::DwordState::present, 1, false},
                                            {nv::DwordState::present, 5, true},
                                            {nv::DwordState::absent, {}, {}},
                                            {}};
  if (parsed.prior)
    for (const nv::DwordRead& r : reads) {
      const nv::OlderState s = nv::legacy_state(*parsed.prior, r);
      check((s == nv::OlderState::unreadable) == (r.state == nv::DwordState::error),
            "only an error is unreadable");
    }

  // The replay over the simulated driver, the setting at the older build's 1.
  const std::string path = nv::snap_path();
  tavrin::fuzz::rewrite(path, text);
  gc::set_drs_setting(nv::PREFERRED_PSTATE_ID, gc::DrsSetting{0, 1, 5});
  const nv::OlderSnapshot read = nv::read_older_snapshot(path);
  check(read.prior.has_value() == parsed.prior.has_value(), "the file reads as its text");
  const tavrin::core::Json answer = nv::revert(true);
  check(answer.is_object() && answer.contains("ok"), "the replay answers a record");
  if (!parsed.prior) {
    check(answer["ok"] == false, "an unusable snapshot is refused");
    check(gc::drs_setting(nv::PREFERRED_PSTATE_ID) == gc::DrsSetting{0, 1, 5},
          "an unusable snapshot writes nothing");
    check(file_bytes(path) == std::string(text), "an unusable snapshot is kept byte for byte");
  }
  (void)tavrin::platform::files().delete_file(path);
}

// The frame cap's older snapshot, the cap at the older build's 141.
void frame_limit_snapshot(std::string_view text) {
  const fc::FrlSnapshot parsed = fc::parse_frl_snapshot(text);
  if (parsed.usable()) {
    check(parsed.no_cap_before || parsed.prior_value <= nv::FRL_FPS_MAX,
          "a usable prior is a cap or the default");
  }
  const std::string path = fc::snap_path();
  tavrin::fuzz::rewrite(path, text);
  const gc::DrsSetting capped{0, 141, 0};
  gc::set_drs_setting(nv::FRL_FPS_ID, capped);
  check(fc::read_frl_snapshot(path).fault == parsed.fault, "the file reads as its text");
  const tavrin::core::Json answer = fc::revert(true);
  check(answer.is_object() && answer["ok"].is_boolean(), "the replay answers a record");
  if (!parsed.usable()) {
    check(answer["ok"] == false, "an unusable snapshot is refused");
    check(gc::drs_setting(nv::FRL_FPS_ID) == capped, "an unusable snapshot writes nothing");
    check(file_bytes(path) == std::string(text), "an unusable snapshot is kept byte for byte");
  }
  if (answer["ok"] != true) check(file_bytes(path).has_value(), "a refused replay keeps the file");
  (void)tavrin::platform::files().delete_file(path);
}

// AMD's older snapshot: a rule's refusal names it, a valid one classes both
// Anti-Lag states, and the replay keeps a refused file byte for byte.
void amd_snapshot(std::string_view text) {
  tavrin::core::Json doc;
  tavrin::core::JsonReadOptions options;
  options.max_bytes = amd::MAX_SNAPSHOT_BYTES;
  if (tavrin::core::parse_json(text, doc, options).ok) {
    const auto [valid, why] = amd::validate_snapshot(doc);
    check(valid == (why == "ok"), "a snapshot is valid or names its rule");
    if (valid) {
      const bool prev = doc["prev_value"].get<bool>();
      check(amd::snapshot_state(doc, prev) == amd::SnapshotState::already_back, "the prior is already back");
      check(amd::snapshot_state(doc, !prev) != amd::SnapshotState::already_back, "the other state is not");
    }
  }
  const std::string path = amd::snap_path();
  tavrin::fuzz::rewrite(path, text);
  const tavrin::core::Json answer = amd::revert(true);
  check(answer.is_object() && answer["ok"].is_boolean(), "the replay answers a record");
  if (answer["ok"] != true) check(file_bytes(path) == std::string(text), "a refused replay keeps the file");
  (void)tavrin::platform::files().delete_file(path);
}

void record(const unsigned char* data, std::size_t size) {
  const std::int32_t status = size > 0 ? (data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? -164 : -data[0]) : 0;
  std::vector<std::uint8_t> bytes(data + (size > 0 ? 1 : 0), data + size);
  const bool whole = bytes.size() >= 12320;
  bytes.resize(whole ? 12320 : bytes.size());
  const nv::DwordRead r = nv::decode_read(status, bytes);
  const bool dword = whole && bytes[4104] == 0 && bytes[4105] == 0 && bytes[4106] == 0 && bytes[4107] == 0;
  if (r.state == nv::DwordState::present) {
    check(status == 0 && dword, "a value only from a DWORD record of a call that succeeded");
    check(r.value.has_value() && r.predefined.has_value(), "a present value has its flag");
  } else {
    check(!r.value && !r.predefined, "no value without a present read");
  }
  check((r.state == nv::DwordState::absent) == (status == -164), "absent exactly for -164");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    snapshot(tavrin::fuzz::as_text(data + 1, size - 1));
    frame_limit_snapshot(tavrin::fuzz::as_text(data + 1, size - 1));
    amd_snapshot(tavrin::fuzz::as_text(data + 1, size - 1));
  } else {
    record(data + 1, size - 1);
    const std::string vendor = amd::vendor_of_probe(tavrin::fuzz::as_text(data + 1, size - 1));
    check(vendor == "amd" || vendor == "nvidia" || vendor == "intel" || vendor == "unknown",
          "a known vendor");
  }
  return 0;
}

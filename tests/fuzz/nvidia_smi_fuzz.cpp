// nvidia-smi's answers as the hardware advisor reads them: the -q -d MEMORY
// report (BAR1 and frame-buffer totals) and the thermal CSV; and the telemetry
// CSV as the GPU telemetry reads it; and the name-and-driver answer the frame
// cap's evidence gate binds to, whose fields are trimmed single-line pieces
// without commas. A number is only ever a section's own
// total, Windows line ends read as Unix ones, a temperature is a plausible
// whole number, and a reading of valid UTF-8 text can always be written as JSON.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "gpu/frame_cap_gate.h"
#include "observe/gpu_telemetry.h"
#include "observe/hardware_advisor.h"

namespace ha = tavrin::observe::hardware_advisor;
namespace gt = tavrin::observe::gpu_telemetry;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  const std::string d(text);

  const auto [bar1, fb] = ha::parse_rebar_nvidia(text);
  if (bar1)
    check(*bar1 >= 0 && d.find("BAR1 Memory Usage") != std::string::npos, "BAR1 comes from its section", d);
  if (fb) check(*fb >= 0 && d.find("FB Memory Usage") != std::string::npos, "FB comes from its section", d);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  check(ha::parse_rebar_nvidia(crlf) == std::pair{bar1, fb}, "CRLF lines read as LF lines", d);

  const auto [temp, throttled] = ha::parse_gpu_thermal(text);
  if (temp) check(*temp >= gt::kMinGpuTempC && *temp <= gt::kMaxGpuTempC, "a temperature in range", d);
  check(ha::parse_gpu_thermal(crlf) == std::pair{temp, throttled}, "CRLF CSV reads as LF CSV", d);

  const std::string name = ha::parse_gpu_name(text);
  check(name.size() <= ha::kMaxGpuNameBytes && name.find('\n') == std::string::npos,
        "a name is one short line", d);
  check(name.empty() || (d.find(name) != std::string::npos && name.find(':') == std::string::npos),
        "a name is a field of the answer", d);
  check(ha::parse_gpu_name(crlf) == name, "CRLF names read as LF names", d);

  const tavrin::gpu::frame_cap::GpuIdentity ident = tavrin::gpu::frame_cap::parse_gpu_identity(text);
  check(ident.gpu.has_value() == ident.driver.has_value(), "an identity has both fields or neither");
  for (const auto& field : {ident.gpu, ident.driver})
    if (field)
      check(field->find_first_of(",\r\n") == std::string::npos &&
                (field->empty() || (field->front() != ' ' && field->back() != ' ')),
            "an identity field is one trimmed piece", d);
  check(tavrin::gpu::frame_cap::parse_gpu_identity(crlf) == ident, "CRLF identities read as LF ones", d);

  const gt::GpuTelemetryReading reading = gt::parse_nvidia_smi(text);
  if (reading.temp_c)
    check(*reading.temp_c >= gt::kMinGpuTempC && *reading.temp_c <= gt::kMaxGpuTempC,
          "a telemetry temperature in range", d);
  check(gt::parse_nvidia_smi(crlf).temp_c == reading.temp_c, "CRLF telemetry reads as LF telemetry", d);
  bool valid_utf8 = true;
  try {
    (void)nlohmann::json(d).dump();
  } catch (const nlohmann::json::exception&) {
    valid_utf8 = false;
  }
  if (valid_utf8) {
    bool writes = true;
    try {
      (void)reading.to_dict().dump();
    } catch (const nlohmann::json::exception&) {
      writes = false;
    }
    check(writes, "a reading of valid text writes as JSON", d);
  }
  return 0;
}

// The stand-in of the frame-capture tool. Started with one of the two command
// lines the program uses -- a timed capture into a file, or a live stream on
// standard output -- against one process of the simulated PC that presents
// frames, it registers its trace session under the name it is given, writes
// one CSV row per frame the target presents, paced by the clock, and closes
// its session when it ends by itself. Killed, it leaves the session
// registered, as a kernel trace session outlives the program that opened it.
// Any other command line, or a target that presents nothing, is refused with
// the usage text on standard error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame_model.h"
#include "gpu_state.h"
#include "presentmon_state.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "tool.h"
#include "trace_store.h"

namespace tavrin::platform::sim::tools {

namespace {

namespace pmc = presentmon_control;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPresentMonUsage =
    "usage:\r\n"
    "  PresentMon --timed <seconds> --output_file <path> --no_console_stats --terminate_after_timed\r\n"
    "             --session_name <name> --qpc_time_ms --track_frame_type --process_id <pid>\r\n"
    "  PresentMon --output_stdout --no_console_stats --process_id <pid> --qpc_time_ms\r\n"
    "             --terminate_on_proc_exit --session_name <name>\r\n";

// How often, in real time, it looks whether its target still runs and its
// session is still registered.
constexpr auto kLookEvery = std::chrono::milliseconds(50);
// Rows between two looks when it writes as fast as it can.
constexpr std::uint64_t kRowsBetweenLooks = 256;

struct CaptureRequest {
  bool timed = false;
  std::uint32_t seconds = 0;
  std::string output_file;
  std::string session;
  std::uint32_t pid = 0;
  bool qpc = false;
  bool frame_type = false;
};

// A decimal whole number from 1 on, without sign or leading zero.
bool positive_number(const std::string& s, std::uint32_t& out) {
  if (s.empty() || s.size() > 9 || s[0] == '0') return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

// Exactly the timed vector or exactly the stream vector, in their order.
std::optional<CaptureRequest> capture_request(const std::vector<std::string>& a) {
  CaptureRequest r;
  if (a.size() == 12 && a[0] == "--timed" && a[2] == "--output_file" && a[4] == "--no_console_stats" &&
      a[5] == "--terminate_after_timed" && a[6] == "--session_name" && a[8] == "--qpc_time_ms" &&
      a[9] == "--track_frame_type" && a[10] == "--process_id") {
    r.timed = true;
    r.output_file = a[3];
    r.session = a[7];
    r.qpc = r.frame_type = true;
    if (!positive_number(a[1], r.seconds) || !positive_number(a[11], r.pid)) return std::nullopt;
    if (!winpath::is_drive_absolute(r.output_file)) return std::nullopt;
  } else if (a.size() == 8 && a[0] == "--output_stdout" && a[1] == "--no_console_stats" &&
             a[2] == "--process_id" && a[4] == "--qpc_time_ms" && a[5] == "--terminate_on_proc_exit" &&
             a[6] == "--session_name") {
    r.session = a[7];
    r.qpc = true;
    if (!positive_number(a[3], r.pid)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (r.session.empty()) return std::nullopt;
  return r;
}

// The process the capture is of, as the table holds it when the tool starts.
struct CaptureTarget {
  std::string name;
  std::uint64_t created = 0;
  FrameModel model;
  double cap_fps = 0.0;  // the driver's frame cap when the tool starts (0: none)
};

// The Max Frame Rate (NVAPI setting 0x10835002, frames per second, 0 off)
// the driver's global base profile holds: 0 without the NVIDIA driver.
double driver_frame_cap(const SimContext& ctx) {
  constexpr const char* kMaxFrameRate = "277041154";
  const json nvapi = gpu_state(ctx)["nvapi"];
  if (!nvapi.is_object() || !nvapi["store"].is_object()) return 0.0;
  const json setting = nvapi["store"].value(kMaxFrameRate, json());
  if (!setting.is_object()) return 0.0;
  const json value = setting.value("value", json());
  return value.is_number_unsigned() ? value.get<double>() : 0.0;
}

std::optional<CaptureTarget> presenting_process(const SimContext& ctx, std::uint32_t pid) {
  const auto doc = ctx.state("processes").read_shared();
  for (const auto& e : doc->value("table", json::array())) {
    if (e.value("pid", 0u) != pid) continue;
    std::optional<FrameModel> m = frame_model_from(e.value("frames", json()));
    if (!m) return std::nullopt;
    return CaptureTarget{e.value("name", std::string()), e.value("created", 0ull), std::move(*m),
                         driver_frame_cap(ctx)};
  }
  return std::nullopt;
}

// The same process (not a later one under its pid) still presents.
bool still_presenting(const SimContext& ctx, std::uint32_t pid, std::uint64_t created) {
  const auto doc = ctx.state("processes").read_shared();
  for (const auto& e : doc->value("table", json::array()))
    if (e.value("pid", 0u) == pid)
      return e.value("created", 0ull) == created && frame_model_from(e.value("frames", json()));
  return false;
}

bool session_registered(const SimContext& ctx, const std::string& name) {
  for (const auto& s : load_trace_sessions(ctx))
    if (winpath::iequals(s.name, name)) return true;
  return false;
}

// --- the CSV --------------------------------------------------------------------------

// The columns of each set, in the order the tool writes them. The time column
// and the frame type follow the options; a few columns are ones the program
// has no use for.
std::vector<std::string> csv_columns(const CaptureRequest& rq, const pmc::Output& out, const pmc::Faults& f) {
  std::vector<std::string> c;
  if (out.columns == pmc::Columns::v1) {
    c = {"Application",  "ProcessID",     "SwapChainAddress", "Runtime", "SyncInterval",
         "PresentFlags", "AllowsTearing", "PresentMode",      "Dropped", "TimeInSeconds"};
    if (rq.qpc) c.push_back("CPUStartQPCTimeInMs");
    for (const char* n : {"MsInPresentAPI", "MsBetweenPresents", "MsBetweenDisplayChange",
                          "MsUntilRenderComplete", "MsUntilDisplayed", "MsRenderPresentLatency"})
      c.push_back(n);
  } else {
    c = {"Application",  "ProcessID",    "SwapChainAddress", "PresentRuntime",
         "SyncInterval", "PresentFlags", "AllowsTearing",    "PresentMode"};
    if (rq.frame_type) c.push_back("FrameType");
    c.push_back(rq.qpc ? "CPUStartQPCTimeInMs" : "CPUStartTime");
    for (const char* n :
         {"MsBetweenSimulationStart", "FrameTime", "MsCPUBusy", "MsCPUWait", "MsGPULatency", "MsGPUTime",
          "MsGPUBusy", "MsVideoBusy", "MsGPUWait", "MsBetweenDisplayChange", "MsUntilDisplayed",
          "MsRenderPresentLatency", "MsBetweenAppStart", "MsAnimationError", "AnimationTime", "MsFlipDelay",
          "MsAllInputToPhotonLatency", "MsClickToPhotonLatency", "DisplayedTime"})
      c.push_back(n);
  }
  auto gone = [&](const std::string& name) {
    if (f.no_frame_time_column && (name == "FrameTime" || name == "MsBetweenPresents")) return true;
    return std::find(out.dropped_columns.begin(), out.dropped_columns.end(), name) !=
           out.dropped_columns.end();
  };
  c.erase(std::remove_if(c.begin(), c.end(), gone), c.end());
  return c;
}

std::string csv_text(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

std::string csv_real(double v, int decimals, bool comma) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (!comma) return s;
  std::replace(s.begin(), s.end(), '.', ',');
  return "\"" + s + "\"";
}

struct CsvRow {
  const PresentedFrame& f;
  const FrameModel& m;
  const std::string& app;
  std::uint32_t pid;
  double qpc0_ms;
  bool comma;
};

std::string csv_cell(const std::string& col, const CsvRow& r) {
  const PresentedFrame& f = r.f;
  auto ms = [&](double v) { return csv_real(v, 4, r.comma); };
  auto na_or = [&](const std::optional<double>& v) { return v ? ms(*v) : std::string("NA"); };
  if (col == "Application") return csv_text(r.app);
  if (col == "ProcessID") return std::to_string(r.pid);
  if (col == "SwapChainAddress") return r.m.swap_chains[std::min(f.chain, r.m.swap_chains.size() - 1)];
  if (col == "PresentRuntime" || col == "Runtime") return csv_text(r.m.runtime);
  if (col == "SyncInterval") return std::to_string(r.m.sync_interval);
  if (col == "PresentFlags") return "0";
  if (col == "AllowsTearing") return r.m.allows_tearing ? "1" : "0";
  if (col == "PresentMode") return csv_text(r.m.present_mode);
  if (col == "FrameType") return csv_text(f.generated ? r.m.generated_type : "Application");
  if (col == "Dropped") return f.until_displayed_ms ? "0" : "1";
  if (col == "CPUStartQPCTimeInMs") return ms(r.qpc0_ms + f.start_s * 1000.0);
  if (col == "CPUStartTime" || col == "TimeInSeconds" || col == "AnimationTime")
    return csv_real(f.start_s, 6, r.comma);
  if (col == "MsBetweenSimulationStart" || col == "FrameTime" || col == "MsBetweenPresents" ||
      col == "MsBetweenAppStart" || col == "DisplayedTime")
    return ms(f.frame_ms);
  if (col == "MsCPUBusy") return ms(f.cpu_busy_ms);
  if (col == "MsCPUWait") return ms(f.cpu_wait_ms);
  if (col == "MsGPULatency") return ms(f.gpu_latency_ms);
  if (col == "MsGPUTime") return ms(f.gpu_time_ms);
  if (col == "MsGPUBusy") return ms(f.gpu_busy_ms);
  if (col == "MsGPUWait") return ms(f.gpu_wait_ms);
  if (col == "MsInPresentAPI") return ms(f.in_present_api_ms);
  if (col == "MsUntilRenderComplete") return ms(f.gpu_time_ms);
  if (col == "MsBetweenDisplayChange")
    return na_or(f.until_displayed_ms ? std::optional<double>(f.display_interval_ms) : std::nullopt);
  if (col == "MsUntilDisplayed") return na_or(f.until_displayed_ms);
  if (col == "MsRenderPresentLatency") return ms(f.render_present_latency_ms);
  if (col == "MsAnimationError") return ms(f.animation_error_ms);
  if (col == "MsAllInputToPhotonLatency") return ms(f.input_latency_ms);
  if (col == "MsClickToPhotonLatency") return ms(f.click_latency_ms);
  return ms(0.0);  // MsVideoBusy, MsFlipDelay: nothing of the kind in the model
}

// Where the rows go, in the encoding the faults ask for (the UTF-16 forms
// and the UTF-8 mark first). Each piece handed to it is whole lines.
class CsvSink {
 public:
  explicit CsvSink(pmc::Encoding e) : encoding_(e) {}
  virtual ~CsvSink() = default;

  bool put(std::string_view text) {
    std::string bytes;
    if (!marked_) {
      marked_ = true;
      if (encoding_ == pmc::Encoding::utf8_bom) bytes = "\xEF\xBB\xBF";
      if (encoding_ == pmc::Encoding::utf16le) bytes = "\xFF\xFE";
      if (encoding_ == pmc::Encoding::utf16be) bytes = "\xFE\xFF";
    }
    if (encoding_ == pmc::Encoding::utf16le || encoding_ == pmc::Encoding::utf16be) {
      const bool le = encoding_ == pmc::Encoding::utf16le;
      for (char16_t u : utf16::to_u16(text)) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        bytes += le ? lo : hi;
        bytes += le ? hi : lo;
      }
    } else {
      bytes.append(text);
    }
    return raw(bytes);
  }

 protected:
  virtual bool raw(const std::string& bytes) = 0;

 private:
  pmc::Encoding encoding_;
  bool marked_ = false;
};

// A file of the simulated PC, made as the tool makes it: it takes its
// folder's inherited descriptor.
class FileSink : public CsvSink {
 public:
  FileSink(pmc::Encoding e, FileHandle h) : CsvSink(e), h_(std::move(h)) {}
  bool flush() { return platform::files().flush_file_buffers(h_) == err::success; }

 protected:
  bool raw(const std::string& bytes) override {
    auto w = platform::files().write_file(h_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return w.ok() && w.value == bytes.size();
  }

 private:
  FileHandle h_;
};

class StdoutSink : public CsvSink {
 public:
  using CsvSink::CsvSink;

 protected:
  bool raw(const std::string& bytes) override {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(1, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the reader has gone
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
};

void to_stderr(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// --- one run ----------------------------------------------------------------------------

class CaptureRun {
 public:
  CaptureRun(const SimContext& ctx, CaptureRequest rq, CaptureTarget target, pmc::Output out, pmc::Faults f)
      : ctx_(ctx),
        rq_(std::move(rq)),
        target_(std::move(target)),
        out_(std::move(out)),
        faults_(std::move(f)),
        columns_(csv_columns(rq_, out_, faults_)),
        eol_(out_.lf_line_ends ? "\n" : "\r\n"),
        app_(target_.name),
        sequence_(target_.model, target_.cap_fps) {
    // The frames' CPU start in QueryPerformanceCounter milliseconds: the host's
    // monotonic clock, as a machine that has been up for a while counts it.
    qpc0_ms_ =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count()) /
        1000.0;
  }

  int run(CsvSink& sink) {
    sink_ = &sink;
    chatter();
    if (!put(header() + eol_)) return end_by_itself();
    for (std::uint32_t i = 0; i < faults_.flood_rows && !stopped_; ++i)
      if (!row(sequence_.next())) return end_by_itself();
    start_ = Clock::now();
    while (!stopped_) {
      const PresentedFrame f = sequence_.next();
      if (rq_.timed && f.start_s >= rq_.seconds) break;
      if (!pace_to(f.start_s + (f.chain == 0 ? f.frame_ms / 1000.0 : 0.0)) || target_ended_) break;
      if (!row(f)) break;
      if (out_.speed <= 0 && ++since_look_ >= kRowsBetweenLooks && !look()) break;
    }
    // A timed run ends when its time is up, also after its target ended.
    if (rq_.timed && !stopped_) pace_to(rq_.seconds);
    return end_by_itself();
  }

  void on_flush(std::function<void()> f) { flush_ = std::move(f); }

 private:
  std::string header() const {
    std::string h;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i) h += ',';
      // An opening quote that never closes: the line is no CSV record.
      if (i == 1 && faults_.unparsable_header) h += '"';
      h += columns_[i];
    }
    return h;
  }

  bool put(const std::string& s) {
    if (sink_->put(s)) return true;
    stopped_ = true;
    return false;
  }

  void chatter() {
    if (faults_.stderr_lines.empty()) return;
    to_stderr(faults_.stderr_lines[chatter_++ % faults_.stderr_lines.size()] + "\r\n");
  }

  bool row(const PresentedFrame& f) {
    ++rows_;
    if (faults_.rename_after && rows_ > faults_.rename_after && !faults_.renamed_to.empty())
      app_ = faults_.renamed_to;
    std::string line = line_of(f, target_pid(), app_);
    if (faults_.blank_line_after && rows_ == faults_.blank_line_after) line += eol_;
    if (faults_.foreign_every && faults_.foreign_pid && rows_ % faults_.foreign_every == 0)
      line += line_of(f, faults_.foreign_pid, "other.exe");
    if (rows_ % 100 == 0) chatter();
    return put(line);
  }

  std::uint32_t target_pid() const { return rq_.pid; }

  std::string line_of(const PresentedFrame& f, std::uint32_t pid, const std::string& app) const {
    const CsvRow r{f, target_.model, app, pid, qpc0_ms_, out_.decimal_comma};
    const bool na_row = faults_.na_every && rows_ % faults_.na_every == 0;
    std::string line;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i) line += ',';
      const std::string& c = columns_[i];
      const bool na = na_row && std::find(faults_.na_columns.begin(), faults_.na_columns.end(), c) !=
                                    faults_.na_columns.end();
      line += na ? std::string("NA") : csv_cell(c, r);
    }
    return line + eol_;
  }

  // Waits until the clock, at the run's pace, reaches `at_s` seconds of
  // presenting, looking now and then whether the run must end. False when it
  // must (its target ended, or its session was stopped).
  bool pace_to(double at_s) {
    if (out_.speed <= 0) return !stopped_;
    while (!stopped_) {
      const double reached = std::chrono::duration<double>(Clock::now() - start_).count() * out_.speed;
      if (Clock::now() - last_look_ >= kLookEvery && !look()) return false;
      if (reached >= at_s) return !stopped_;
      const double left_s = (at_s - reached) / out_.speed;
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(
          std::chrono::duration<double>(left_s), std::chrono::duration<double>(kLookEvery)));
    }
    return false;
  }

  // False when the run must end now: its session was stopped by name, or its
  // target ended (a timed run then writes no more rows but keeps its time).
  bool look() {
    last_look_ = Clock::now();
    since_look_ = 0;
    if (!session_registered(ctx_, rq_.session)) {
      session_stopped_ = stopped_ = true;
      return false;
    }
    if (!target_ended_ && !still_presenting(ctx_, rq_.pid, target_.created)) target_ended_ = true;
    if (target_ended_ && !rq_.timed) stopped_ = true;
    return !stopped_;
  }

  int end_by_itself() {
    if (flush_) flush_();
    if (faults_.hang)
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    if (session_stopped_) return 0;
    stop_trace_session(ctx_, rq_.session);
    return static_cast<int>(faults_.exit_code);
  }

  const SimContext& ctx_;
  CaptureRequest rq_;
  CaptureTarget target_;
  pmc::Output out_;
  pmc::Faults faults_;
  std::vector<std::string> columns_;
  std::string eol_;
  std::string app_;
  FrameSequence sequence_;
  double qpc0_ms_ = 0.0;
  CsvSink* sink_ = nullptr;
  std::function<void()> flush_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_look_ = Clock::now();
  std::uint64_t since_look_ = 0;
  std::uint64_t rows_ = 0;
  std::size_t chatter_ = 0;
  bool stopped_ = false;
  bool session_stopped_ = false;
  bool target_ended_ = false;
};

int refuse(Invocation& inv, const std::string& why) {
  inv.err = why + "\r\n" + kPresentMonUsage;
  return 1;
}

}  // namespace

int presentmon(Invocation& inv) {
  std::optional<CaptureRequest> rq = capture_request(inv.args);
  if (!rq) return refuse(inv, "error: unrecognised command line");
  std::optional<CaptureTarget> target = presenting_process(inv.ctx, rq->pid);
  if (!target) return refuse(inv, "error: process " + std::to_string(rq->pid) + " presents no frames");
  // A reader that went away ends the run; it is no reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  platform::install(make_platform({inv.ctx.root, inv.ctx.profile_name}, &error));
  if (!platform::installed()) {
    inv.err = "error: " + error + "\r\n";
    return 1;
  }
  const pmc::Faults faults = load_presentmon_faults(inv.ctx);
  if (WinError e = start_trace_session(inv.ctx, {rq->session, "", static_cast<std::uint32_t>(::getpid())})) {
    inv.err =
        "error: the trace session " + rq->session + " could not be started (" + std::to_string(e) + ")\r\n";
    return 1;
  }
  CaptureRun run(inv.ctx, *rq, std::move(*target), load_presentmon_output(inv.ctx), faults);
  if (!rq->timed) {
    StdoutSink sink(faults.encoding);
    return run.run(sink);
  }
  auto h = platform::files().create_file(rq->output_file, file_access::generic_write, file_share::read,
                                         nullptr, disposition::create_always, file_attr::normal);
  if (!h.ok()) {
    stop_trace_session(inv.ctx, rq->session);
    inv.err = "error: cannot create " + rq->output_file + " (" + std::to_string(h.error) + ")\r\n";
    return 1;
  }
  FileSink sink(faults.encoding, std::move(h.value));
  run.on_flush([&sink] { (void)sink.flush(); });
  return run.run(sink);
}

}  // namespace tavrin::platform::sim::tools

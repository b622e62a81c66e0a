// The processor temperature of the whole system. One process-wide service
// answers every caller from memory at once and refreshes its value on demand
// through the CPU sensor helper, a separate program it starts and asks over
// its standard input and output (one JSON request line, one JSON answer line).
//
// - A caller never waits for a sensor: a read returns the last value and, when
//   a refresh is due, asks the worker for one.
// - One worker thread, "TavrinCpuTemperature", runs only while readings are
//   wanted: it asks the helper at most every 5 s and ends after 30 s without a
//   read, closing the helper with it.
// - The helper runs in a job object that kills it when the job closes, with a
//   deadline on every answer, polled without a reader thread.
// - A missing, refused or misbehaving helper gives an unavailable reading with
//   the reason, and the next attempt backs off from 60 s up to 300 s. No board
//   thermal zone or other value is ever put in its place.
//
// Building the service starts nothing; the first read does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::platform {
class Clock;
}

namespace tavrin::observe::cpu_temperature {

using core::Json;

inline constexpr double REFRESH_S = 5.0;         // earliest next read after an available value
inline constexpr double MAX_AGE_S = 12.0;        // an older available value is reported expired
inline constexpr double RETRY_S = 60.0;          // first back-off; doubles per failure
inline constexpr double MAX_RETRY_S = 300.0;     // the longest back-off
inline constexpr double IDLE_S = 30.0;           // the worker ends after this long without a read
inline constexpr double READ_TIMEOUT_S = 4.0;    // deadline of every answer after a helper's first
inline constexpr double START_TIMEOUT_S = 10.0;  // deadline of a helper's first answer
inline constexpr double POLL_S = 0.025;          // how often a pending answer is looked for
inline constexpr std::size_t MAX_RESPONSE = 8192;
inline constexpr double CLOSE_WAIT_S = 2.0;   // a helper must end this soon after its close
inline constexpr double WORKER_WAIT_S = 3.0;  // close waits this long for the worker
inline constexpr const char* SOURCE = "librehardwaremonitor";
inline constexpr const char* THREAD_NAME = "TavrinCpuTemperature";

inline constexpr const char* NOT_READ_YET = "CPU temperature has not been read yet.";
inline constexpr const char* EXPIRED = "CPU temperature reading expired; waiting for the sensor helper.";
inline constexpr const char* STOPPED = "CPU temperature monitoring has stopped.";
inline constexpr const char* UNCLEAN_STOP =
    "CPU sensor helper could not stop cleanly. Restart Tavrin to retry.";
inline constexpr const char* NOT_READ = "CPU temperature could not be read.";
inline constexpr const char* NEEDS_ADMIN =
    "CPU sensor access needs administrator rights. Restart Tavrin as administrator to enable CPU readings.";

// One reading. Every key is always present in its JSON form; an absent value
// is null. `c`, `sensor` and `age_s` are set only when available; `reason`
// only when not.
struct CpuTemperatureReading {
  bool available = false;
  std::optional<double> c;
  std::string source = SOURCE;
  std::optional<std::string> sensor;
  std::optional<std::string> reason;
  std::optional<double> age_s;

  // {available, c, source, sensor, reason, age_s, zones} with `zones` an empty map.
  Json to_json() const;
};

// The unavailable form, the reason cut to its first 512 characters.
CpuTemperatureReading unavailable(std::string_view reason);

// A helper that misbehaved, stopped or could not be started; the text is the reason.
class HelperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks one parsed answer against request `request_id`: the reading, or
// HelperError with the protocol sentence.
CpuTemperatureReading validate_response(const Json& value, std::int64_t request_id);

// A running helper as the service uses it: `read` answers one validated
// reading or throws; `close` ends it, may be called more than once and from
// another thread, and throws when the helper would not end.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual CpuTemperatureReading read() = 0;
  virtual void close() = 0;
};
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

// The helper program: verified (cpu_sensor_install), started with its pipes in
// a kill-on-close job, and asked one request at a time.
class HelperProcess : public Transport {
 public:
  HelperProcess();  // throws HelperError
  ~HelperProcess() override;
  CpuTemperatureReading read() override;
  void close() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class TemperatureService {
 public:
  // `factory` empty: a new HelperProcess each start. `clock` null: the
  // installed platform's clock at each use.
  explicit TemperatureService(TransportFactory factory = {}, platform::Clock* clock = nullptr);
  ~TemperatureService();
  TemperatureService(const TemperatureService&) = delete;
  TemperatureService& operator=(const TemperatureService&) = delete;

  // The current reading; takes only the service's lock, briefly.
  CpuTemperatureReading read();
  // Closes the service for good: the helper is ended, the worker waited for (at
  // most 3 s), and every later read answers STOPPED.
  void close();

  // For tests and diagnostics: whether a worker runs; waits (real time, at most
  // `timeout`) until no read is pending or in flight, answering whether it came.
  bool worker_running() const;
  bool wait_settled(std::chrono::milliseconds timeout);
  // Closes the service and opens it again as new (tests share SERVICE).
  void reset_for_testing(TransportFactory factory = {}, platform::Clock* clock = nullptr);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The service of this process.
extern TemperatureService SERVICE;

// SERVICE.read() and SERVICE.close().
CpuTemperatureReading read();
void stop();

}  // namespace tavrin::observe::cpu_temperature

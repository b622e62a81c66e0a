// Simulated Random: the host's CSPRNG (getrandom), or a seeded deterministic
// stream for tests that need repeatable names.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sim_context.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::platform::sim {

namespace {

// Serves bytes from getrandom or from a repeatable seeded stream, with one mutex guarding the
// mode, the stream position and the forced error. A forced error is checked first, so it wins in
// both modes and even for a zero-size request.
class SimRandom final : public Random, public RandomControl {
 public:
  WinError gen_random(std::uint8_t* out, std::size_t size) override {
    std::lock_guard lk(m_);
    if (fail_code_ != 0) return fail_code_;
    if (size != 0 && out == nullptr) return err::invalid_parameter;
    if (seeded_) {
      for (std::size_t i = 0; i < size; ++i) {
        // Words are spent low byte first and leftovers carry into the next call, so after seeding,
        // reads of 3 and then 5 bytes give the same bytes as one read of 8.
        if (avail_ == 0) {
          word_ = splitmix();
          avail_ = 8;
        }
        out[i] = static_cast<std::uint8_t>(word_);
        word_ >>= 8;
        --avail_;
      }
      return err::success;
    }
    std::size_t off = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at off until the buffer is full.
    while (off < size) {
      ssize_t n = ::getrandom(out + off, size - off, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err::not_enough_memory;  // the mapped STATUS_NO_MEMORY BCrypt reports
      }
      off += static_cast<std::size_t>(n);
    }
    return err::success;
  }

  void seed(std::uint64_t s) override {
    std::lock_guard lk(m_);
    seeded_ = true;
    state_ = s;
    // Drops bytes left from the previous word; otherwise reseeding with the same value would not
    // restart the same stream.
    avail_ = 0;
  }
  void use_system() override {
    std::lock_guard lk(m_);
    seeded_ = false;
  }
  void fail_with(std::uint32_t code) override {
    std::lock_guard lk(m_);
    // Stays in force for later calls until fail_with(0) clears it.
    fail_code_ = code;
  }

 private:
  // Advances state_ without locking, so the caller must already hold m_.
  std::uint64_t splitmix() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  std::mutex m_;
  bool seeded_ = false;
  std::uint64_t state_ = 0;
  std::uint64_t word_ = 0;
  int avail_ = 0;
  std::uint32_t fail_code_ = 0;
};

}  // namespace

RandomControl& random_control(Random& r) {
  // Casts across from one base of SimRandom to the other, which needs the runtime type.
  auto* ctl = dynamic_cast<RandomControl*>(&r);
  if (!ctl) {
    std::fprintf(stderr, "tavrin: the installed random source is not the sim's\n");
    std::abort();
  }
  return *ctl;
}

RandomControl& random_control() { return random_control(platform::random()); }

std::unique_ptr<platform::Random> make_random(std::shared_ptr<SimContext>) {
  return std::make_unique<SimRandom>();
}

}  // namespace tavrin::platform::sim

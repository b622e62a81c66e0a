// The native process snapshot: the bounds-checked walk over crafted buffers
// (every malformed chain, name or count is a failure with its reason, or a
// null name with its reason, and never a read outside the buffer), the
// reader's buffer growth, and snapshot() on a simulated PC, which never passes
// off a failed or empty walk as a success.
#include "observe/proc_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "observe/snapshot_validation.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"

// The crafted entries name only the fields each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::observe::proc_snapshot {
namespace {

// One crafted entry: its head fields, its name (stored behind the head) and,
// when given, the NextEntryOffset written instead of the real distance.
struct Spec {
  std::uint64_t pid = 100;
  std::u16string name = u"app.exe";
  // Left empty, the entry gets its real size here, or 0 when it is the last one, which ends the
  // chain.
  std::optional<std::uint32_t> next;
  std::int64_t create = 133000000000000001;  // more digits than a double holds
  // Both count bytes, not UTF-16 units. Left empty, they become the name's size and that size plus
  // 2 for the terminator: 14 and 16 for "app.exe".
  std::optional<std::uint16_t> length, maximum;
  // The sum wraps at 2^64, so a huge shift moves the address backwards. A name without an address
  // is not shifted.
  std::optional<std::uint64_t> address_shift;  // added to the name's address
  bool null_address = false;
  // Thread records (ThreadState, WaitReason) laid out behind the head, and
  // the NumberOfThreads written instead of their number.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> threads;
  std::optional<std::uint32_t> thread_count;
};

// A chain laid out as the kernel lays it out, 8-byte aligned.
class Chain {
 public:
  // The sizes are summed in a first pass because each entry stores the absolute address of its
  // name inside words_. The storage must therefore reach its final size before the first entry is
  // written; growing it later would leave those addresses pointing at freed memory. The extra
  // bytes stay zero behind the chain and are not part of size().
  explicit Chain(const std::vector<Spec>& specs, std::size_t extra = 0) {
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (const auto& s : specs) {
      // A 256-byte head, 80 bytes for each thread record and the name with its terminator, rounded
      // up to a multiple of 8. The default entry takes 256 + 16 = 272 bytes; one thread record
      // makes it 352.
      sizes.push_back((256 + s.threads.size() * 80 + (s.name.size() + 1) * 2 + 7) & ~std::size_t{7});
      total += sizes.back();
    }
    // Storage made of 64-bit words gives the first entry its 8-byte alignment, and the zero fill
    // settles each field that is not written below.
    words_.assign((total + extra + 7) / 8, 0);
    std::size_t off = 0;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const Spec& s = specs[i];
      const std::uint32_t next =
          s.next.value_or(i + 1 == specs.size() ? 0 : static_cast<std::uint32_t>(sizes[i]));
      put32(off, next);
      // An entry without thread records still claims one thread, so a test that wants a count of 0
      // has to set thread_count itself.
      put32(off + 4,
            s.thread_count.value_or(s.threads.empty() ? 1 : static_cast<std::uint32_t>(s.threads.size())));
      for (std::size_t t = 0; t < s.threads.size(); ++t) {
        put32(off + 256 + t * 80 + 68, s.threads[t].first);
        put32(off + 256 + t * 80 + 72, s.threads[t].second);
      }
      // The name follows the thread records, so its offset within the entry moves by 80 with each
      // of them.
      const std::size_t name_at = off + 256 + s.threads.size() * 80;
      put64(off + 32, static_cast<std::uint64_t>(s.create));
      put64(off + 40, 20'000'000);  // user 2 s
      put64(off + 48, 5'000'000);   // kernel 0.5 s
      const auto bytes = static_cast<std::uint16_t>(s.name.size() * 2);
      put16(off + 56, s.length.value_or(bytes));
      put16(off + 58, s.maximum.value_or(static_cast<std::uint16_t>(bytes + 2)));
      // An empty name gets address 0 as well, which makes the "empty name" and "null address"
      // cases differ only in their length fields.
      std::uint64_t address =
          s.null_address || s.name.empty() ? 0 : reinterpret_cast<std::uintptr_t>(data() + name_at);
      if (address && s.address_shift) address += *s.address_shift;
      put64(off + 64, address);
      std::memcpy(data() + name_at, s.name.data(), s.name.size() * 2);
      put64(off + 80, s.pid);
      put64(off + 88, 4);
      put64(off + 136, 9'000'000);  // peak working set
      put64(off + 144, 8'000'000);  // working set
      put64(off + 232, 4096);       // read bytes
      off += sizes[i];
    }
    size_ = total;
  }
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words_.data()); }
  std::size_t size() const { return size_; }
  // The capacity passed on is the whole storage, extra bytes included, while the limit says how
  // much of it counts as data. The default marker is -2 because -1 is itself a limit under test.
  WalkResult walk(std::int64_t limit = -2, bool lean = false) {
    return walk_buffer(data(), words_.size() * 8, limit == -2 ? static_cast<std::int64_t>(size_) : limit,
                       MAX_ENTRIES, lean);
  }

 private:
  // Copying the bytes works at any offset without an aligned or typed access. Nothing checks the
  // range here: the constructor's size sum is what keeps these writes inside words_.
  void put16(std::size_t o, std::uint16_t v) { std::memcpy(data() + o, &v, 2); }
  void put32(std::size_t o, std::uint32_t v) { std::memcpy(data() + o, &v, 4); }
  void put64(std::size_t o, std::uint64_t v) { std::memcpy(data() + o, &v, 8); }
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

TEST(ProcessWalk, MalformedChainsAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::vector<Spec> specs;
    std::int64_t limit;  // -2: the chain's size
    std::size_t records;
    std::string problem;
  };
  // An entry is recorded before its link to the next one is judged, so a bad NextEntryOffset in
  // the first entry still leaves one record. In the 300-byte case the second entry starts at 272
  // and would need data up to 528, so the walk ends there with the first record kept.
  const std::vector<Case> cases = {
      {"limit below one entry",
       {Spec{}},
       200,
       0,
       "entry at offset 0 would read past the 200-byte snapshot (need 256 bytes)"},
      {"negative limit", {Spec{}}, -1, 0, "invalid limit -1"},
      {"next offset of 1",
       {Spec{.next = 1}, Spec{}},
       -2,
       1,
       "NextEntryOffset 1 at offset 0 is smaller than one entry (256) - corrupt chain"},
      {"next offset of 255",
       {Spec{.next = 255}, Spec{}},
       -2,
       1,
       "NextEntryOffset 255 at offset 0 is smaller than one entry (256) - corrupt chain"},
      {"unaligned entry", {Spec{.next = 260}, Spec{}}, 1024, 1, "entry offset 260 is not 8-byte aligned"},
      {"chain running past the limit",
       {Spec{}, Spec{}},
       300,
       1,
       "entry at offset 272 would read past the 300-byte snapshot (need 256 bytes)"},
  };
  for (const auto& c : cases) {
    // The 1024 spare bytes let the unaligned case use a limit of 1024, which is more than its two
    // entries of 272 bytes. The entry at 260 would end at 516, well inside that limit, so
    // alignment is the only thing left to refuse.
    Chain chain(c.specs, 1024);
    WalkResult w = chain.walk(c.limit);
    EXPECT_EQ(w.records.size(), c.records) << c.what;
    EXPECT_EQ(w.problem.value_or(""), c.problem) << c.what;
  }
}

TEST(ProcessWalk, NamesThatCannotBeReadSafelyAreNullWithAReason) {
  struct Case {
    const char* what;
    Spec spec;
    std::optional<std::string> name;
    std::optional<std::string> reason;
  };
  // Each case spoils one property of a valid name. Adding 2^64 - 4096 wraps to 4096 bytes back;
  // the name lies 256 bytes into the buffer, so the result is 3840 bytes before its start. The
  // shift of 2^20 lands far behind the end instead. An empty name is replaced by a fixed one for
  // pid 0, while pid 8 gets a reason.
  const std::vector<Case> cases = {
      {"plain", Spec{}, "app.exe", std::nullopt},
      {"idle process", Spec{.pid = 0, .name = u""}, "System Idle Process", std::nullopt},
      {"empty name", Spec{.pid = 8, .name = u""}, std::nullopt, "kernel supplied an empty image name"},
      {"null address", Spec{.null_address = true}, std::nullopt, "kernel supplied an empty image name"},
      {"odd length", Spec{.length = 3}, std::nullopt, "image-name length 3 is not a whole UTF-16 unit"},
      {"length over maximum", Spec{.length = 14, .maximum = 12}, std::nullopt,
       "image-name Length 14 exceeds MaximumLength 12"},
      {"odd address", Spec{.address_shift = 1}, std::nullopt, "image-name pointer is not 2-byte aligned"},
      {"address past the buffer", Spec{.address_shift = 1 << 20}, std::nullopt,
       "image-name pointer lies outside the snapshot buffer (truncated or corrupt)"},
      {"address before the buffer", Spec{.address_shift = ~std::uint64_t{0} - 4095}, std::nullopt,
       "image-name pointer lies outside the snapshot buffer (truncated or corrupt)"},
      {"lone surrogate", Spec{.name = std::u16string(1, char16_t(0xD800)) + u"x"}, std::nullopt,
       "image-name decode failed: unpaired high surrogate at code unit 0"},
      {"non-ASCII", Spec{.name = u"caf\u00e9.exe"}, "caf\xc3\xa9.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    Chain chain({c.spec, Spec{.pid = 200}});
    WalkResult w = chain.walk();
    // The message is built only when the assertion fails, so the null problem of a passing case is
    // not dereferenced.
    ASSERT_FALSE(w.problem) << c.what << ": " << *w.problem;
    ASSERT_EQ(w.records.size(), 2u) << c.what;  // the walk goes on
    EXPECT_EQ(w.records[0].name, c.name) << c.what;
    EXPECT_EQ(w.records[0].name_reason, c.reason) << c.what;
    // The counter follows the missing name: the second entry is named in each case, so at most one
    // can be counted.
    EXPECT_EQ(w.stats.nameless, c.name ? 0u : 1u) << c.what;
    EXPECT_EQ(w.records[1].name, "app.exe");
  }
}

// The copied entries still hold addresses inside the first chain. That chain is alive, so
// following them would work and yield the right names; the walk has to compare each address with
// the buffer it was given, not merely find it readable.
TEST(ProcessWalk, ACopyOfTheBufferDecodesNoName) {
  Chain chain({Spec{.pid = 4, .name = u"System"}, Spec{.pid = 300}});
  std::vector<std::uint64_t> copy((chain.size() + 7) / 8);
  std::memcpy(copy.data(), chain.data(), chain.size());
  auto w = walk_buffer(reinterpret_cast<const std::uint8_t*>(copy.data()), chain.size(),
                       static_cast<std::int64_t>(chain.size()));
  ASSERT_FALSE(w.problem);
  ASSERT_EQ(w.records.size(), 2u);
  for (const auto& r : w.records) {
    EXPECT_FALSE(r.name);
    EXPECT_EQ(r.name_reason, "image-name pointer lies outside the snapshot buffer (truncated or corrupt)");
  }
  EXPECT_EQ(w.stats.nameless, 2u);
}

TEST(ProcessWalk, RecordsCarryExactTicksAndTheirFormsKeys) {
  Chain chain({Spec{}});
  auto full = chain.walk();
  ASSERT_EQ(full.records.size(), 1u);
  const ProcessRecord& r = full.records[0];
  // Doubles near 1.33e17 are 16 apart, so a detour through one would turn this value into
  // 133000000000000000. The JSON check below guards the same digits after conversion.
  EXPECT_EQ(r.create_ticks, 133000000000000001);
  // User and kernel time are added: 20,000,000 + 5,000,000 ticks of 100 ns are 2.5 s.
  EXPECT_DOUBLE_EQ(*r.cpu_s, 2.5);
  EXPECT_EQ(r.rss, 8'000'000u);
  Json j = r.to_json();
  EXPECT_EQ(j["create_ticks"].get<std::int64_t>(), 133000000000000001);
  EXPECT_EQ(j.size(), 25u);
  // This pins the order of the keys too: sorted by name, create_ticks would come before pid.
  EXPECT_EQ(j.begin().key(), "pid");
  EXPECT_EQ(j["source"], "ntquery");

  auto lean = chain.walk(-2, true);
  std::vector<std::string> keys;
  const Json lj = lean.records[0].to_json();
  for (auto it = lj.begin(); it != lj.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the lean keys as well as their presence.
  EXPECT_EQ(keys, LEAN_FIELDS());
}

// A process is stopped only when every thread record, read inside its own
// entry, is a wait with the reason Suspended.
TEST(ProcessWalk, TheStoppedStateComesFromEveryThreadRecord) {
  using Threads = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    Threads threads;
    std::optional<std::uint32_t> count;
    std::optional<bool> suspended;
  };
  // A null result means the state is unknown, which is kept apart from false. The claim of 40
  // threads would need 256 + 40 x 80 = 3456 bytes in an entry of 352, so no answer is given even
  // though the one real record is a suspended wait.
  const Case cases[] = {
      {"all suspended", {{5, 5}, {5, 5}}, std::nullopt, true},
      {"one thread runs", {{5, 5}, {2, 0}}, std::nullopt, false},
      {"waiting for another reason", {{5, 6}}, std::nullopt, false},
      {"suspended state but not waiting", {{4, 5}}, std::nullopt, false},
      {"no threads", {}, 0u, std::nullopt},
      {"more threads claimed than the entry holds", {{5, 5}}, 40u, std::nullopt},
  };
  for (const Case& c : cases) {
    Spec first;
    first.threads = c.threads;
    first.thread_count = c.count;
    // The second entry gives the first a nonzero NextEntryOffset, so its thread records are
    // bounded by where the next entry begins and not by the end of the data.
    Chain chain({first, Spec{.pid = 200}});
    const WalkResult w = chain.walk();
    ASSERT_EQ(w.records.size(), 2u) << c.what << " " << w.problem.value_or("");
    EXPECT_EQ(w.records[0].suspended, c.suspended) << c.what;
    EXPECT_EQ(chain.walk(-2, true).records[0].suspended, std::nullopt) << c.what;  // lean: not read
  }
  // The last entry's records may not run past the data either.
  Spec last;
  last.threads = {{5, 5}};
  // With NextEntryOffset 0 the end of the data is the only bound: 1000 records would need 80,256
  // bytes and the chain has 352.
  last.thread_count = 1000;
  Chain alone({last});
  EXPECT_EQ(alone.walk().records.at(0).suspended, std::nullopt);
}

TEST(ProcessWalk, TheEntryLimitIsExact) {
  for (std::size_t n : {MAX_ENTRIES, MAX_ENTRIES + 1}) {
    // The smallest possible entries, heads of 256 bytes without names, keep the buffer at 16 MiB
    // for 65536 of them.
    std::vector<std::uint64_t> words(n * 256 / 8, 0);
    auto* b = reinterpret_cast<std::uint8_t*>(words.data());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t next = i + 1 == n ? 0 : 256;
      std::memcpy(b + i * 256, &next, 4);
      const std::uint64_t pid = i * 4;
      std::memcpy(b + i * 256 + 80, &pid, 8);
    }
    auto w = walk_buffer(b, words.size() * 8, static_cast<std::int64_t>(words.size() * 8), MAX_ENTRIES, true);
    if (n == MAX_ENTRIES) {
      EXPECT_FALSE(w.problem) << *w.problem;
      EXPECT_EQ(w.records.size(), MAX_ENTRIES);
    } else {
      EXPECT_EQ(w.problem, "walk exceeded 65536 entries - refusing to continue");
      // The surplus entry is refused, but the 65536 records before it are kept beside the problem.
      EXPECT_EQ(w.records.size(), MAX_ENTRIES);
    }
  }
}

TEST(ProcessWalk, TheDeclaredLayoutMatches) { EXPECT_TRUE(check_layout().empty()); }

// A kernel stand-in for the reader: answers each call from a script.
struct ScriptedKernel {
  std::vector<platform::NtQueryAnswer> answers;  // the last one repeats
  std::vector<std::uint32_t> sizes;              // capacities the reader offered
  bool fill = false;                             // on success: one "System" entry, named in place

  QueryFn fn() {
    // The function captures this object by address, so the kernel must outlive the reader that
    // holds it.
    return [this](void* buffer, std::uint32_t size) {
      sizes.push_back(size);
      // The size is recorded first, so the call number is sizes.size() and the index stays at the
      // last answer once the script runs out. The script needs at least one answer, or the
      // subtraction would wrap.
      auto a = answers[std::min(sizes.size(), answers.size()) - 1];
      if (a.status == STATUS_SUCCESS && fill) {
        auto* b = static_cast<std::uint8_t*>(buffer);
        const std::u16string name = u"System";
        const std::uint16_t length = static_cast<std::uint16_t>(name.size() * 2);
        // The name sits right behind the head in the caller's own buffer, and its address is valid
        // for that buffer alone. NextEntryOffset is not written, so the single record expected by
        // the test relies on the buffer holding zeros there.
        const std::uint64_t address = reinterpret_cast<std::uintptr_t>(b + 256), pid = 4;
        std::memcpy(b + 56, &length, 2);
        std::memcpy(b + 58, &length, 2);
        std::memcpy(b + 64, &address, 8);
        std::memcpy(b + 80, &pid, 8);
        std::memcpy(b + 256, name.data(), length);
      }
      return a;
    };
  }
};

TEST(ProcessReader, GrowsGenerouslyAndRefusesAboveTheCeiling) {
  {
    ScriptedKernel k;
    k.answers = {{STATUS_INFO_LENGTH_MISMATCH, 3'000'000}, {STATUS_SUCCESS, 0}};
    k.fill = true;
    NtProcReader reader(INITIAL_BUFFER, k.fn());
    auto r = reader.read();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(k.sizes, (std::vector<std::uint32_t>{1048576, 3815536}));  // 3000000 x 1.25 + 65536
    EXPECT_EQ(reader.grow_events(), 1u);
    EXPECT_EQ(reader.last_bytes(), 3815536u);  // no length reported: the whole capacity
    // The walk stops at the chain's end; the names point into the live buffer.
    ASSERT_EQ(r.walk.records.size(), 1u);
    EXPECT_EQ(r.walk.records[0].name, "System");
    auto copy = reader.raw_bytes();
    auto w = walk_buffer(copy.data(), copy.size(), static_cast<std::int64_t>(copy.size()));
    EXPECT_EQ(w.records[0].name_reason,
              "image-name pointer lies outside the snapshot buffer (truncated or corrupt)");
  }
  {
    ScriptedKernel k;  // always wants a little more
    k.answers = {{STATUS_INFO_LENGTH_MISMATCH, 1000}};
    NtProcReader reader(INITIAL_BUFFER, k.fn());
    auto r = reader.read();
    EXPECT_EQ(r.error, "NtQuerySystemInformation wants 134217728 bytes, over the 67108864-byte ceiling");
    // The wanted 1000 bytes with their margin come to 66,786, less than double the current buffer,
    // so doubling decides. Six doublings take 1,048,576 to 67,108,864, the ceiling; the next size,
    // 134,217,728, is refused without being offered to the kernel.
    ASSERT_EQ(k.sizes.size(), 7u);
    for (std::size_t i = 1; i < k.sizes.size(); ++i) EXPECT_GE(k.sizes[i], 2 * k.sizes[i - 1]);
    EXPECT_EQ(k.sizes.back(), MAX_BUFFER);
  }
  {
    ScriptedKernel k;
    k.answers = {{0xC0000022, 0}};
    NtProcReader reader(INITIAL_BUFFER, k.fn());
    EXPECT_EQ(reader.read().error, "NtQuerySystemInformation failed: 0xC0000022");
    EXPECT_EQ(reader.last_status(), 0xC0000022u);
  }
}

TEST(ProcessSnapshotForms, NoEmptyOrRefusedWalkIsASuccess) {
  // No error, no problem and no records: only the zero count can tell this apart from a success.
  NtProcReader::Read empty;  // a clean walk that found nothing
  auto s = conclude(empty, false);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.reason,
            "snapshot decoded zero processes - impossible on a live system, treating as a failed walk");
  EXPECT_FALSE(s.processes);
  EXPECT_EQ(s.count, 0u);

  // The last entry's link of 8 is below 256, but both entries are decoded before it is refused,
  // which is why the partial count is 2.
  Chain chain({Spec{}, Spec{.next = 8}});
  NtProcReader::Read refused;
  refused.walk = chain.walk();
  ASSERT_TRUE(refused.walk.problem);
  auto f = conclude(refused, false);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.reason, refused.walk.problem);
  EXPECT_EQ(f.partial_count, 2u);

  NtProcReader::Read failed;
  failed.error = "NtQuerySystemInformation failed: 0xC0000022";
  EXPECT_EQ(conclude(failed, false).reason,
            "NtQuerySystemInformation failed: NtQuerySystemInformation failed: 0xC0000022");
}

class ProcessSnapshotSim : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // Both calls to reset() happen while the simulated PC exists: after the base class sets it up
    // and before it is torn down.
    reset();
  }
  void TearDown() override {
    reset();
    testing::SimTest::TearDown();
  }
};

TEST_F(ProcessSnapshotSim, TheFastPathListsTheWholeMachine) {
  auto s = snapshot(false);
  ASSERT_TRUE(s.ok) << s.reason.value_or("");
  EXPECT_EQ(s.source, "ntquery");
  EXPECT_EQ(s.truncated, false);
  ASSERT_TRUE(s.processes);
  ASSERT_FALSE(s.processes->empty());
  EXPECT_EQ(s.count, s.processes->size());
  const auto own = platform::processes().current_process_id();
  bool system = false, self = false, idle = false;
  for (const auto& r : *s.processes) {
    system = system || (r.pid == 4 && r.name == "System");
    self = self || (r.pid == own && r.name == "Tavrin.exe");
    idle = idle || (r.pid == 0 && r.name == "System Idle Process");
  }
  EXPECT_TRUE(system && self && idle);

  auto lean = snapshot(false, true);
  ASSERT_TRUE(lean.ok);
  EXPECT_EQ(lean.processes->front().to_json().size(), LEAN_FIELDS().size());
  // The exact ticks of a process are its creation time as GetProcessTimes reads it.
  platform::sim::SimProcess p;
  p.name = "game.exe";
  p.creation_ticks = 133456789012345679;
  const auto pid = platform::sim::add_process(sim().root(), p);
  auto again = snapshot(false);
  ASSERT_TRUE(again.ok);
  // Without this flag the loop would pass even if the new process were not listed.
  bool found = false;
  for (const auto& r : *again.processes) {
    if (r.pid != pid) continue;
    found = true;
    EXPECT_EQ(r.create_ticks, 133456789012345679);
  }
  EXPECT_TRUE(found);
}

TEST_F(ProcessSnapshotSim, ASuspendedProcessListsAsStoppedUntilResumed) {
  platform::sim::SimProcess p;
  p.name = "game.exe";
  p.threads = 3;
  const auto pid = platform::sim::add_process(sim().root(), p);
  // Each call takes a new snapshot. A process that is not listed and one of unknown state both
  // give null, which equals neither true nor false, so the checks below also prove that the
  // process was found.
  auto stopped = [&]() -> std::optional<bool> {
    auto s = snapshot(false);
    for (const auto& r : *s.processes)
      if (r.pid == pid) return r.suspended;
    return std::nullopt;
  };
  EXPECT_EQ(stopped(), false);
  auto h = platform::processes().open_process(0x1800, pid);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h.value.suspend(), platform::nt_status::success);
  EXPECT_EQ(stopped(), true);
  ASSERT_EQ(h.value.resume(), platform::nt_status::success);
  EXPECT_EQ(stopped(), false);
}

}  // namespace
}  // namespace tavrin::observe::proc_snapshot

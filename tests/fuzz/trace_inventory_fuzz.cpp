// The trace inventory's outside input, kept apart from the platform: the first
// byte picks a QueryAllTracesW result (property blocks of any size and
// content, pointers that may name another block, any count and status) given
// to the listing's reader and the sweep's classification, a session name
// given to the owned-name and namespace parses, or a
// "presentmon_collectors.json" text given to the receipt store's validation.
// Checks besides the sanitizers: nothing is read outside a block or past its
// BufferSize (each block is its own allocation of exactly its size); a name is
// owned only in the exact Tavrin_<pid>_<32 lower-case hex> form with no
// leading 0 and a pid that fits 32 bits; a name outside the namespace is never counted; nothing is ever
// stopped; an accepted receipt file written back reads the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/collector_lifetime.h"
#include "capture/collector_store.h"
#include "capture/trace_inventory.h"
#include "fuzz_support.h"
#include "tavrin/platform/tracing.h"

namespace cap = tavrin::capture;
namespace cs = tavrin::capture::collector_store;
using tavrin::fuzz::check;

namespace {

// The owned form, spelled out apart from the code under test.
bool owned_form(const std::string& s) {
  const std::string prefix = "Tavrin_";
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t i = prefix.size();
  const std::size_t digits = i;
  unsigned long long pid = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && pid <= 0xFFFFFFFFull)
    pid = pid * 10 + static_cast<unsigned long long>(s[i++] - '0');
  if (i == digits || s[digits] == '0' || pid > 0xFFFFFFFFull || i >= s.size() || s[i] != '_') return false;
  const std::string hex = s.substr(i + 1);
  if (hex.size() != 32) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Reader {
  const unsigned char* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
};

void listing(Reader in) {
  const std::uint8_t pick = in.byte();
  const std::uint32_t status = pick % 4 == 0 ? 0 : pick % 4 == 1 ? 234 : pick % 4 == 2 ? 5 : in.u32();
  const std::uint32_t count = in.byte() % 2 ? in.u32() : in.byte();
  const std::size_t blocks_n = in.byte() % 9;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::uint8_t> stray(64, 0);
  for (std::size_t b = 0; b < blocks_n; ++b) {
    const std::size_t size = static_cast<std::size_t>(in.byte()) | static_cast<std::size_t>(in.byte() % 2)
                                                                       << 8;
    std::vector<std::uint8_t> block(size);
    for (std::size_t i = 0; i < size && in.n; ++i) block[i] = in.byte();
    // Half the blocks carry a plausible header so the name walk is reached.
    if (size >= tavrin::platform::etw::properties_size + 4 && in.byte() % 2) {
      tavrin::platform::etw::put_u32(block.data(), tavrin::platform::etw::wnode_buffer_size,
                                     static_cast<std::uint32_t>(size - (in.byte() % 3)));
      tavrin::platform::etw::put_u32(block.data(), tavrin::platform::etw::logger_name_offset,
                                     static_cast<std::uint32_t>(tavrin::platform::etw::properties_size));
    }
    blocks.push_back(std::move(block));
  }
  std::vector<const std::uint8_t*> pointers;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::uint8_t how = in.byte() % 8;
    pointers.push_back(how == 0                      ? stray.data()
                       : how == 1 && !blocks.empty() ? blocks[0].data()
                                                     : blocks[b].data());
  }
  const cap::SessionListing l = cap::read_session_listing(blocks, pointers, count, status);
  if (status == 5 || (status != 0 && status != 234)) {
    check(!l.names, "a failed listing gave names");
    return;
  }
  check(l.names.has_value(), "a listing that succeeded gave no names");
  for (const std::string& name : *l.names) check(!name.empty(), "an empty name was listed");

  std::size_t in_namespace = 0;
  for (const std::string& name : *l.names)
    if (cap::namespace_pid(name)) ++in_namespace;
  // Probes never reach the platform: a live process answers no image.
  const std::uint8_t probe_pick = in.byte();
  const cap::SweepSummary s = cap::sweep_orphaned_sessions(
      [&] { return l; },
      [&](std::uint32_t pid) {
        const int k = static_cast<int>((pid + probe_pick) % 3);
        return cap::ProbeResult{k == 0   ? cap::ProbeState::dead
                                : k == 1 ? cap::ProbeState::live
                                         : cap::ProbeState::unknown,
                                std::nullopt};
      },
      [](const std::string& name) { check(false, "the sweep stopped a session", name); }, 1);
  check(s.considered == in_namespace, "a name outside the namespace was counted");
  check(s.kept.size() == in_namespace, "a namespace name was not kept");
  check(s.reclaimed.empty() && s.failed.empty(), "the sweep reclaimed something");
  check(s.swept == !l.reason.has_value(), "an incomplete listing was swept");
}

void name(const std::string& text) {
  const bool owned = cap::valid_session_name(text);
  check(owned == owned_form(text), "the owned-name parse disagrees with the exact form", text);
  if (owned) check(cap::namespace_pid(text).has_value(), "an owned name is outside the namespace", text);
  const cap::SessionVerdict v = cap::session_verdict(text, 1, [](std::uint32_t) {
    return cap::ProbeResult{cap::ProbeState::unknown, std::nullopt};
  });
  check((v.verdict == cap::Verdict::foreign) == !cap::namespace_pid(text).has_value(),
        "a verdict disagrees with the namespace", text);
}

void receipts(const std::string& bytes) {
  cs::Json doc;
  try {
    doc = cs::collector_document(bytes);
  } catch (const cs::StoreError& e) {
    check(e.problem() == cs::Problem::too_large || e.problem() == cs::Problem::invalid,
          "the receipt file raised another problem", e.what());
    return;
  } catch (...) {
    check(false, "the receipt file raised something else");
  }
  check(bytes.size() <= cs::MAX_BYTES, "a receipt file above the budget was accepted");
  check(doc["records"].size() <= cs::MAX_RECORDS, "more receipts than the record budget were accepted");
  std::string stored;
  try {
    stored = cs::stored_text(doc);
  } catch (const cs::StoreError&) {
    return;  // a value the writer refuses
  }
  if (stored.size() > cs::MAX_BYTES) return;  // the writer refuses it before anything is written
  const cs::Json again = cs::collector_document(stored);
  check(cs::same_record(again, doc), "the receipts changed on a rewrite", stored);
  check(cs::stored_text(again) == stored, "the stored text is not stable", stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(tavrin::fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0:
      listing(Reader{data + 1, size - 1});
      break;
    case 1:
      name(rest);
      break;
    default:
      receipts(rest);
      break;
  }
  return 0;
}

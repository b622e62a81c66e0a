// The artwork attempt ledger: the bytes as `game_art_state.json`, read by a
// fresh worker with fake probes, then its online gate for three games and a
// cursor move. Nothing raises; an invalid file is never written (its bytes
// stay as they were); a valid one gives "backoff" exactly for the games whose
// `next_attempt_at` lies ahead.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "art/art_preferences.h"
#include "art/game_art_worker.h"
#include "core/paths.h"
#include "fuzz_support.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace aw = tavrin::art::game_art_worker;
using tavrin::core::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  static const std::string file =
      tavrin::platform::winpath::join(tavrin::core::paths::data_dir(), aw::STORE_NAME);
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  tavrin::fuzz::rewrite(file, bytes);
  constexpr double now = 1700000000.0;
  aw::GameArtWorker worker;
  worker.configure({{"clock", aw::WallClock([] { return now; })}, {"store_path", aw::StorePath(file)}});
  const bool invalid = worker.ledger_error();
  const Json kept = worker.ledger();
  for (const char* key : {"a", "b", "c"}) {
    const aw::OnlineGate gate =
        worker.online_gate(aw::ArtJob{key, std::string("Runner"), std::nullopt, false});
    if (!tavrin::art::art_preferences::enabled()) continue;
    if (invalid) {
      check(gate.state == "storage_error", "an invalid ledger pauses every online gate", bytes);
      continue;
    }
    const Json next =
        kept["games"].contains(key) ? kept["games"][key].value("next_attempt_at", Json()) : Json();
    const bool ahead = next.is_number() && !next.is_boolean() && next.get<double>() > now;
    check((gate.state == "backoff") == ahead, "backoff exactly for a game whose next attempt lies ahead",
          bytes);
  }
  worker.set_cursor("b");
  if (invalid)
    check(tavrin::testing::text_of(file) == bytes, "an invalid ledger is never written", bytes);
  else
    check(worker.cursor() == Json("b"), "a valid ledger takes the cursor", bytes);
  return 0;
}

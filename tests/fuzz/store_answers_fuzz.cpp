// Storefront answers: the first byte picks what the rest is, a Steam search
// answer, a Steam app details answer, an Epic search answer (each through the
// client's whole read behind a transport that answers the bytes), an Epic
// launcher manifest, a Retry-After value or an Epic `keyImages` list. Nothing
// raises; an accepted app id is a positive integer; a kept cover URL is https
// on Epic's image host; Retry-After is 0..86400 or none.
#include <string>

#include <nlohmann/json.hpp>

#include "art/epic_art_remote.h"
#include "art/epic_manifests.h"
#include "art/game_art_remote.h"
#include "fuzz_support.h"

namespace gr = tavrin::art::game_art_remote;
namespace ea = tavrin::art::epic_art_remote;
namespace em = tavrin::art::epic_manifests;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

void check_covers(const Json& element, const std::string& bytes) {
  for (const auto& [url, source] : ea::cover_pairs(element)) {
    const auto [scheme, host] = gr::url_scheme_and_host(url);
    check(scheme == "https" && host == ea::CDN_HOST, "a cover URL is https on the image host", bytes);
    check(source == "epic_offer_tall" || source == "epic_offer_wide", "a cover source", bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  const gr::Transport answer = [&bytes](const std::string&, std::uint64_t, double) {
    gr::Response r;
    r.status = 200;
    r.body = bytes;
    return r;
  };
  const double later = gr::monotonic_s() + 60;
  switch (data[0] % 6) {
    case 0: {
      const gr::SearchAnswer a = gr::search_app("Runner", &answer, later);
      check(a.appid.has_value() == (a.outcome == gr::Outcome::ok), "an app id exactly with ok", bytes);
      if (a.appid) check(*a.appid > 0, "a positive app id", bytes);
      break;
    }
    case 1: {
      const gr::Confirmation c = gr::validate_candidate(Json(730), "Counter-Strike 2", &answer, later);
      check(c.ok == (c.outcome == gr::Outcome::ok), "confirmed exactly with ok", bytes);
      break;
    }
    case 2: {
      const ea::SearchAnswer a = ea::search_cover(Json("Runner"), Json("ns"), &answer, later);
      check(a.element.has_value() == (a.outcome == gr::Outcome::ok), "an element exactly with ok", bytes);
      if (a.element) {
        check((*a.element)["namespace"] == Json("ns"), "the element's namespace is the manifest's", bytes);
        check_covers(*a.element, bytes);
      }
      break;
    }
    case 3: {
      std::string why;
      const std::optional<Json> doc = em::parse_manifest(bytes, why);
      if (!doc) break;
      if (const std::optional<em::EpicManifest> m = em::record_of(*doc)) {
        check(!m->display_name.empty() && !m->namespace_.empty(), "a name and a namespace", bytes);
        check(m->install_norm.has_value() <= m->install_location.has_value(), "a folder only from a location",
              bytes);
      }
      break;
    }
    case 4: {
      gr::Response r;
      r.headers = {{"Retry-After", bytes}};
      const std::optional<std::int64_t> s = gr::retry_after_seconds(r);
      if (s) check(*s >= 0 && *s <= 86400, "Retry-After within a day", bytes);
      break;
    }
    default: {
      Json images;
      tavrin::core::JsonReadOptions o;
      o.allow_duplicate_keys = true;
      if (!tavrin::core::parse_json(bytes, images, o).ok) break;
      check_covers(Json{{"title", "Runner"}, {"namespace", "ns"}, {"keyImages", images}}, bytes);
    }
  }
  return 0;
}

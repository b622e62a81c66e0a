// The Epic storefront client: one GraphQL search, as a plain HTTPS GET, for
// one display name read from the game's own launcher manifest; exactly one
// offer whose namespace equals the manifest's and whose title equals the name
// (case-folded) is accepted; its cover is downloaded from Epic's image host
// and nowhere else. The transport, records, classifier, tags and limits are
// the Steam client's; only the sentences name Epic.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/game_art_remote.h"

namespace tavrin::art::epic_art_remote {

using core::Json;
using game_art_remote::CoverDownload;
using game_art_remote::Outcome;
using game_art_remote::Reason;
using game_art_remote::Response;
using game_art_remote::retry_after_seconds;
using game_art_remote::Transport;

// Settings of the build.
inline constexpr std::string_view SEARCH_HOST = "store.epicgames.com";
inline constexpr std::string_view CDN_HOST = "cdn1.epicgames.com";
inline constexpr std::string_view PRODUCT_SITE = "https://tavrin.gg";
inline constexpr int SEARCH_COUNT = 40;
inline constexpr game_art_remote::Storefront EPIC{"Epic"};

inline constexpr std::string_view FINDING_NO_NAMESPACE = "no_namespace";
inline constexpr std::string_view FINDING_NO_OFFER_IMAGE = "no_offer_image";

std::vector<std::string> allowed_hosts();
std::string search_url();  // SEARCH_URL
std::string user_agent();  // USER_AGENT

// Built once, for the two Epic hosts and the Epic user agent.
const Transport& default_transport();

// `_search_url`: the GraphQL document with the name as an ASCII JSON literal,
// percent-encoded with a blank as "%20".
std::string search_url_for(std::string_view display_name);

struct SearchAnswer {
  std::optional<Json> element;
  Outcome outcome = Outcome::refused;
  Reason reason;
};
// The search answer's document read alone (after the exchange).
SearchAnswer read_search_answer(const Json& doc, const std::string& name, const std::string& ns);
SearchAnswer search_cover(const Json& display_name, const Json& namespace_,
                          const Transport* transport = nullptr,
                          std::optional<double> deadline = std::nullopt);

// `_declares_cover_image`: a key image of a cover type, whatever its URL.
bool declares_cover_image(const Json& element);
// `_cover_pairs`: the kept cover URLs (https on CDN_HOST) with their sources, tall first.
std::vector<std::pair<std::string, std::string>> cover_pairs(const Json& element);
std::vector<std::string> cover_urls(const Json& element);

// `kind` of the answer is the source: "epic_offer_tall" or "epic_offer_wide".
CoverDownload fetch_cover(const Json& element, const Transport* transport = nullptr,
                          std::optional<double> deadline = std::nullopt,
                          const std::function<bool()>& cancelled = nullptr);

}  // namespace tavrin::art::epic_art_remote

/*
 * Finds a game's cover through Epic's store search and downloads it. search_cover cleans the name
 * and namespace, sends the query built by search_url_for and passes the answer to
 * read_search_answer, which accepts an offer only if title and namespace match and no second match
 * remains possible. That element is the input of fetch_cover, which selects image addresses with
 * cover_pairs and gives them to download_first. Misses and refusals come back as an outcome with a
 * reason. The default transport is the only state kept between calls.
 */
#include "art/epic_art_remote.h"

#include "core/log_hook.h"
#include "core/text.h"

namespace tavrin::art::epic_art_remote {

namespace {

namespace gr = game_art_remote;

// Order is preference: cover_pairs returns the tall image before the wide one. The position here
// also indexes its kept array, so a further type needs that array and both loops over 2 enlarged.
constexpr std::pair<std::string_view, std::string_view> kCoverTypes[] = {
    {"OfferImageTall", "epic_offer_tall"},
    {"OfferImageWide", "epic_offer_wide"},
};

void log_info(std::string message) {
  core::log_hook::emit(core::log_hook::Level::info, "epic_art_remote", std::move(message));
}

std::string single_quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// When casefold yields nothing, plain lowercasing stands in, so a title comparison still has text
// on both sides.
std::string fold(std::string_view s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

// The JSON text of `v` with every character outside ASCII escaped.
std::string ascii_json(const Json& v) {
  core::JsonWriteOptions o;
  o.ensure_ascii = true;
  return core::dump_json(v, o).text;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Encoding goes byte by byte. Where plain char is signed, a byte above 127 would be negative
    // and index outside the hex table, hence the cast. A quote, 0x22, becomes %22 and a brace,
    // 0x7B, becomes %7B.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// A member that is an object, or nullptr.
const Json* object_member(const Json* j, std::string_view key) {
  // Null in gives null out, so calls can be nested to walk down several levels with one test at
  // the end. The result points into the caller's document and is valid only as long as that is.
  if (!j || !j->is_object()) return nullptr;
  const auto it = j->find(std::string(key));
  return it != j->end() && it->is_object() ? &*it : nullptr;
}

// Python's truthiness of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// A missing field, a value that is not a string and text of nothing but whitespace all count as
// blank. After a false answer the field can be read as a string without a type error, which
// read_search_answer relies on.
bool blank_text(const Json& element, std::string_view key) {
  const auto it = element.find(std::string(key));
  return it == element.end() || !it->is_string() || core::text::trim(it->get<std::string>()).empty();
}

// The text serves only the message about several matches, so an id that is missing or not a string
// is still printed instead of refused.
std::string id_text(const Json& element) {
  const auto it = element.find("id");
  if (it == element.end()) return "None";
  return it->is_string() ? it->get<std::string>() : core::dump_json(*it).text;
}

// `_search_total`.
std::optional<std::int64_t> search_total(const Json& doc) {
  const Json* paging = object_member(
      object_member(object_member(object_member(&doc, "data"), "Catalog"), "searchStore"), "paging");
  if (!paging) return std::nullopt;
  const auto it = paging->find("total");
  if (it == paging->end()) return std::nullopt;
  const std::optional<std::int64_t> total = gr::json_integer(*it);
  // An unusable total must become nothing, not 0, since 0 would make any result list look
  // complete. Ruling out negatives also matters to the caller's unsigned cast, which would turn -1
  // into a huge count.
  if (!total || *total < 0) return std::nullopt;
  return total;
}

}  // namespace

std::vector<std::string> allowed_hosts() { return {std::string(SEARCH_HOST), std::string(CDN_HOST)}; }
std::string search_url() { return "https://" + std::string(SEARCH_HOST) + "/graphql"; }
std::string user_agent() { return "Tavrin/1.0 (+" + std::string(PRODUCT_SITE) + ") game library cover art"; }

const Transport& default_transport() {
  // Built on first use, once even if several threads arrive together. It is given both hosts
  // because the search and the image download share it.
  static const Transport t = gr::make_transport(allowed_hosts(), user_agent());
  return t;
}

std::string search_url_for(std::string_view display_name) {
  // ascii_json supplies the surrounding quotes and escapes those inside the name, so a name
  // containing a quote stays within the keywords argument. The finished query is then
  // percent-encoded as a whole.
  const std::string doc =
      "query{Catalog{searchStore(keywords:" + ascii_json(Json(std::string(display_name))) +
      ",country:" + ascii_json(Json("US")) + ",locale:" + ascii_json(Json("en-US")) +
      ",count:" + std::to_string(SEARCH_COUNT) +
      "){paging{count total} elements{title namespace id keyImages{type url}}}}}";
  return search_url() + "?query=" + percent_encode(doc);
}

// Looks at the type alone and ignores the address, unlike cover_pairs. That difference lets
// fetch_cover tell an offer without a cover from one whose covers have no usable address.
bool declares_cover_image(const Json& element) {
  if (!element.is_object()) return false;
  const auto images = element.find("keyImages");
  if (images == element.end() || !images->is_array()) return false;
  for (const Json& img : *images) {
    if (!img.is_object()) continue;
    const auto type = img.find("type");
    if (type == img.end() || !type->is_string()) continue;
    for (const auto& [name, source] : kCoverTypes)
      if (type->get<std::string>() == name) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> cover_pairs(const Json& element) {
  std::optional<std::string> kept[2];
  if (element.is_object())
    if (const auto images = element.find("keyImages"); images != element.end() && images->is_array())
      for (const Json& img : *images) {
        if (!img.is_object()) continue;
        const auto type = img.find("type");
        const auto url = img.find("url");
        if (type == img.end() || url == img.end() || !type->is_string() || !url->is_string()) continue;
        for (std::size_t i = 0; i < 2; ++i) {
          // The first usable address of each type wins. One that fails the scheme or host test
          // leaves its place empty, so a later image of the same type can still fill it.
          if (type->get<std::string>() != kCoverTypes[i].first || kept[i]) continue;
          const std::string u = core::text::trim(url->get<std::string>());
          const auto [scheme, host] = gr::url_scheme_and_host(u);
          // The scheme as the transport will send it: exactly "https".
          if (scheme == "https" && host == CDN_HOST) kept[i] = u;
        }
      }
  std::vector<std::pair<std::string, std::string>> out;
  // Results follow kCoverTypes and not the answer's own order: with a wide image listed before a
  // tall one, the tall one still comes first.
  for (std::size_t i = 0; i < 2; ++i)
    if (kept[i]) out.emplace_back(*kept[i], std::string(kCoverTypes[i].second));
  return out;
}

std::vector<std::string> cover_urls(const Json& element) {
  std::vector<std::string> out;
  for (auto& [url, source] : cover_pairs(element)) out.push_back(url);
  return out;
}

SearchAnswer read_search_answer(const Json& doc, const std::string& name, const std::string& ns) {
  const auto refuse = [](std::string why) {
    return SearchAnswer{std::nullopt, Outcome::refused, Reason(why)};
  };
  if (!doc.is_object()) return refuse("the search answer was not an object");
  // An errors member that is null or an empty array does not count as an error. A non-empty one
  // refuses the answer even if results came with it.
  if (const auto errors = doc.find("errors"); errors != doc.end() && truthy(*errors)) {
    log_info("epic search answered with GraphQL errors: " + core::dump_json(*errors).text);
    return refuse("Epic reported an error instead of search results");
  }
  const Json* store = object_member(object_member(object_member(&doc, "data"), "Catalog"), "searchStore");
  if (!store) return refuse("the search answer was not shaped as expected");
  const auto elements = store->find("elements");
  if (elements == store->end() || !elements->is_array())
    return refuse("the search answer carried no result list");

  const std::string want = fold(name);
  std::vector<const Json*> exact;
  for (const Json& e : *elements) {
    // One malformed result refuses the whole answer, even after a match was found, because that
    // entry could have been a second match.
    if (!e.is_object()) return refuse("one search result was not an object");
    if (blank_text(e, "title")) return refuse("one search result carried no title");
    if (blank_text(e, "namespace")) return refuse("one search result carried no namespace");
    // The namespace must be equal byte for byte, while titles are compared folded: the name Hades
    // matches the title HADES.
    if (e["namespace"].get<std::string>() == ns && fold(e["title"].get<std::string>()) == want)
      exact.push_back(&e);
  }
  // Several matches are narrowed only when a single one declares a cover. Of three offers with one
  // cover, that offer is taken; with two covers or none, the list stays as it was and is reported
  // as ambiguous below.
  if (exact.size() > 1) {
    std::vector<const Json*> with_cover;
    for (const Json* e : exact)
      if (declares_cover_image(*e)) with_cover.push_back(e);
    if (with_cover.size() == 1) exact = with_cover;
  }
  if (exact.size() > 1) {
    std::string ids;
    for (std::size_t i = 0; i < exact.size(); ++i) ids += (i ? ", " : "") + id_text(*exact[i]);
    return {std::nullopt, Outcome::no_match,
            Reason(gr::FINDING_AMBIGUOUS_TITLE, std::to_string(exact.size()) +
                                                    " Epic offers share this exact title and namespace (" +
                                                    ids + "), so Tavrin will not guess")};
  }
  const std::size_t count = elements->size();
  const std::optional<std::int64_t> total = search_total(doc);
  // A list counts as cut short if 5 results came and the total is 7 or, without a total, if it
  // reached SEARCH_COUNT. This applies even to a single match, as an unsent result might be
  // another. The test precedes the empty check, so a short list is not reported as proof that no
  // offer exists.
  const bool incomplete = total ? count < static_cast<std::uint64_t>(*total) : count >= SEARCH_COUNT;
  if (incomplete) {
    const std::string first =
        total
            ? "Epic says " + std::to_string(*total) + " results exist and sent " + std::to_string(count) +
                  ", so the ones it did not send could hold another match"
            : "Epic sent as many results as Tavrin asked for and did not say how many exist, so there may be "
              "more it did not send";
    return {std::nullopt, Outcome::no_match,
            Reason(gr::FINDING_PARTIAL_RESULTS, first + " and no single title could be confirmed")};
  }
  if (exact.empty())
    return {
        std::nullopt, Outcome::no_match,
        Reason(gr::FINDING_NO_EXACT_TITLE, "no Epic offer matches this game's exact title and namespace")};
  return {*exact[0], Outcome::ok,
          Reason("exactly one Epic offer is named " + single_quote((*exact[0])["title"].get<std::string>()) +
                 " in this game's namespace")};
}

SearchAnswer search_cover(const Json& display_name, const Json& namespace_, const Transport* transport,
                          std::optional<double> deadline) {
  const Transport& t = transport ? *transport : default_transport();
  // The deadline is a point on the monotonic_s clock, not a duration; without one, the allowance
  // is counted from now.
  const double until = deadline.value_or(gr::monotonic_s() + gr::REQUEST_DEADLINE_S);
  // Anything but a string is treated as empty text, and an empty name or namespace ends the search
  // before a request is sent.
  const std::string name = display_name.is_string()
                               ? core::text::trim(core::text::repair_utf8(display_name.get<std::string>()))
                               : "";
  if (name.empty())
    return {std::nullopt, Outcome::no_match,
            Reason(gr::FINDING_NO_NAME, "no usable game name to search for")};
  const std::string ns = namespace_.is_string() ? core::text::trim(namespace_.get<std::string>()) : "";
  if (ns.empty())
    return {std::nullopt, Outcome::no_match,
            Reason(FINDING_NO_NAMESPACE,
                   "this game's Epic manifest carries no catalog namespace, so a search result could not be "
                   "confirmed")};
  const gr::JsonAnswer a = gr::get_json(search_url_for(name), t, until, EPIC);
  if (a.outcome != Outcome::ok) return {std::nullopt, a.outcome, a.reason};
  return read_search_answer(*a.doc, name, ns);
}

CoverDownload fetch_cover(const Json& element, const Transport* transport, std::optional<double> deadline,
                          const std::function<bool()>& cancelled) {
  const Transport& t = transport ? *transport : default_transport();
  const double until = deadline.value_or(gr::monotonic_s() + gr::ATTEMPT_DEADLINE_S);
  const auto pairs = cover_pairs(element);
  if (pairs.empty()) {
    // No usable address has two meanings: a declared cover that cover_pairs rejected is refused,
    // while an offer declaring none is missing.
    if (declares_cover_image(element))
      return {std::nullopt, std::nullopt, Outcome::refused,
              Reason("the matched Epic offer carried no cover image on Epic's own image host")};
    return {std::nullopt, std::nullopt, Outcome::missing,
            Reason(FINDING_NO_OFFER_IMAGE, "the matched Epic offer lists no cover image at all")};
  }
  std::vector<gr::CoverCandidate> candidates;
  for (const auto& [url, source] : pairs) candidates.push_back({url, source});
  return gr::download_first(candidates, t, until, cancelled, EPIC, nullptr, [](const gr::CoverCandidate&) {
    return std::string("downloaded the offer image from Epic");
  });
}

}  // namespace tavrin::art::epic_art_remote

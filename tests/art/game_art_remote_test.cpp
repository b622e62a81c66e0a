// The Steam store client: the transport against the simulated internet (what
// is sent, what is never sent, the ceilings and the stops), the classifier,
// Retry-After, the store-name fold, and the search, confirmation and cover
// download against canned answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "art/game_art_remote.h"
#include "core/log_capture.h"
#include "store_test_support.h"
#include "support/image_fixtures.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"

namespace tavrin {
namespace {

namespace gr = art::game_art_remote;
namespace sim = platform::sim;
namespace fx = testing::image_fixtures;
using gr::Json;
using gr::Outcome;
using testing::art::Canned;
using testing::art::json_answer;
using testing::art::status_answer;

// Builds on the client's own host constant, so the tests follow it if it changes. The path must
// start with a slash.
std::string store(const std::string& path) { return "https://" + std::string(gr::STORE_HOST) + path; }
std::string image(const std::string& path) { return "https://" + std::string(gr::IMAGE_HOST) + path; }

// Builds one simulated answer; what few tests need, such as a redirect or a generated body, is set
// on the returned route afterwards.
sim::SimHttpRoute route(const std::string& path, int status, std::string body,
                        std::vector<platform::HttpHeader> headers = {{"Content-Type", "application/json"}}) {
  sim::SimHttpRoute r;
  r.path = path;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// json_answer takes the content type as an argument, so it serves for images as well.
gr::Response image_answer(std::string body, std::string type = "image/jpeg") {
  return json_answer(std::move(body), std::move(type));
}

class SteamTransport : public testing::SimTest {};

TEST_F(SteamTransport, SendsOnlyWhatItMustToTheSteamHosts) {
  sim::SimHttpHost h;
  h.host = std::string(gr::STORE_HOST);
  h.routes = {route("/api/appdetails", 200, "{}"), route("/moved", 302, "")};
  // Set on the copy inside h.routes, and before the host is handed to the simulation below.
  h.routes[1].redirect = "https://elsewhere.example/x";
  sim::set_http_hosts(sim().root(), {h});
  const gr::Transport t = gr::make_transport();
  const double later = gr::monotonic_s() + 30;

  // The deadline is one second in the past, so the transport must stop before it sends anything.
  // request_was_sent tells this apart from a stop during reading.
  gr::Response r = t(store("/api/appdetails?appids=1"), gr::MAX_JSON_BYTES, gr::monotonic_s() - 1);
  EXPECT_EQ(r.local_stop, std::string(gr::STOP_DEADLINE_BEFORE_SEND));
  EXPECT_EQ(r.error, "the attempt deadline passed before the request");
  EXPECT_FALSE(gr::request_was_sent(r));
  // Three refusals: the right host over plain http, a foreign host over https, and the right host
  // with its scheme in capitals.
  for (const char* url : {"http://store.steampowered.com/api/appdetails", "https://evil.example/api",
                          "HTTPS://store.steampowered.com/x"}) {
    r = t(url, gr::MAX_JSON_BYTES, later);
    EXPECT_EQ(r.local_stop, std::string(gr::STOP_HOST_NOT_ALLOWED)) << url;
    EXPECT_FALSE(gr::request_was_sent(r));
  }
  // The message gives scheme and host only, the host in lower case; the path is left out.
  EXPECT_EQ(t("http://Store.SteamPowered.com/x", 10, later).error,
            "refusing a request to http://store.steampowered.com");
  // None of the five calls so far may have reached the network, which is checked at the simulated
  // internet and not from the responses alone.
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());

  r = t(store("/api/appdetails?appids=1"), gr::MAX_JSON_BYTES, later);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.final_url, store("/api/appdetails?appids=1"));
  const auto sent = sim::http_requests(sim().root());
  ASSERT_EQ(sent.size(), 1u);
  // The full list in order, so a header added by mistake fails here. "identity" asks the server
  // for an uncompressed body.
  EXPECT_EQ(sent[0].headers, (std::vector<platform::HttpHeader>{{"User-Agent", std::string(gr::USER_AGENT)},
                                                                {"Accept-Encoding", "identity"}}));
  // The request goes through the proxy the system is set up with.
  EXPECT_TRUE(sent[0].system_proxy);

  // A redirect is never followed: its status is the answer.
  r = t(store("/moved"), gr::MAX_JSON_BYTES, later);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(gr::classify(r).outcome, Outcome::refused);
  // One request for the details and one for "/moved"; a third would mean the redirect had been
  // followed.
  EXPECT_EQ(sim::http_requests(sim().root()).size(), 2u);
}

TEST_F(SteamTransport, CeilingsAndFailuresEndARequest) {
  sim::SimHttpHost h;
  h.host = std::string(gr::IMAGE_HOST);
  sim::SimHttpRoute big = route("/big", 200, "", {{"Content-Type", "image/jpeg"}});
  // 196618 bytes: three full 64 KiB pieces and a short last one.
  big.generated_size = 3 * 65536 + 10;
  // Copied after generated_size is set, so both routes send the same number of bytes.
  sim::SimHttpRoute slow = big;
  slow.path = "/slow";
  // 524288 bytes a second, so the whole body would take about 0.375 s.
  slow.rate_bytes_per_s = 65536.0 * 8;
  h.routes = {big, slow};
  sim::SimHttpHost down;
  down.host = std::string(gr::STORE_HOST);
  down.fault = sim::SimHttpFault::cannot_connect;
  sim::set_http_hosts(sim().root(), {h, down});
  const gr::Transport t = gr::make_transport();

  // The ceiling is 131072 bytes against a body of 196618, so it is crossed while the answer is
  // arriving.
  gr::Response r = t(image("/big"), 65536 * 2, gr::monotonic_s() + 30);
  EXPECT_TRUE(r.local_limit);
  EXPECT_EQ(r.error, "the response exceeded 131072 bytes");
  // What had arrived is dropped, so a caller cannot take a cut-off body for a whole one.
  EXPECT_TRUE(r.body.empty());
  // The outcome is a refusal and not a local stop, which lets fetch_cover go on to its second
  // image.
  EXPECT_EQ(gr::classify(r).outcome, Outcome::refused);
  EXPECT_EQ(gr::classify(r).reason.finding, std::string(gr::STOP_BYTES_WHILE_READING));
  // Under the larger ceiling the same body arrives whole, with the 10 bytes of its short last
  // piece.
  EXPECT_EQ(t(image("/big"), gr::MAX_IMAGE_BYTES, gr::monotonic_s() + 30).body.size(), 3u * 65536 + 10);

  // Each piece takes an eighth of a second: a deadline a little later passes while reading.
  r = t(image("/slow"), gr::MAX_IMAGE_BYTES, gr::monotonic_s() + 0.05);
  EXPECT_EQ(r.local_stop, std::string(gr::STOP_DEADLINE_WHILE_READING));
  EXPECT_EQ(r.error, "the deadline passed while reading");
  // The same deadline rule as above, but here the request had already gone out, so it counts as
  // sent.
  EXPECT_TRUE(gr::request_was_sent(r));
  EXPECT_EQ(gr::classify(r).outcome, Outcome::local_stop);

  // Has to exist before the request, or the warning would be missed.
  testing::LogCapture log;
  r = t(store("/api/storesearch/"), gr::MAX_JSON_BYTES, gr::monotonic_s() + 30);
  // Status 0 stands for no HTTP answer at all.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "connection_refused");
  EXPECT_EQ(gr::classify(r).outcome, Outcome::unavailable);
  // The log line names the host and the error but not the path or the query.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"game art fetch failed for store.steampowered.com: connection_refused"});
}

// Uses no simulation: classify looks only at the response it is given, so the responses are filled
// in by hand.
TEST(SteamClassify, LocalBranchesComeFirst) {
  struct Case {
    gr::Response r;
    Outcome outcome;
    std::string reason;
  };
  gr::Response cancelled;
  cancelled.cancelled = true;
  cancelled.error = "cancelled while waiting";
  // Carries status 200 as well, which shows that the size stop is looked at before the status;
  // otherwise this would come out as ok.
  gr::Response limit;
  limit.status = 200;
  limit.local_limit = true;
  limit.error = "too big";
  // A stop name that classify does not know still counts as local and gets the general sentence.
  gr::Response other_stop;
  other_stop.local_stop = "something_new";
  other_stop.error = "x";
  gr::Response empty_stop;
  empty_stop.local_stop = "";
  empty_stop.status = 200;
  // An error without a status or a local mark: nothing usable came back, so it is unavailable
  // rather than refused.
  gr::Response failed;
  failed.error = "timeout";
  // The status rows show that 204 is refused although it is a success code, while 404, 429 and 5xx
  // each have an outcome of their own, since callers react to them differently.
  const Case cases[] = {
      {cancelled, Outcome::cancelled, "the request was cancelled before it was sent"},
      {limit, Outcome::refused,
       "Tavrin's own size ceiling was reached while Steam's answer was still arriving"},
      {other_stop, Outcome::local_stop, "Tavrin stopped this request itself"},
      {empty_stop, Outcome::ok, "ok"},
      {failed, Outcome::unavailable, "no complete answer arrived from Steam"},
      {status_answer(404), Outcome::missing, "Steam has no such image"},
      {status_answer(429), Outcome::rate_limited, "Steam asked Tavrin to slow down"},
      {status_answer(503), Outcome::server_error,
       "Steam answered with status 503 and could not serve the request"},
      {status_answer(403), Outcome::refused, "Steam answered with status 403"},
      {status_answer(204), Outcome::refused, "Steam answered with status 204"},
  };
  for (const Case& c : cases) {
    const gr::Classified k = gr::classify(c.r);
    EXPECT_EQ(k.outcome, c.outcome) << c.reason;
    EXPECT_EQ(k.reason.text, c.reason);
  }
  EXPECT_FALSE(gr::request_was_sent(cancelled));
  // A stop with an unknown name counts as sent; a cancelled request does not.
  EXPECT_TRUE(gr::request_was_sent(other_stop));

  struct Wait {
    const char* value;
    std::optional<std::int64_t> seconds;
  };
  // Whole seconds from 0 to 86400, one day, are accepted, with blanks around them. One second
  // more, a sign, a fraction or the date form gives nullopt, written {} here.
  const Wait waits[] = {{"120", 120}, {" 0 ", 0},  {"86400", 86400}, {"86401", {}},
                        {"-1", {}},   {"1.5", {}}, {"", {}},         {"Wed, 21 Oct 2026 07:28:00 GMT", {}}};
  for (const Wait& w : waits)
    EXPECT_EQ(gr::retry_after_seconds(status_answer(429, {{"retry-after", w.value}})), w.seconds) << w.value;
  // A missing header gives the same result as an unusable one.
  EXPECT_EQ(gr::retry_after_seconds(status_answer(429)), std::nullopt);
}

// Runs the client on canned answers, looked up by full URL. A URL without an entry is answered
// with 404, and canned.asked keeps the URLs in the order they were requested.
class SteamStore : public testing::SimTest {
 protected:
  Canned canned;
  // Initialised from canned, so canned must stay declared above it. Answers put into canned later
  // are still seen, which is how the tests change them between calls.
  gr::Transport t = canned.transport();
  // Worked out anew at each call, so a long table does not use up one shared deadline.
  double later() { return gr::monotonic_s() + 30; }
  // The term goes in as it stands, so the caller must write it already encoded.
  std::string search(const std::string& term) {
    return store("/api/storesearch/?term=" + term + "&l=english&cc=US");
  }
  std::string details(int id) {
    return store("/api/appdetails?appids=" + std::to_string(id) + "&l=english&cc=US");
  }
};

TEST_F(SteamStore, TheStoreNameFoldKeepsEverythingButSignsBlanksAndCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The no-break space counts as a blank and runs of blanks become one; "e" plus a combining
  // accent becomes the single letter. The colon stays, whereas the cache's normalize_name drops
  // it.
  const Case cases[] = {
      {"RUNNER\xe2\x84\xa2", "runner"},
      {"  Runner \t 2:  Episode\xc2\xa0One\xc2\xae ", "runner 2: episode one"},
      {"Cafe\xcc\x81 \xc2\xa9", "caf\xc3\xa9"},
      {"\xe2\x84\xa2 \xc2\xae  \xc2\xa9", ""},
      {"Runner 2", "runner 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(gr::normalize_store_name(std::string_view(c.in)), c.out) << c.in;
  // A JSON value that is not a string folds to an empty name and does not throw.
  EXPECT_EQ(gr::normalize_store_value(Json(12)), "");
}

TEST_F(SteamStore, SearchAcceptsExactlyOneExactTitle) {
  // The trademark sign and the capitals make this title equal to the search for "Runner" only
  // after the fold.
  const std::string item10 = R"({"type": "app", "name": "RUNNER™", "id": 10})";
  // The blank must be sent as "+" and the ampersand as "%26". With any other encoding the URL
  // would not be found and the search would end in a 404.
  canned.answers[search("Runner+%26+Co")] =
      json_answer(R"({"total": 1, "items": [{"name": "Runner & Co", "id": 7}]})");
  gr::SearchAnswer a = gr::search_app("Runner & Co", &t, later());
  EXPECT_EQ(a.appid, 7);
  EXPECT_EQ(a.reason.text, "exactly one Steam title is named 'Runner & Co'");

  struct Case {
    std::string body;
    Outcome outcome;
    std::optional<std::string> finding;
    std::string reason;
  };
  // In the first row total equals the items sent, so the one exact title is accepted; in the
  // second Steam reports 3 but sends 2, and the third might be a namesake. One malformed item
  // refuses the whole answer even beside a good match, and true is not taken as the number 1.
  const Case cases[] = {
      {R"({"total": 2, "items": [)" + item10 + R"(, {"name": "Runner 2", "id": 11}]})", Outcome::ok,
       std::nullopt, "exactly one Steam title is named 'RUNNER™'"},
      {R"({"total": 3, "items": [)" + item10 + R"(, {"name": "Runner 2", "id": 11}]})", Outcome::no_match,
       "partial_results", "Steam reported more matches than it sent, so no single title could be confirmed"},
      {R"({"total": 2, "items": [)" + item10 + R"(, {"name": "runner", "id": 20}]})", Outcome::no_match,
       "ambiguous_title", "2 Steam titles share this exact name (10, 20), so Tavrin will not guess"},
      {R"({"total": 1, "items": [{"name": "Runner 2", "id": 11}]})", Outcome::no_match, "no_exact_title",
       "no Steam title matches this name exactly"},
      {R"({"total": 2, "items": [)" + item10 + R"(, {"name": "X", "id": true}]})", Outcome::refused,
       std::nullopt, "one search result carried no usable app id"},
      {R"({"total": 2, "items": [)" + item10 + R"(, {"name": "X", "id": "11"}]})", Outcome::refused,
       std::nullopt, "one search result carried no usable app id"},
      {R"({"total": 2, "items": [)" + item10 + R"(, {"name": "X", "id": 0}]})", Outcome::refused,
       std::nullopt, "one search result carried no usable app id"},
      {R"({"total": 2, "items": [)" + item10 + R"(, {"name": " ", "id": 3}]})", Outcome::refused,
       std::nullopt, "one search result carried no title"},
      {R"({"total": 1, "items": [7]})", Outcome::refused, std::nullopt,
       "one search result was not an object"},
      {R"({"total": true, "items": [)" + item10 + "]}", Outcome::refused, std::nullopt,
       "the search answer did not state how many results exist"},
      {R"({"total": 1})", Outcome::refused, std::nullopt, "the search answer carried no result list"},
      {R"([1])", Outcome::refused, std::nullopt, "the search answer was not an object"},
      {R"({"total": 1, )", Outcome::refused, std::nullopt, "Steam sent something that is not valid JSON"},
  };
  for (const Case& c : cases) {
    // The content type is left blank here and the first row still succeeds, so a blank type does
    // not refuse the answer.
    canned.answers[search("Runner")] = json_answer(c.body, "");
    a = gr::search_app("Runner", &t, later());
    EXPECT_EQ(a.outcome, c.outcome) << c.body;
    EXPECT_EQ(a.reason.finding, c.finding) << c.body;
    EXPECT_EQ(a.reason.text, c.reason);
  }

  // The body also lacks its closing brace, but the reason names the type, so the type is tested
  // before the JSON is parsed. The charset part is left out of the message.
  canned.answers[search("Runner")] = json_answer(R"({"total": 1, "items": [])", "text/html; charset=UTF-8");
  EXPECT_EQ(gr::search_app("Runner", &t, later()).reason.text,
            "Steam sent text/html where JSON was expected");
  // The search now gets a 404. classify alone would call that missing, but for a search it must
  // not be taken to mean that a cover does not exist, so it becomes a refusal.
  canned.answers.erase(search("Runner"));
  a = gr::search_app("Runner", &t, later());
  EXPECT_EQ(a.outcome, Outcome::refused);
  EXPECT_EQ(a.reason.text, "this request was answered with 404, which says nothing about any cover image");

  // A name made only of signs folds to nothing and must end the search without a request, so the
  // count may not change.
  const std::size_t asked = canned.asked.size();
  a = gr::search_app("\xe2\x84\xa2  \xc2\xae", &t, later());
  EXPECT_EQ(a.outcome, Outcome::no_match);
  EXPECT_EQ(a.reason.finding, std::string(gr::FINDING_NO_NAME));
  EXPECT_EQ(canned.asked.size(), asked);
}

TEST_F(SteamStore, DetailsConfirmTheSameGameByIdTypeAndTitle) {
  // Wraps the details under the asked id, the shape in which the client looks them up.
  const auto body = [](const std::string& data) {
    return R"({"730": {"success": true, "data": )" + data + "}}";
  };
  struct Case {
    std::string body;
    Outcome outcome;
    std::optional<std::string> finding;
    std::string reason;
  };
  // no_match means Steam answered properly and this is not the game; refused means the answer
  // cannot be relied on, as with another app id inside or success without data. "Counter-Strike"
  // is not accepted for "Counter-Strike 2": the titles must be equal after the fold, and a shared
  // beginning is not enough.
  const Case cases[] = {
      {body(R"({"type": "game", "name": "Counter-Strike 2", "steam_appid": 730})"), Outcome::ok, std::nullopt,
       "Steam confirms app id 730 is the game 'Counter-Strike 2'"},
      {body(R"({"type": "dlc", "name": "Counter-Strike 2", "steam_appid": 730})"), Outcome::no_match,
       "not_a_game", "Steam lists that app id as 'dlc', not a game"},
      {body(R"({"type": "game", "name": "Counter-Strike 2", "steam_appid": 731})"), Outcome::refused,
       std::nullopt, "Steam described a different app id than the one asked for"},
      {body(R"({"type": "game", "name": "Counter-Strike", "steam_appid": 730})"), Outcome::no_match,
       "title_mismatch", "the confirmed title does not match this game exactly"},
      {R"({"730": {"success": false}})", Outcome::no_match, "no_details",
       "Steam reported no usable details for that app id"},
      {R"({"731": {}})", Outcome::no_match, "no_details", "Steam returned no details for that app id"},
      {R"({"730": {"success": true}})", Outcome::refused, std::nullopt,
       "the app details answer carried no data"},
  };
  for (const Case& c : cases) {
    canned.answers[details(730)] = json_answer(c.body);
    const gr::Confirmation got = gr::validate_candidate(Json(730), "Counter-Strike 2", &t, later());
    EXPECT_EQ(got.ok, c.outcome == Outcome::ok) << c.body;
    EXPECT_EQ(got.outcome, c.outcome) << c.body;
    EXPECT_EQ(got.reason.finding, c.finding) << c.body;
    EXPECT_EQ(got.reason.text, c.reason);
  }
  // The candidate comes as JSON, and a number written as text is refused and not converted.
  EXPECT_EQ(gr::validate_candidate(Json("730"), "X", &t, later()).reason.text,
            "the candidate app id is not an integer");
  EXPECT_EQ(gr::validate_candidate(Json(0), "X", &t, later()).reason.text,
            "the candidate app id is not a positive integer");
  // The registered sign alone folds to nothing, so there would be no title to compare with and no
  // confirmation is possible.
  EXPECT_EQ(gr::validate_candidate(Json(730), "\xc2\xae", &t, later()).reason.finding,
            std::string(gr::FINDING_NO_NAME_TO_CONFIRM));
  // As in the search, a 404 here is a refusal and not a missing image.
  canned.answers.erase(details(730));
  EXPECT_EQ(gr::validate_candidate(Json(730), "Counter-Strike 2", &t, later()).outcome, Outcome::refused);
}

TEST_F(SteamStore, TheCoverDownloadAsksTheCapsuleThenTheHeader) {
  const std::string capsule = image("/steam/apps/10/library_600x900.jpg");
  const std::string header = image("/steam/apps/10/header.jpg");
  const std::string jpeg(fx::solid_jpeg());
  // A download that hit the size ceiling: the status is 200, but the answer is incomplete.
  gr::Response limit;
  limit.status = 200;
  limit.local_limit = true;
  limit.error = "the response exceeded 5242880 bytes";
  // An absent first or second answer means no canned entry, so that URL gives a 404. asked is the
  // number of requests expected.
  struct Case {
    const char* name;
    std::optional<gr::Response> first;
    std::optional<gr::Response> second;
    Outcome outcome;
    std::optional<std::string> kind;
    std::size_t asked;
  };
  // 429 and 503 end the download after one request although a good header is waiting, since they
  // concern the service and not the one image. A fault in the capsule itself, such as a wrong type
  // or bytes that do not decode, moves on to the header. The result is missing only if both images
  // gave 404; 403 or an empty body followed by 404 stays refused.
  const Case cases[] = {
      {"capsule", image_answer(jpeg), std::nullopt, Outcome::ok, "capsule", 1},
      {"both 404", std::nullopt, std::nullopt, Outcome::missing, std::nullopt, 2},
      {"403 then 404", status_answer(403), std::nullopt, Outcome::refused, std::nullopt, 2},
      {"429 stops", status_answer(429), image_answer(jpeg), Outcome::rate_limited, std::nullopt, 1},
      {"503 stops", status_answer(503), image_answer(jpeg), Outcome::server_error, std::nullopt, 1},
      {"byte stop tries the header", limit, image_answer(jpeg), Outcome::ok, "header", 2},
      {"not an image type", image_answer(jpeg, "text/html"), image_answer(jpeg), Outcome::ok, "header", 2},
      {"undecodable", image_answer("\xff\xd8 not really"), image_answer(jpeg), Outcome::ok, "header", 2},
      {"empty then 404", image_answer(""), std::nullopt, Outcome::refused, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // Both must be emptied for each row: an old answer would change the outcome, and old requests
    // would spoil the count.
    canned.answers.clear();
    canned.asked.clear();
    if (c.first) canned.answers[capsule] = *c.first;
    if (c.second) canned.answers[header] = *c.second;
    const gr::CoverDownload d = gr::fetch_cover(Json(10), &t, later());
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(canned.asked.size(), c.asked) << c.name;
    // kind is set only in the rows that succeed, so it may be read only here.
    if (c.outcome == Outcome::ok) {
      EXPECT_EQ(d.reason.text, "downloaded the " + *c.kind + " image from Steam");
    }
  }
  // The last row asked for both images, and its list still stands, so the capsule must be first in
  // it.
  EXPECT_EQ(canned.asked.front(), capsule);

  // As in the search results, true is not accepted as the number 1.
  EXPECT_EQ(gr::fetch_cover(Json(true), &t, later()).reason.text, "app id must be a positive integer");
  EXPECT_EQ(gr::fetch_cover(Json(-3), &t, later()).outcome, Outcome::refused);
  // The callback reports a cancellation from the start, so the download ends as cancelled and not
  // as a failure.
  EXPECT_EQ(gr::fetch_cover(Json(10), &t, later(), [] { return true; }).outcome, Outcome::cancelled);
  // A deadline already passed is reported as Tavrin's own stop, so it is not mistaken for an
  // answer from Steam.
  const gr::CoverDownload late = gr::fetch_cover(Json(10), &t, gr::monotonic_s() - 1);
  EXPECT_EQ(late.outcome, Outcome::local_stop);
  EXPECT_EQ(late.reason.text, "Tavrin's own attempt deadline passed before this request was sent");
}

}  // namespace
}  // namespace tavrin

// The Epic side: the launcher's manifests on the simulated PC (the folder
// from the ProgramData known folder, categories, byte-order marks, bad files,
// duplicates, ownership of an executable) and the storefront client against
// canned answers (the GraphQL request, errors, truncation, exact matching and
// the cover download from Epic's own image host).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "art/epic_art_remote.h"
#include "art/epic_manifests.h"
#include "core/log_capture.h"
#include "store_test_support.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"

namespace tavrin {
namespace {

namespace em = art::epic_manifests;
namespace ea = art::epic_art_remote;
namespace gr = art::game_art_remote;
namespace sim = platform::sim;
using gr::Json;
using gr::Outcome;
using testing::art::Canned;
using testing::art::logged;
using testing::art::status_answer;
// Passes its arguments on to json_answer, with application/json as the default type, so a test
// names a type only when the type matters.
const auto answer = [](std::string body, std::string type = "application/json") {
  return testing::art::json_answer(std::move(body), std::move(type));
};

// The folder manifests_dir() must return. SetUp creates it and put() writes into it, so the
// manifests lie where installed_games() looks when it is given no folder.
constexpr const char* kDir = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";

// The name goes in as raw JSON, so callers bring their own quotes, and 42 or ["List"] can stand
// where a string belongs. The namespace and location are placed between quotes here, so a
// backslash in a location must already be doubled for JSON.
std::string item(const std::string& name, const std::string& ns, const std::string& location,
                 const std::string& categories = R"(["games", "applications"])") {
  return R"({"FormatVersion": 0, "AppCategories": )" + categories + R"(, "DisplayName": )" + name +
         R"(, "CatalogNamespace": ")" + ns + R"(", "CatalogItemId": "4fe75bbc5a674f4f9b356b5c90567da5", )" +
         R"("InstallLocation": ")" + location + R"(", "LaunchExecutable": "Game/Binaries/Win64/Game.exe"})";
}

// Creates the manifest folder before each test, so a test only has to put() its files there.
class EpicManifests : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    testing::mkdirs(kDir);
  }
  static void put(const std::string& name, const std::string& text) {
    testing::put(std::string(kDir) + "\\" + name, text);
  }
};

// Nine files go in and two games come out, A and H. The other seven each have their own ground for
// being left out, and a bad file must not stop the ones after it from being read.
TEST_F(EpicManifests, GamesAreReadFromTheProgramDataFolderOneFileAtATime) {
  // The known folder, never the environment's word for it.
  ASSERT_EQ(platform::environment().set_environment_variable("PROGRAMDATA", std::string("D:\\Elsewhere")),
            0u);
  EXPECT_EQ(em::manifests_dir(), kDir);
  testing::LogCapture log;
  // The three leading bytes are the UTF-8 byte-order mark. They come before the opening brace, so
  // they have to be dealt with before the text is parsed as JSON.
  put("A.item", "\xEF\xBB\xBF" + item(R"("Fort Runner")", "ns1", R"(C:\\Games\\Fort)"));
  // Valid in form, but its categories hold no "games" entry, so an engine is not listed as a game.
  put("B.ITEM", item(R"("Unreal Engine")", "ue", R"(C:\\UE)", R"(["engines", "engines/ue4"])"));
  // A number here and a list in D are valid JSON but no display name. Neither is turned into text,
  // and neither file gives a game.
  put("C.item", item("42", "ns3", R"(C:\\C)"));
  put("D.item", item(R"(["List"])", "ns4", R"(C:\\D)"));
  put("E.item", "{ not json");
  put("F.item", "[1, 2]");
  // Repeats A's name in another case within the same namespace, and A's folder is the one kept.
  // The item id cannot be what marks a duplicate, because item() writes the same id into H, which
  // stays.
  put("G.item", item(R"("FORT RUNNER")", "ns1", R"(C:\\Games\\Other)"));
  // The blanks around the name must be gone in the result, which is compared with "Sky Racer".
  put("H.item", item(R"("  Sky Racer ")", "ns8", R"(C:\\Games\\Sky)"));
  put("I.txt", item(R"("Not An Item")", "ns9", R"(C:\\I)"));

  const std::vector<em::EpicManifest> games = em::installed_games();
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].display_name, "Fort Runner");
  EXPECT_EQ(games[0].install_location, "C:\\Games\\Fort");
  EXPECT_EQ(games[1].display_name, "Sky Racer");
  Json j;
  to_json(j, games[1]);
  // install_norm is the lower-cased form of the location, C:\Games\Sky becoming c:\games\sky,
  // while install_location keeps the case of the manifest.
  EXPECT_EQ(j, (Json{{"display_name", "Sky Racer"},
                     {"namespace", "ns8"},
                     {"catalog_item_id", "4fe75bbc5a674f4f9b356b5c90567da5"},
                     {"install_location", "C:\\Games\\Sky"},
                     {"install_norm", "c:\\games\\sky"},
                     {"launch_executable", "Game/Binaries/Win64/Game.exe"}}));
  EXPECT_TRUE(logged(log, "epic manifest is not an object, skipping F.item"));
  bool unreadable = false;
  // The rest of this message is the detail of the parse failure, so only the fixed beginning is
  // compared.
  for (const std::string& m : log.messages())
    unreadable = unreadable || m.rfind("epic manifest unreadable, skipping E.item: ", 0) == 0;
  EXPECT_TRUE(unreadable);
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(em::installed_games(std::string("C:\\Nowhere")).empty());
}

// Inner lies inside Outer, so a program under Inner is under both folders and the deeper one must
// win. The locations are spelled unevenly on purpose, so matching works only on normalised paths.
TEST_F(EpicManifests, TheInnermostInstallFolderOwnsAnExecutable) {
  put("1.item", item(R"("Outer")", "o", R"(c:/Games\\Outer)"));
  // The differing case and the trailing "\." must both disappear, leaving c:\games\outer\inner as
  // the folder to match.
  put("2.item", item(R"("Inner")", "i", R"(C:\\games\\outer\\Inner\\.)"));
  // Shares its first letters with Outer without lying inside it.
  put("3.item", item(R"("Sibling")", "s", R"(C:\\Games\\Outer2)"));
  // A null owner means that no manifest may claim the path.
  struct Case {
    const char* exe;
    const char* owner;
  };
  // Matching stops at a folder boundary: C:\Games\Outer2\s.exe starts with the text
  // C:\Games\Outer, but the next character is 2 and not a separator. In the third case x/../
  // cancels out, leaving C:\Games\Outer\Inner\y.exe. The install folder itself counts as owned,
  // and an empty path has no owner.
  const Case cases[] = {
      {"C:\\Games\\Outer\\bin\\outer.exe", "Outer"},
      {"c:\\GAMES\\OUTER\\INNER\\Binaries\\Win64\\inner.exe", "Inner"},
      {"C:/Games/Outer/Inner/x/../y.exe", "Inner"},
      {"C:\\Games\\Outer2\\s.exe", "Sibling"},
      {"C:\\Games\\Outer", "Outer"},
      {"C:\\Games\\OuterX\\x.exe", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<em::EpicManifest> m = em::for_exe_path(c.exe);
    if (!c.owner) {
      EXPECT_FALSE(m.has_value()) << c.exe;
      continue;
    }
    // Stops the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(m) << c.exe;
    EXPECT_EQ(m->display_name, c.owner) << c.exe;
  }
}

// One search result as JSON text. Unlike item(), it lets the JSON library do the escaping, and it
// parses images first so that they are nested as an array and not as a string.
std::string element(const std::string& title, const std::string& ns, const std::string& id,
                    const std::string& images = "[]") {
  return Json{{"title", title}, {"namespace", ns}, {"id", id}, {"keyImages", Json::parse(images)}}.dump();
}
// Wraps the elements in the envelope of a search answer. The total is free to differ from the
// number of elements, as in 24 said and 20 sent, and nullopt leaves out the whole paging object.
std::string page(const std::vector<std::string>& elements, std::optional<int> total) {
  std::string list;
  for (std::size_t i = 0; i < elements.size(); ++i) list += (i ? ", " : "") + elements[i];
  const std::string paging =
      total ? R"("paging": {"count": 40, "total": )" + std::to_string(*total) + "}, " : "";
  return R"({"data": {"Catalog": {"searchStore": {)" + paging + R"("elements": [)" + list + "]}}}}";
}

// The store client runs against canned answers looked up by URL, and canned.asked records the URLs
// requested, so a test can also prove that nothing was sent.
class EpicStore : public testing::SimTest {
 protected:
  Canned canned;
  // Built from canned, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  gr::Transport t = canned.transport();
  // A deadline 30 seconds ahead on the monotonic clock, computed at each call so that it has not
  // passed when the request is made.
  double later() { return gr::monotonic_s() + 30; }
  // Returns a reference to the stored answer for this name, so assigning to it plants the answer
  // or replaces the one before.
  gr::Response& search(const std::string& name) { return canned.answers[ea::search_url_for(name)]; }
};

TEST_F(EpicStore, TheSearchIsOneGraphQlGetWithTheNameAsAJsonLiteral) {
  EXPECT_EQ(ea::search_url_for("Say \"Hi\\\" \xe2\x84\xa2"),
            "https://store.epicgames.com/graphql?query="
            "query%7BCatalog%7BsearchStore%28keywords%3A%22Say%20%5C%22Hi%5C%5C%5C%22%20%5Cu2122%22"
            "%2Ccountry%3A%22US%22%2Clocale%3A%22en-US%22%2Ccount%3A40%29%7Bpaging%7Bcount%20total%7D%20"
            "elements%7Btitle%20namespace%20id%20keyImages%7Btype%20url%7D%7D%7D%7D%7D");
  EXPECT_EQ(ea::user_agent(), "Tavrin/1.0 (+https://tavrin.gg) game library cover art");

  // Nothing is sent without a name or a namespace.
  EXPECT_EQ(ea::search_cover(Json(" "), Json("ns"), &t, later()).reason.finding,
            std::string(gr::FINDING_NO_NAME));
  const ea::SearchAnswer no_ns = ea::search_cover(Json("Runner"), Json(" "), &t, later());
  EXPECT_EQ(no_ns.outcome, Outcome::no_match);
  EXPECT_EQ(no_ns.reason.finding, std::string(ea::FINDING_NO_NAMESPACE));
  // Both refusals above came before the transport was used.
  EXPECT_TRUE(canned.asked.empty());

  testing::LogCapture log;
  // The failure is in the body of an ordinary JSON answer, so the client has to look for "errors"
  // before it looks for results.
  search("Runner") = answer(R"({"errors": [{"message": "boom"}], "data": null})");
  ea::SearchAnswer a = ea::search_cover(Json("Runner"), Json("ns"), &t, later());
  EXPECT_EQ(a.outcome, Outcome::refused);
  EXPECT_EQ(a.reason.text, "Epic reported an error instead of search results");
  EXPECT_TRUE(logged(log, R"(epic search answered with GraphQL errors: [{"message": "boom"}])"));

  // The body would parse as JSON; the declared type alone is enough to refuse it.
  search("Runner") = answer("{}", "text/html");
  EXPECT_EQ(ea::search_cover(Json("Runner"), Json("ns"), &t, later()).reason.text,
            "Epic sent text/html where JSON was expected");
  search("Runner") = status_answer(429);
  a = ea::search_cover(Json("Runner"), Json("ns"), &t, later());
  EXPECT_EQ(a.outcome, Outcome::rate_limited);
  EXPECT_EQ(a.reason.text, "Epic asked Tavrin to slow down");
  // With no answer planted, the canned transport replies 404. For a search that must not be read
  // as "this game has no cover".
  canned.answers.clear();
  EXPECT_EQ(ea::search_cover(Json("Runner"), Json("ns"), &t, later()).reason.text,
            "this request was answered with 404, which says nothing about any cover image");
}

// Matching trims the searched name and ignores case, but it accepts a title only when no second
// candidate could exist, either in the answer or among results left unsent.
TEST_F(EpicStore, ExactlyOneOfferOfTheNamespaceIsAccepted) {
  // An offer with such an image declares a cover, which is what decides between two offers of the
  // same title.
  const std::string tall = R"([{"type": "OfferImageTall", "url": "https://cdn1.epicgames.com/t.jpg"}])";
  const std::string one = element("RUNNER", "ns", "a1", tall);
  // Nineteen others and the match make 20 results. The second list makes 40, the count that the
  // query asks for.
  std::vector<std::string> twenty(19, element("Other", "ns", "o"));
  twenty.push_back(one);
  std::vector<std::string> forty(39, element("Other", "ns", "o"));
  forty.push_back(one);
  struct Case {
    const char* what;
    std::string body;
    Outcome outcome;
    std::optional<std::string> finding;
    std::string reason;
  };
  // An exact match is not enough when the total exceeds what was sent, or when 40 results arrive
  // without a total. Of two equal titles, the only one declaring a cover wins; if both or neither
  // do, the answer is ambiguous. One malformed element refuses the whole answer, even with a good
  // match beside it.
  const Case cases[] = {
      {"one exact", page({one, element("Runner 2", "ns", "b")}, 2), Outcome::ok, std::nullopt,
       "exactly one Epic offer is named 'RUNNER' in this game's namespace"},
      {"24 said, 20 sent", page(twenty, 24), Outcome::no_match, "partial_results",
       "Epic says 24 results exist and sent 20, so the ones it did not send could hold another match and no "
       "single title could be confirmed"},
      {"20 said, 20 sent", page(twenty, 20), Outcome::ok, std::nullopt,
       "exactly one Epic offer is named 'RUNNER' in this game's namespace"},
      {"40 without paging", page(forty, std::nullopt), Outcome::no_match, "partial_results",
       "Epic sent as many results as Tavrin asked for and did not say how many exist, so there may be more "
       "it "
       "did not send and no single title could be confirmed"},
      {"one declares a cover", page({element("Runner", "ns", "x"), one}, 2), Outcome::ok, std::nullopt,
       "exactly one Epic offer is named 'RUNNER' in this game's namespace"},
      {"both declare", page({element("Runner", "ns", "x", tall), one}, 2), Outcome::no_match,
       "ambiguous_title",
       "2 Epic offers share this exact title and namespace (x, a1), so Tavrin will not guess"},
      {"neither declares", page({element("Runner", "ns", "x"), element("runner", "ns", "y")}, 2),
       Outcome::no_match, "ambiguous_title",
       "2 Epic offers share this exact title and namespace (x, y), so Tavrin will not guess"},
      {"trademark sign", page({element("Runner\xe2\x84\xa2", "ns", "x")}, 1), Outcome::no_match,
       "no_exact_title", "no Epic offer matches this game's exact title and namespace"},
      {"namespace with a blank", page({element("Runner", "ns ", "x")}, 1), Outcome::no_match,
       "no_exact_title", "no Epic offer matches this game's exact title and namespace"},
      {"malformed element", page({one, R"({"title": "X"})"}, 2), Outcome::refused, std::nullopt,
       "one search result carried no namespace"},
      {"no title", page({R"({"namespace": "ns", "title": 3})"}, 1), Outcome::refused, std::nullopt,
       "one search result carried no title"},
      {"not shaped", R"({"data": {"Catalog": []}})", Outcome::refused, std::nullopt,
       "the search answer was not shaped as expected"},
  };
  for (const Case& c : cases) {
    // Sent without a content type, which the client accepts, unlike the text/html above.
    search("Runner") = answer(c.body, "");
    const ea::SearchAnswer a = ea::search_cover(Json(" Runner "), Json("ns"), &t, later());
    EXPECT_EQ(a.outcome, c.outcome) << c.what;
    EXPECT_EQ(a.reason.finding, c.finding) << c.what;
    EXPECT_EQ(a.reason.text, c.reason) << c.what;
    // The element is read only on success. The accepted offer is a1 in each such case, including
    // the one where x has the same title.
    if (a.outcome == Outcome::ok) {
      EXPECT_EQ((*a.element)["id"], "a1") << c.what;
    }
  }
}

TEST_F(EpicStore, CoversComeOnlyFromEpicsImageHost) {
  const std::string cdn = "https://cdn1.epicgames.com/";
  // Parses the text from element() back into the JSON object that fetch_cover() takes.
  const auto offer = [](const std::string& images) {
    return Json::parse(element("Runner", "ns", "a1", images));
  };
  // Begins with the JPEG signature, but the rest is no picture; the bytes must come back
  // unchanged. The blank after \xe0 also ends that escape.
  const std::string jpeg = "\xff\xd8\xff\xe0 jpeg bytes";
  gr::Response img = answer(jpeg, "image/jpeg");

  // An offer with a cover at an unacceptable address is refused, whether the host or the http
  // scheme is wrong. An offer with no cover type at all is missing instead. The asked list is
  // still empty after the three calls.
  ea::CoverDownload d = ea::fetch_cover(
      offer(R"([{"type": "OfferImageTall", "url": "https://evil.example/t.jpg"}])"), &t, later());
  EXPECT_EQ(d.outcome, Outcome::refused);
  EXPECT_EQ(d.reason.text, "the matched Epic offer carried no cover image on Epic's own image host");
  d = ea::fetch_cover(offer(R"([{"type": "Thumbnail", "url": "https://cdn1.epicgames.com/th.jpg"}])"), &t,
                      later());
  EXPECT_EQ(d.outcome, Outcome::missing);
  EXPECT_EQ(d.reason.finding, std::string(ea::FINDING_NO_OFFER_IMAGE));
  d = ea::fetch_cover(offer(R"([{"type": "OfferImageTall", "url": "http://cdn1.epicgames.com/t.jpg"}])"), &t,
                      later());
  EXPECT_EQ(d.outcome, Outcome::refused);
  EXPECT_TRUE(canned.asked.empty());

  // For each kind the first usable URL is kept: the foreign tall one is passed over, t2.jpg is
  // taken with its blanks trimmed, and t3.jpg comes too late. The tall image goes before the wide.
  EXPECT_EQ(ea::cover_urls(offer(R"([{"type": "OfferImageTall", "url": "https://evil.example/t.jpg"},
                                     {"type": "OfferImageTall", "url": " https://cdn1.epicgames.com/t2.jpg "},
                                     {"type": "OfferImageWide", "url": "https://cdn1.epicgames.com/w.jpg"},
                                     {"type": "OfferImageTall", "url": "https://cdn1.epicgames.com/t3.jpg"}])")),
            (std::vector<std::string>{cdn + "t2.jpg", cdn + "w.jpg"}));

  // The wide image is listed first, yet the tall one must be requested first, so the order comes
  // from the kind and not from the offer.
  const Json both = offer(R"([{"type": "OfferImageWide", "url": "https://cdn1.epicgames.com/w.jpg"},
                              {"type": "OfferImageTall", "url": "https://cdn1.epicgames.com/t.jpg"}])");
  // Only the wide image has an answer, so the tall one gets 404 and the download moves on to the
  // next URL.
  canned.answers[cdn + "w.jpg"] = img;
  d = ea::fetch_cover(both, &t, later());
  EXPECT_EQ(d.outcome, Outcome::ok);
  EXPECT_EQ(d.kind, "epic_offer_wide");
  EXPECT_EQ(d.bytes, jpeg);
  EXPECT_EQ(d.reason.text, "downloaded the offer image from Epic");
  EXPECT_EQ(canned.asked, (std::vector<std::string>{cdn + "t.jpg", cdn + "w.jpg"}));

  // The list grows across calls, so it is emptied before requests are counted again.
  canned.asked.clear();
  canned.answers[cdn + "t.jpg"] = status_answer(429);
  d = ea::fetch_cover(both, &t, later());
  EXPECT_EQ(d.outcome, Outcome::rate_limited);
  // The wide image would have been answered, but being told to slow down ends the attempt at once.
  EXPECT_EQ(canned.asked.size(), 1u);

  // One image is refused for its type and the other is not there. The refusal decides the outcome,
  // although the text is about the absent image; only when both are 404, as below, is the cover
  // called missing.
  canned.answers[cdn + "t.jpg"] = answer("<html>", "text/html");
  canned.answers[cdn + "w.jpg"] = status_answer(404);
  d = ea::fetch_cover(both, &t, later());
  EXPECT_EQ(d.outcome, Outcome::refused);
  EXPECT_EQ(d.reason.text, "Epic has no such image");
  canned.answers.erase(cdn + "t.jpg");
  EXPECT_EQ(ea::fetch_cover(both, &t, later()).outcome, Outcome::missing);

  // A deadline one second in the past is noticed before sending.
  const ea::CoverDownload late = ea::fetch_cover(both, &t, gr::monotonic_s() - 1);
  EXPECT_EQ(late.reason.text, "Tavrin's own attempt deadline passed before this request was sent");
}

// Leaves out the transport and deadline arguments, so the client's own transport runs against the
// simulated network.
TEST_F(EpicStore, TheDefaultTransportSendsOnlyToTheEpicHosts) {
  sim::SimHttpHost h;
  h.host = std::string(ea::SEARCH_HOST);
  sim::SimHttpRoute r;
  // The route has the path alone, while the URL requested also carries ?query=, so the query
  // string plays no part in finding the route.
  r.path = "/graphql";
  r.body = page({}, 0);
  r.headers = {{"Content-Type", "application/json"}};
  h.routes = {r};
  sim::set_http_hosts(sim().root(), {h});
  const ea::SearchAnswer a = ea::search_cover(Json("Runner"), Json("ns"));
  EXPECT_EQ(a.reason.finding, std::string(gr::FINDING_NO_EXACT_TITLE));
  const auto sent = sim::http_requests(sim().root());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, ea::search_url_for("Runner"));
  // The comparison covers the whole list and its order, so an added header would fail here. Asking
  // for identity means the body is to arrive uncompressed.
  EXPECT_EQ(sent[0].headers, (std::vector<platform::HttpHeader>{{"User-Agent", ea::user_agent()},
                                                                {"Accept-Encoding", "identity"}}));
  // The host check sits in the transport itself, so it holds even for a caller that passes a URL
  // of its own.
  const gr::Response refused =
      ea::default_transport()("https://store.steampowered.com/api/storesearch/", 100, gr::monotonic_s() + 5);
  EXPECT_EQ(gr::classify(refused, ea::EPIC).reason.text,
            "Tavrin refused to send a request that was not addressed to Epic");
}

}  // namespace
}  // namespace tavrin

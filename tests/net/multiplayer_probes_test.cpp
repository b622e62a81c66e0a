// The multiplayer check's probes: the SSDP search and its answers, the
// router's description and SOAP exchange with every refusal of an address off
// the router, the address classes and the router row, STUN requests and
// responses, and the NAT test's verdicts, with fake sockets and fake HTTP,
// then against the simulated PC's local network.
#include <gtest/gtest.h>

#include <zlib.h>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <regex>

#include "net/ip_text.h"
#include "net/multiplayer_check.h"
#include "support/sim_fixture.h"
#include "support/stepping_clock.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/network_control.h"

namespace tavrin::net::multiplayer_check {
namespace {

namespace sim = tavrin::platform::sim;
using core::Json;

std::uint32_t ip(const char* text) { return *ipv4_value(text); }

// A datagram as it was handed to the fake socket. The data is an owned copy, so a test can read it
// after the sender's buffer is gone.
struct Sent {
  std::uint32_t address;
  std::uint16_t port;
  std::string data;
};

// A socket whose answers a test scripts: `reply` gives the datagrams that a
// send brings back; a receive with nothing queued waits its time-out on the clock.
class FakeSocket final : public ProbeSocket {
 public:
  // `sent` is kept by reference, so the fixture's list must outlive the socket. That is how a test
  // can still read the sends after the probe has dropped its socket.
  FakeSocket(double timeout, std::vector<Sent>& sent, std::function<std::vector<Datagram>(const Sent&)> reply)
      : timeout_(timeout), sent_(sent), reply_(std::move(reply)) {}
  bool set_multicast_ttl(int t) override {
    ttl = t;
    return true;
  }
  // The send is recorded first and the script is then asked about that record, so a reply can
  // depend on address, port and data. Its datagrams join the queue in the order given. An empty
  // `reply` means a silent network: the send still succeeds and nothing is queued.
  bool send_to(std::uint32_t address, std::uint16_t port, std::string_view data) override {
    sent_.push_back({address, port, std::string(data)});
    if (reply_)
      for (Datagram& d : reply_(sent_.back())) queue_.push_back(std::move(d));
    return true;
  }
  std::optional<Datagram> receive(std::size_t max_bytes) override {
    if (queue_.empty()) {
      // The time-out is in seconds and the clock takes nanoseconds, so 0.5 becomes 500,000,000.
      // Sleeping on the platform clock is what moves elapsed() on, and the deadline checks in the
      // tests rest on that.
      platform::clock().sleep_ns(static_cast<std::int64_t>(timeout_ * 1e9));
      return std::nullopt;
    }
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    // As with a real UDP read, the part of a datagram that does not fit the caller's buffer is
    // lost, not kept for the next receive.
    if (d.data.size() > max_bytes) d.data.resize(max_bytes);
    return d;
  }
  int ttl = 0;

 private:
  double timeout_;
  std::vector<Sent>& sent_;
  std::function<std::vector<Datagram>(const Sent&)> reply_;
  std::deque<Datagram> queue_;
};

// Fixture for the socket probes: it records what the fake sockets were asked to do and puts a
// stepping clock over the simulated PC. The records add up through a test, so a test with several
// runs clears what it wants to count afresh.
class Probes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The clock goes in after the simulated PC is up and comes out before it is taken down, so the
    // two are nested and neither is left pointing at the other's remains.
    stepping_.emplace();
  }
  void TearDown() override {
    stepping_.reset();
    SimTest::TearDown();
  }
  // Builds the factory that a probe opens its sockets with. Each opening is counted and its
  // time-out noted, and each socket gets its own copy of `reply` and its own queue, while all of
  // them write to the one `sent` list. The factory holds `this`, so it must not outlive the
  // fixture.
  SocketFactory sockets(std::function<std::vector<Datagram>(const Sent&)> reply) {
    return [this, reply](double timeout) {
      ++opened;
      timeouts.push_back(timeout);
      return std::make_unique<FakeSocket>(timeout, sent, reply);
    };
  }
  std::int64_t elapsed() { return stepping_->clock().elapsed_ns(); }
  std::vector<Sent> sent;
  std::vector<double> timeouts;
  int opened = 0;
  std::optional<testing::ScopedSteppingClock> stepping_;
};

// The whole first request, byte for byte, because the test below compares it exactly and also uses
// it to tell the first search from the second.
const std::string kSearch1 =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";

TEST_F(Probes, TheSearchSendsBothTargetsAndTakesTheFirstGatewayAnswer) {
  // An answer that is valid but awkward: lower-case header names, a PPP service in place of the
  // gateway device, and spaces on both sides of the location, which the expected result has
  // trimmed.
  const std::string ppp =
      "HTTP/1.1 200 OK\r\ncache-control: max-age=1800\r\nst: "
      "urn:schemas-upnp-org:service:WANPPPConnection:1\r\n"
      "usn: uuid:x::urn:schemas-upnp-org:service:WANPPPConnection:1\r\nlocation:  "
      "http://192.168.0.1:1780/igd.xml "
      "\r\n\r\n";
  // The search target and location here are good, so the 404 status is the one thing that can rule
  // this answer out.
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
      "http://192.168.0.9/x.xml\r\n\r\n";
  const Gateway g =
      discover_gateway(2.0, sockets([&](const Sent& s) {
                         // The second target gets silence, so the gateway found must come from the
                         // answers to the first.
                         if (s.data != kSearch1) return std::vector<Datagram>{};
                         // The order matters: the 404 and a datagram that is not HTTP come before
                         // the good answer, so the search has to pass over both and go on reading
                         // instead of giving up at the first bad one.
                         return std::vector<Datagram>{{not_found, ip("192.168.0.9"), 1900},
                                                      {"\xff\xfe garbage", ip("10.0.0.1"), 1900},
                                                      {ppp, ip("192.168.0.1"), 1900}};
                       }));
  // Both searches go out although the first one already has a usable answer queued.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, kSearch1);
  // rfind is needed because "HOST: " also contains "ST: ". A search from the front would stop in
  // the HOST header.
  EXPECT_EQ(sent[1].data.substr(sent[1].data.rfind("ST: ")),
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
  EXPECT_EQ(sent[0].address, ip("239.255.255.250"));
  EXPECT_EQ(sent[0].port, 1900);
  // One entry means that one socket served both targets, with a receive time-out of 0.5 s. The
  // list is not cleared later, so this check has to stand before the next discovery.
  EXPECT_EQ(timeouts, (std::vector<double>{0.5}));
  EXPECT_EQ(
      to_json(g),
      (Json{{"found", true}, {"responder", "192.168.0.1"}, {"location", "http://192.168.0.1:1780/igd.xml"}}));
  // Nobody answers: not found once the 2 s have passed.
  sent.clear();
  // The clock has already run during the first part, so the wait is measured as a difference.
  const std::int64_t before = elapsed();
  EXPECT_EQ(to_json(discover_gateway(2.0, sockets({}))),
            (Json{{"found", false}, {"responder", nullptr}, {"location", nullptr}}));
  // With receives of 0.5 s, four empty ones make up the 2 s limit. The upper bound of 2.6 s leaves
  // room for one more receive, at 2.5 s, but not for two.
  EXPECT_GE(elapsed() - before, 2'000'000'000);
  EXPECT_LT(elapsed() - before, 2'600'000'000);
  // A socket that cannot be had: not found.
  EXPECT_FALSE(discover_gateway(2.0, [](double) { return nullptr; }).found);
}

TEST(ProbeParsers, SsdpAnswers) {
  struct Case {
    std::string text;
    std::optional<std::string> location;
  };
  // The first row shows that the gateway may be named in USN while ST says only rootdevice, and
  // the second that case and the space after a colon do not matter. The others give nothing: no
  // gateway named at all, an empty location, an HTTP/1.0 status line, a NOTIFY announcement, and
  // an empty text.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: "
       "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1"
       "\r\nLocation: http://10.0.0.138:80/DeviceDescription.xml\r\n\r\n",
       "http://10.0.0.138:80/DeviceDescription.xml"},
      {"http/1.1 200 ok\r\nst:urn:schemas-upnp-org:service:WANIPConnection:2\r\nlocation:http://a/\r\n\r\n",
       "http://a/"},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.2/\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION:\r\n\r\n",
       std::nullopt},
      {"HTTP/1.0 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
       "http://a/\r\n",
       std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
       "http://a/\r\n",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ssdp_answer(c.text), c.location) << c.text;
}

// The good pair for the router tests: the host in the location is the address that answered the
// search. The refusal table below starts from this pair and breaks one thing at a time.
const std::string kResponder = "192.168.1.1";
const std::string kLocation = "http://192.168.1.1:5000/rootDesc.xml";

// Builds a device description around one control address. A Layer3Forwarding service stands first
// with its own controlURL, so a reader that takes the first service instead of matching the type
// would post to /l3f. An empty `url_base` leaves the element out altogether.
std::string description(const std::string& control, const std::string& url_base = "",
                        const std::string& type = "urn:schemas-upnp-org:service:WANIPConnection:1") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>") +
         "<device><serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</"
         "serviceType>"
         "<controlURL>/l3f</controlURL></service><service><serviceType>" +
         type + "</serviceType><controlURL>" + control +
         "</controlURL></service></serviceList></device></root>";
}

// The address is set between spaces, so a reader has to trim it before it judges whether the text
// is an address.
std::string soap_answer(const std::string& address) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
         "<NewExternalIPAddress> " +
         address + " </NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

class ProbeRouter : public testing::SimTest {};

TEST_F(ProbeRouter, TheExternalAddressComesOnlyFromTheRouterItself) {
  std::vector<RouterRequest> seen;
  // Makes a fake exchange that answers a GET with the description and any other method with the
  // SOAP text. Both texts are captured by copy because the parameters end when this lambda
  // returns; `seen` is shared, so the requests of successive exchanges collect in one list.
  auto router = [&](std::string desc, std::string soap) {
    return [&seen, desc, soap](const RouterRequest& r) -> std::optional<std::string> {
      seen.push_back(r);
      return r.method == "GET" ? desc : soap;
    };
  };
  // A carrier-grade address is handed back like any other. Judging it is left to
  // classify_gateway_address().
  EXPECT_EQ(gateway_external_address(kLocation, kResponder,
                                     router(description("/ctl/IPConn"), soap_answer("100.64.3.4"))),
            "100.64.3.4");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, kLocation);
  EXPECT_EQ(seen[1].method, "POST");
  // The control path is resolved against the location: host and port 5000 stay, and /ctl/IPConn
  // replaces /rootDesc.xml.
  EXPECT_EQ(seen[1].url, "http://192.168.1.1:5000/ctl/IPConn");
  // The list is compared in order, and the quotation marks are part of the SOAPAction value. The
  // service type before the # is the one found in the description.
  EXPECT_EQ(seen[1].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/xml; charset=\"utf-8\""},
                {"SOAPAction", "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\""}}));
  EXPECT_EQ(seen[1].body,
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetExternalIPAddress></s:Body>"
            "</s:Envelope>");
  // A URLBase on the router resolves a relative control address.
  EXPECT_EQ(gateway_external_address(
                kLocation, kResponder,
                router(description("ctl", "http://192.168.1.1:49152/base/"), soap_answer("8.8.4.4"))),
            "8.8.4.4");
  // "ctl" replaces nothing after the last slash of the base, which gives /base/ctl. The port 49152
  // differs from the location's 5000 and is accepted, so it is the host that must match the
  // router, not the port.
  EXPECT_EQ(seen.back().url, "http://192.168.1.1:49152/base/ctl");
  struct Refused {
    std::string what, location, responder, desc, soap;
  };
  const std::string ok_soap = soap_answer("8.8.4.4");
  const std::vector<Refused> refused = {
      {"location off the router", "http://192.168.1.2:5000/rootDesc.xml", kResponder, description("/c"),
       ok_soap},
      {"https location", "https://192.168.1.1/rootDesc.xml", kResponder, description("/c"), ok_soap},
      {"public responder", "http://8.8.8.8/rootDesc.xml", "8.8.8.8", description("/c"), ok_soap},
      {"carrier-grade responder", "http://100.64.0.1/d.xml", "100.64.0.1", description("/c"), ok_soap},
      {"loopback responder", "http://127.0.0.1/d.xml", "127.0.0.1", description("/c"), ok_soap},
      {"URLBase elsewhere", kLocation, kResponder, description("/c", "http://10.9.9.9:5000/"), ok_soap},
      {"control elsewhere", kLocation, kResponder, description("http://192.168.1.10/ctl"), ok_soap},
      {"scheme-relative control", kLocation, kResponder, description("//example.net/ctl"), ok_soap},
      {"bad service type", kLocation, kResponder, description("/c", "", "urn:WANIPConnection bad"), ok_soap},
      {"no WAN service", kLocation, kResponder, description("/c", "", "urn:schemas-upnp-org:service:X:1"),
       ok_soap},
      {"doctype description", kLocation, kResponder,
       "<!DOCTYPE root [<!ENTITY a \"b\">]>" + description("/c"), ok_soap},
      {"oversized description", kLocation, kResponder, description("/c") + std::string(65536, ' '), ok_soap},
      {"doctype answer", kLocation, kResponder, description("/c"), "<!DOCTYPE x>" + ok_soap},
      {"not an address", kLocation, kResponder, description("/c"), soap_answer("192.168.001.1")},
      {"no address", kLocation, kResponder, description("/c"), "<x/>"},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(gateway_external_address(r.location, r.responder, router(r.desc, r.soap)), std::nullopt)
        << r.what;
  // A failed exchange (an error status, a redirect, a time-out) gives nothing.
  EXPECT_EQ(
      gateway_external_address(kLocation, kResponder, [](const RouterRequest&) { return std::nullopt; }),
      std::nullopt);
}

TEST_F(ProbeRouter, AddressKindsAndTheRouterRow) {
  EXPECT_EQ(classify_gateway_address("100.64.0.1"), "cgnat");
  EXPECT_EQ(classify_gateway_address("100.127.255.255"), "cgnat");
  EXPECT_EQ(classify_gateway_address("192.168.1.1"), "private");
  EXPECT_EQ(classify_gateway_address("172.31.0.1"), "private");
  EXPECT_EQ(classify_gateway_address("10.1.2.3"), "private");
  EXPECT_EQ(classify_gateway_address("8.8.4.4"), "public");
  EXPECT_EQ(classify_gateway_address("172.32.0.1"), "public");
  // Link-local, unspecified, loopback and multicast addresses are valid but say nothing about
  // double NAT, so they get no kind, just like IPv6 and text that is no address.
  for (const char* none : {"169.254.1.1", "0.0.0.0", "127.0.0.1", "224.0.0.1", "::1", "x"})
    EXPECT_EQ(classify_gateway_address(std::string(none)), std::nullopt) << none;
  EXPECT_EQ(classify_gateway_address(std::nullopt), std::nullopt);

  // A default Gateway counts as not found. The row is then "info", since a router without UPnP is
  // no fault to repair.
  const Json none = to_json(upnp_finding(Gateway{}, std::nullopt));
  EXPECT_EQ(none["status"], "info");
  EXPECT_EQ(none["found"], "No router answered a UPnP search within 2 seconds.");
  const std::string head =
      "Your router answered as a UPnP internet gateway, so games that use UPnP can ask it to open ports.";
  const Gateway found{true, "192.168.1.1", kLocation};
  struct Row {
    std::optional<std::string> kind;
    const char* status;
    std::string tail;
  };
  // A kind of nullopt means that the router answered but gave no usable address. The row stays
  // "ok" and says that the check was not made, instead of warning without evidence.
  for (const Row& r : std::vector<Row>{
           {"cgnat", "attention",
            " Its own internet address is a shared one: your internet provider uses carrier-grade NAT."},
           {"private", "attention",
            " Its own internet address is a private one: there is a second router in front of it (double "
            "NAT)."},
           {"public", "ok", " It has a public internet address (no double NAT)."},
           {std::nullopt, "ok",
            " It did not report its internet address, so double NAT could not be checked."},
       }) {
    const Json row = to_json(upnp_finding(found, r.kind));
    EXPECT_EQ(row["status"], r.status);
    EXPECT_EQ(row["found"], head + r.tail);
    EXPECT_EQ(row["repair"], nullptr);
    EXPECT_EQ(row["by_tavrin"], false);
  }
  EXPECT_EQ(to_json(upnp_finding(found, "public"))["why"], "");
}

// Twelve different bytes, so a transaction id copied in the wrong order or from the wrong offset
// cannot match by chance.
const std::array<std::uint8_t, 12> kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds a Binding success response: type 0x0101, the length of the attributes, the magic cookie
// and the transaction id, 20 bytes in all, then the attributes. `length` overrides the true length
// so that a test can make the header lie.
std::string stun_response(const std::array<std::uint8_t, 12>& tx, const std::string& attributes,
                          std::optional<std::uint16_t> length = std::nullopt) {
  std::string out = {'\x01', '\x01'};
  const std::uint16_t n = length.value_or(static_cast<std::uint16_t>(attributes.size()));
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xFF);
  out += std::string("\x21\x12\xA4\x42", 4);
  out.append(reinterpret_cast<const char*>(tx.data()), tx.size());
  return out + attributes;
}

// The length field counts the value without its padding, while the bytes are filled up to a
// multiple of four. "tavrin" has length 6 in the header and takes 4 + 6 + 2 = 12 bytes. A parser
// that steps by the bare length would start the next attribute two bytes early.
std::string attribute(std::uint16_t type, const std::string& value) {
  std::string out = {static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
                     static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)};
  out += value;
  while (out.size() % 4) out += '\0';
  return out;
}

// The value of an address attribute: a zero byte, family 1 for IPv4, then port and address with
// the high byte first. It applies no XOR; a caller that wants the XOR form passes numbers already
// combined with the cookie.
std::string mapped(std::uint32_t a, std::uint16_t port) {
  return {'\0',
          '\x01',
          static_cast<char>(port >> 8),
          static_cast<char>(port & 0xFF),
          static_cast<char>(a >> 24),
          static_cast<char>((a >> 16) & 0xFF),
          static_cast<char>((a >> 8) & 0xFF),
          static_cast<char>(a & 0xFF)};
}

TEST(ProbeStun, RequestsAndResponses) {
  // The lengths 8 and 12 are given explicitly because the header holds zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(stun_request(kTx), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8) +
                                   std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
  const std::string plain = attribute(0x0001, mapped(ip("198.51.100.1"), 5000));
  const std::string xored =
      attribute(0x0020, mapped(ip("203.0.113.7") ^ STUN_COOKIE, static_cast<std::uint16_t>(6000 ^ 0x2112)));
  const std::string software = attribute(0x8022, "tavrin");  // padded to 8
  using M = std::optional<std::pair<std::string, std::uint16_t>>;
  // The XOR form wins although the plain one comes first, so the parser cannot return at the first
  // address it meets. The unknown software attribute in front has to be skipped with its padding.
  EXPECT_EQ(parse_stun_response(stun_response(kTx, software + plain + xored), kTx),
            (M{{"203.0.113.7", 6000}}));
  EXPECT_EQ(parse_stun_response(stun_response(kTx, plain + software), kTx), (M{{"198.51.100.1", 5000}}));
  auto other = kTx;
  // A difference in the last byte alone makes it the answer to some other request.
  other[11] = 99;
  EXPECT_EQ(parse_stun_response(stun_response(other, plain), kTx), std::nullopt);
  // An attribute whose value runs past the data spoils the whole response.
  std::string cut = stun_response(kTx, plain + xored);
  // The two attributes take 12 bytes each. The header still announces 24 and 21 are left. The
  // plain address is complete, yet it is not used as a fallback.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(parse_stun_response(cut, kTx), std::nullopt);
  // Here the header announces 200 bytes and 12 follow.
  EXPECT_EQ(parse_stun_response(stun_response(kTx, plain, 200), kTx), std::nullopt);
  // Nineteen bytes are one short of the fixed header.
  EXPECT_EQ(parse_stun_response(stun_response(kTx, "").substr(0, 19), kTx), std::nullopt);
  std::string request_type = stun_response(kTx, plain);
  request_type[1] = '\x01';
  // This turns the type from 0x0101 into 0x0001, a Binding request, which must not pass for a
  // response even with the right transaction id and a good address.
  request_type[0] = '\x00';
  EXPECT_EQ(parse_stun_response(request_type, kTx), std::nullopt);
  // An IPv6 mapping is no answer.
  std::string v6 = mapped(1, 1);
  // The second byte of the value is the address family, and 2 stands for IPv6.
  v6[1] = '\x02';
  EXPECT_EQ(parse_stun_response(stun_response(kTx, attribute(0x0001, v6)), kTx), std::nullopt);
}

// The two servers of a test run, with the answers of each.
const std::vector<StunServer> kServers = {{"stun.one.example", 3478}, {"stun.two.example", 19302}};

TEST_F(Probes, TheNatTestComparesTheMappingsOfBothServers) {
  const std::uint32_t a1 = ip("198.18.0.1"), a2 = ip("198.18.0.2");
  // The two names must give different addresses, since the test compares what two separate servers
  // see.
  auto resolve = [&](const std::string& host) -> std::optional<std::uint32_t> {
    return host == "stun.one.example" ? a1 : a2;
  };
  // Makes servers that report `port1` to a request sent to the first address and `port2`
  // otherwise. The inner lambda copies its values because the parameters are gone by the time a
  // socket calls it.
  auto answering = [&](std::uint16_t port1, std::uint16_t port2, const char* public_address) {
    return sockets([=](const Sent& s) {
      const std::array<std::uint8_t, 12> tx = [&] {
        std::array<std::uint8_t, 12> t{};
        // The transaction id is bytes 8 to 19 of the request. It has to be echoed, since the
        // parser drops a response that carries another one.
        std::memcpy(t.data(), s.data.data() + 8, 12);
        return t;
      }();
      const std::uint16_t port = s.address == a1 ? port1 : port2;
      const std::string body = attribute(
          0x0020, mapped(ip(public_address) ^ STUN_COOKIE, static_cast<std::uint16_t>(port ^ 0x2112)));
      // A stray datagram from elsewhere first, which is ignored.
      return std::vector<Datagram>{{stun_response(tx, body), ip("198.18.9.9"), s.port},
                                   {stun_response(tx, body), s.address, s.port}};
    });
  };
  auto local = [](std::uint32_t) {
    return [](std::uint32_t, std::uint16_t) -> std::optional<std::uint32_t> { return ip("192.168.1.20"); };
  };
  struct Case {
    std::uint16_t p1, p2;
    const char* public_address;
    const char* nat;
    const char* status;
  };
  // Equal ports mean that the NAT reuses one mapping for both servers, and 5000 against 5001 means
  // a new mapping per destination. In the last case the ports differ as well, but the address seen
  // outside is the PC's own, so there is no NAT and the verdict is "open" regardless.
  for (const Case& c : std::vector<Case>{{5000, 5000, "203.0.113.9", "moderate_or_open", "ok"},
                                         {5000, 5001, "203.0.113.9", "strict_likely", "attention"},
                                         {5000, 5001, "192.168.1.20", "open", "ok"}}) {
    sent.clear();
    opened = 0;
    const Json r = nat_test(kServers, 0.8, 2, {answering(c.p1, c.p2, c.public_address), resolve, local(0)});
    EXPECT_EQ(r["nat"], c.nat);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(opened, 1);  // both servers asked from one socket
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].address, a1);
    EXPECT_EQ(sent[1].port, 19302);
    EXPECT_NE(sent[0].data.substr(8), sent[1].data.substr(8));  // a fresh transaction for each server
    // The result must hold no IPv4 address, neither the public nor the local one. The servers
    // appear in it by name.
    const std::regex address(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    EXPECT_FALSE(std::regex_search(r.dump(), address)) << r.dump();
  }
  std::vector<std::string> keys;
  const Json shape = nat_test(kServers, 0.8, 2, {answering(1, 1, "203.0.113.9"), resolve, local(0)});
  for (auto it = shape.begin(); it != shape.end(); ++it) keys.push_back(it.key());
  // The order of the keys is compared too, which works because this Json type keeps the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "id", "title", "nat", "status", "found", "why", "action",
                                            "servers", "repair", "by_tavrin"}));
  EXPECT_EQ(shape["servers"], (Json::array({"stun.one.example", "stun.two.example"})));
  EXPECT_EQ(shape["title"], "NAT type (STUN test)");

  // Both names on one address: nothing is sent.
  sent.clear();
  // Any single value does for both names; 7 only has to be the same twice. One server seen twice
  // could not show whether the mapping depends on the destination.
  const Json same = nat_test(kServers, 0.8, 2,
                             {answering(1, 1, "203.0.113.9"),
                              [](const std::string&) { return std::optional<std::uint32_t>(7); }, local(0)});
  EXPECT_EQ(same["nat"], "unknown");
  EXPECT_EQ(same["ok"], false);
  EXPECT_EQ(same["found"],
            "The test servers could not be found as two separate addresses, so nothing was compared.");
  EXPECT_TRUE(sent.empty());
  // No answer: two tries per server, each waiting the time-out.
  sent.clear();
  const std::int64_t before = elapsed();
  const Json silent = nat_test(kServers, 0.8, 2, {sockets({}), resolve, local(0)});
  EXPECT_EQ(silent["found"],
            "The UDP test got no reply from both servers, so the NAT type could not be measured. A firewall "
            "or this "
            "network may block UDP.");
  EXPECT_EQ(sent.size(), 4u);
  // Two servers with two tries each make four waits of 0.8 s, 3.2 s exactly. An extra pause
  // between tries would break this equality.
  EXPECT_EQ(elapsed() - before, std::int64_t{4} * 800'000'000);
}

TEST_F(Probes, TheSimulatedNetworkAnswersThePlatformProbes) {
  // The stock machine: a router with a public address, a NAT with one public port.
  const Gateway g = discover_gateway();
  EXPECT_TRUE(g.found);
  EXPECT_EQ(g.responder, "192.168.1.1");
  ASSERT_TRUE(g.location);
  EXPECT_EQ(classify_gateway_address(gateway_external_address(*g.location, *g.responder)), "public");
  EXPECT_EQ(nat_test()["nat"], "moderate_or_open");
  // Called without arguments, the probes use their built-in servers and go through the platform,
  // which the simulated PC answers.
  EXPECT_EQ(nat_test()["servers"], (Json::array({STUN_SERVERS()[0].host, STUN_SERVERS()[1].host})));

  struct Case {
    sim::SimLan lan;
    const char* nat;
    std::optional<std::string> kind;
  };
  // Each case starts from a default SimLan, so it differs from the stock network only in the
  // fields set here.
  sim::SimLan symmetric;
  symmetric.stun = sim::SimStunMode::per_destination;
  symmetric.router_external = sim::SimRouterExternal::cgnat;
  sim::SimLan open;
  open.stun = sim::SimStunMode::public_pc;
  open.pc_address = "198.51.100.7";
  open.router_external = sim::SimRouterExternal::private_;
  // The gateway offers the PPP service in place of the IP one, so this case also takes the
  // description and SOAP steps through the other service type.
  open.wan_service = "WANPPPConnection";
  sim::SimLan silent;
  silent.stun = sim::SimStunMode::silent;
  silent.router_answers = false;
  for (const Case& c : std::vector<Case>{{symmetric, "strict_likely", "cgnat"},
                                         {open, "open", "private"},
                                         {silent, "unknown", std::nullopt}}) {
    sim::set_lan(sim().root(), c.lan);
    EXPECT_EQ(nat_test()["nat"], c.nat);
    const Gateway gw = discover_gateway();
    EXPECT_EQ(gw.found, c.lan.router_answers);
    // Location and responder are dereferenced, so this part runs only for a gateway that was
    // found. The kind of the silent case is therefore not compared.
    if (gw.found) {
      EXPECT_EQ(classify_gateway_address(gateway_external_address(*gw.location, *gw.responder)), c.kind);
    }
  }
}

// Packs a body in a single deflate call. Adding 16 to the window bits selects the gzip wrapper
// instead of the zlib one. The 64 bytes beyond compressBound() leave room for that larger wrapper,
// so Z_FINISH can complete at once.
std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(Probes, TheRouterExchangesTakeNoRedirectAndUndoTheEncoding) {
  sim::SimHttpHost router;
  router.host = "192.168.1.1";
  sim::SimHttpRoute desc;
  desc.path = "/rootDesc.xml";
  desc.headers = {{"Content-Encoding", "gzip"}};
  // The 60000 spaces keep the decoded text just under the size limit, so a large but allowed
  // description still works.
  desc.body = gzip(description("/ctl/IPConn") + std::string(60000, ' '));
  sim::SimHttpRoute soap;
  soap.method = "POST";
  // This path must match the control address in the description, or the POST finds no route.
  soap.path = "/ctl/IPConn";
  soap.body = soap_answer("100.64.0.7");
  sim::SimHttpRoute moved;
  moved.path = "/moved.xml";
  // The redirect leads to a description that works, so following it would yield an address. The
  // nullopt expected below therefore proves that it is not followed.
  moved.redirect = "http://192.168.1.1:5000/rootDesc.xml";
  sim::SimHttpRoute huge;
  huge.path = "/huge.xml";
  huge.headers = {{"Content-Encoding", "gzip"}};
  huge.body =
      gzip(description("/ctl/IPConn") + std::string(70000, ' '));  // small on the wire, too big decoded
  // The simulated router serves these routes alone; /none.xml below has no route and shows how an
  // HTTP error ends.
  router.routes = {desc, soap, moved, huge};
  sim::set_http_host(sim().root(), router);
  // No exchange function is passed here, so the request takes the real path through the platform's
  // HTTP, including the gzip decoding.
  EXPECT_EQ(gateway_external_address(kLocation, kResponder), "100.64.0.7");
  const auto requests = sim::http_requests(sim().root());
  ASSERT_GE(requests.size(), 2u);
  // The SOAP call follows the description, so the last request is the POST.
  const sim::SimHttpRequest& post = requests.back();
  EXPECT_EQ(post.method, "POST");
  // A system proxy would carry a request meant for the local router away from the local network.
  EXPECT_FALSE(post.system_proxy);
  EXPECT_EQ(gateway_external_address("http://192.168.1.1:5000/moved.xml", kResponder), std::nullopt);
  EXPECT_EQ(gateway_external_address("http://192.168.1.1:5000/huge.xml", kResponder), std::nullopt);
  EXPECT_EQ(gateway_external_address("http://192.168.1.1:5000/none.xml", kResponder), std::nullopt);
}

}  // namespace
}  // namespace tavrin::net::multiplayer_check

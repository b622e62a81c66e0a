// A small blocking HTTP/1.1 client for the loopback server: one keep-alive
// connection, reopened when the server closed it. The launcher's readiness
// probe, the tests and the benchmarks talk to the server through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/server/http.h"

namespace tavrin::app {

struct ClientResponse {
  bool ok = false;  // an answer was read (any status)
  int status = 0;
  Headers headers;
  std::string body;
  std::string error;  // why no answer was read
};

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, std::string address = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends one request on the kept connection (Host defaults to address:port)
  // and reads the answer within `timeout_ms`.
  ClientResponse request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = {}, int timeout_ms = 5000);

  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::app

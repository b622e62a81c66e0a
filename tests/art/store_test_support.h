// Canned storefront answers for the store-client tests: a transport that
// answers by URL (404 for any other) and records every URL it was asked,
// and the few answer shapes the tests build.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "art/game_art_remote.h"
#include "core/log_capture.h"

namespace tavrin::testing::art {

namespace gr = tavrin::art::game_art_remote;

struct Canned {
  std::map<std::string, gr::Response> answers;
  std::vector<std::string> asked;
  gr::Transport transport() {
    return [this](const std::string& url, std::uint64_t, double) {
      asked.push_back(url);
      const auto it = answers.find(url);
      if (it != answers.end()) return it->second;
      gr::Response r;
      r.status = 404;
      return r;
    };
  }
};

// A 200 answer; an empty `type` sends no Content-Type.
inline gr::Response json_answer(std::string body, std::string type = "application/json; charset=utf-8") {
  gr::Response r;
  r.status = 200;
  r.body = std::move(body);
  if (!type.empty()) r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

inline gr::Response status_answer(int status, std::vector<platform::HttpHeader> headers = {}) {
  gr::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

inline bool logged(LogCapture& log, const std::string& line) {
  for (const std::string& m : log.messages())
    if (m == line) return true;
  return false;
}

}  // namespace tavrin::testing::art

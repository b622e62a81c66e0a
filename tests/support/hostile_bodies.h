// Request bodies that no state-changing route may take for an object: texts
// that are no JSON, JSON the strict reader refuses, and JSON values that are
// no object. A route answers each with 400 and does nothing.
#pragma once

#include <string>
#include <vector>

namespace tavrin::testing {

inline std::vector<std::string> hostile_bodies() {
  return {
      "not json",
      "{\"a\": 1",
      "[]",
      "[{}]",
      "7",
      "0",
      "null",
      "false",
      "\"text\"",
      "NaN",
      "{\"a\": NaN}",
      "{\"a\": 1, \"a\": 2}",
      "{\"a\": \"\xff\xfe\"}",
      std::string(400, '[') + std::string(400, ']'),
      "{\"a\": " + std::string(400, '[') + std::string(400, ']') + "}",
  };
}

}  // namespace tavrin::testing

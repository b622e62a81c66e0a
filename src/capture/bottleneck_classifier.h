// Ranks the twelve bottleneck classes of one situation of a running game from
// a flat map of already-derived signals. Every class needs two independent
// signals passing their tests before it scores at all, a missing signal only
// lowers coverage (it never counts as a failed test), and a primary class is
// named only with enough confidence and a clear lead over the runner-up.
// Pure: no files, devices, clock or state between calls.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::capture::bottleneck_classifier {

using core::Json;

inline constexpr int CLASSIFIER_SCHEMA = 1;
inline constexpr double MIN_PRIMARY_CONFIDENCE = 0.6;
inline constexpr double MIN_MARGIN = 0.15;
inline constexpr const char* UNKNOWN = "unknown_or_mixed";
inline constexpr std::array<const char*, 12> CLASSES = {
    "cpu_bound",          "gpu_bound",    "vram_limited",   "memory_pressure",         "storage_streaming",
    "shader_compilation", "thermal",      "power_limiting", "background_interference", "network",
    "display_sync_cap",   "engine_driver"};

struct EvidenceItem {
  std::string signal;
  double value = 0;
  std::string detail;
};

struct Contraindication {
  std::string signal;
  double value = 0;
  std::string note;
};

struct RankedClass {
  std::string name;  // written as "class"
  double score = 0;
  std::vector<EvidenceItem> evidence;
  std::vector<Contraindication> contraindications;
  std::vector<std::string> missing_signals;
  double coverage = 0;
  std::optional<std::string> reason;
};

struct BottleneckClassification {
  int schema = CLASSIFIER_SCHEMA;
  std::string primary = UNKNOWN;
  double confidence = 0;
  double margin = 0;
  std::string runner_up;
  std::vector<RankedClass> ranked;
  std::vector<std::string> supported_classes;
  std::vector<std::string> reasons;
  double coverage = 0;
  std::string explanation;
};

void to_json(Json& j, const EvidenceItem& e);
void to_json(Json& j, const Contraindication& c);
void to_json(Json& j, const RankedClass& r);  // adds `evidence_count`
void to_json(Json& j, const BottleneckClassification& c);

// `signals`: name -> value; a key that is absent or whose value is no finite
// number (text, a truth value, null) is missing. `adapters`: the declared
// capabilities `shader` and `network_path`, each counting only when true.
// Anything that is no object is read as an empty map. Never fails.
BottleneckClassification classify(const Json& signals, const Json& adapters = Json::object());

}  // namespace tavrin::capture::bottleneck_classifier

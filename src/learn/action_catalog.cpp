/*
 * Builds the tables of tweak groups on first use, answers whether a trial key is known, and copies
 * the catalog's facts into the measurement scope. The tables sit in function-local statics behind
 * accessors, so a call made during another file's static initialisation still finds them built.
 * The options are plain JSON passed on as data; nothing here applies them.
 */
#include "learn/action_catalog.h"

#include <algorithm>

#include "core/measurement_scope.h"

namespace tavrin::learn::action_catalog {

namespace {

using core::Json;

// Both tables copy this one list, so an edit here changes the network group of the A/B test and of
// the learning phase together.
const Json& network_tweak_list() {
  static const Json list = Json::array({"disable_nagle", "tcp_autotuning", "disable_throttle"});
  return list;
}

std::vector<AbJob> build_ab_jobs() {
  return {
      {"power_plan", "power",
       Json{{"plan", "ultimate"}, {"disable_usb_suspend", true}, {"disable_pcie_aspm", true}}},
      {"cpu_tweaks", "cpu",
       Json{{"timer_resolution", true}, {"win32_priority", true}, {"disable_throttle", true}}},
      {"gpu_tweaks", "gpu", Json{{"hags", true}, {"no_fullscreen_opt", true}, {"disable_gpu_preempt", true}}},
      {"network_tweaks", "network", Json{{"tweaks", network_tweak_list()}}},
      {"input_lag", "input",
       Json{{"raw_mouse", true},
            {"mmcss", true},
            {"keyboard_latency", true},
            {"mouse_accel_off", true},
            {"no_pointer_shadow", false}}},
  };
}

std::vector<LearnTweak> build_learn_tweaks() {
  // The input group names its option `mouse_accel` here where the A/B group
  // names it `mouse_accel_off`; each is handed to the input module unchanged.
  return {
      {"cpu_timer_priority", "cpu",
       Json{{"timer_resolution", true}, {"win32_priority", true}, {"disable_throttle", false}},
       "responsiveness", false},
      {"power_ultimate", "power",
       Json{{"plan", "ultimate"}, {"disable_usb_suspend", true}, {"disable_pcie_aspm", true}},
       "responsiveness", false},
      {"input_latency", "input",
       Json{{"raw_mouse", true}, {"mmcss", true}, {"keyboard_latency", true}, {"mouse_accel", true}},
       "responsiveness", false},
      {"network_latency", "network", Json{{"tweaks", network_tweak_list()}}, "net", false},
      {"gpu_tweaks", "gpu", Json{{"hags", true}, {"no_fullscreen_opt", true}, {"disable_gpu_preempt", true}},
       "composite", true},
  };
}

}  // namespace

// The header binds `AB_JOBS` by calling this during static initialisation. The reference stays
// valid because the vector is const and built once.
const std::vector<AbJob>& ab_jobs() {
  static const std::vector<AbJob> jobs = build_ab_jobs();
  return jobs;
}

const std::vector<LearnTweak>& learn_tweaks() {
  static const std::vector<LearnTweak> tweaks = build_learn_tweaks();
  return tweaks;
}

// Without a colon `find` gives npos and the whole key is compared. "cpu_tweaks:a" is checked as
// "cpu_tweaks" and is known; ":a" leaves an empty head, which matches no entry.
bool known(std::string_view key) {
  const std::string_view head = key.substr(0, key.find(':'));
  return std::find(KNOWN_TRIAL_KEYS.begin(), KNOWN_TRIAL_KEYS.end(), head) != KNOWN_TRIAL_KEYS.end();
}

void install_measurement_scope() {
  core::measurement_scope::ActionCatalogFacts facts;
  for (const AbJob& job : ab_jobs()) facts.ab_job_groups.push_back(job.key);
  facts.idle_unseen = IDLE_UNSEEN;
  facts.idle_unseen_label = std::string(IDLE_UNSEEN_LABEL);
  core::measurement_scope::set_action_catalog(std::move(facts));
}

}  // namespace tavrin::learn::action_catalog

/*
 * Bundles two callables for the idle block: one makes a new trial adapter on each call, the other
 * forwards a reading to the experiment layer.
 */
#include "learn/idle_trials.h"

#include <utility>

#include "learn/experiment.h"

namespace tavrin::learn {

namespace {

class OwnedIdleTrial : public capture::idle_measurement::IdleTrial {
 public:
  OwnedIdleTrial(core::Module& module, const std::string& module_id) : trial_(module, module_id) {}
  void apply(const core::Json& settings) override { experiment::require_success(trial_.apply(settings)); }
  void restore() override { experiment::restore(trial_); }

 private:
  experiment::OwnedTrial trial_;
};

}  // namespace

capture::idle_measurement::TrialServices owned_idle_trials(core::Module& module, std::string module_id) {
  capture::idle_measurement::TrialServices services;
  // The closure owns the id but holds only a reference to the module, so the module must outlive
  // the returned services.
  services.factory = [&module, id = std::move(module_id)] {
    return std::make_unique<OwnedIdleTrial>(module, id);
  };
  services.measure = [](const capture::idle_measurement::Read& read) { return experiment::measure(read); };
  return services;
}

}  // namespace tavrin::learn

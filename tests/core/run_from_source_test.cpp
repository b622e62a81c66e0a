// The core suite tests the stores and folders as a run from source lays them
// out (the development folder, the legacy-data migration), whatever the build
// type: an optimised build would otherwise answer as the packaged program.
#include <gtest/gtest.h>

#include "core/paths.h"

namespace {

class RunFromSource : public ::testing::Environment {
 public:
  void SetUp() override { tavrin::core::paths::override_frozen_for_testing(false); }
  void TearDown() override { tavrin::core::paths::override_frozen_for_testing(std::nullopt); }
};

const ::testing::Environment* const kRunFromSource = ::testing::AddGlobalTestEnvironment(new RunFromSource);

}  // namespace

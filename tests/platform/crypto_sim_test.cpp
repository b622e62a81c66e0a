// The sim's DPAPI: the machine key belongs to the sim root, so every process
// on one root unprotects what another protected, and a blob of another root
// is refused as one of another machine is.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin {
namespace {

namespace pf = platform;

TEST(SimDataProtection, TheMachineKeyIsTheRootsAndNoOtherRootsBlobOpens) {
  testing::ScopedSim sim;
  const auto blob = pf::crypto().protect_data("secret", "Tavrin routing client key");
  ASSERT_EQ(blob.error, pf::err::success);
  // The description stands inside the blob, as DPAPI keeps it.
  EXPECT_NE(blob.value.find("Tavrin routing client key"), std::string::npos);
  EXPECT_EQ(blob.value.find("secret"), std::string::npos);

  sim.reopen();  // another process on the same machine
  const auto back = pf::crypto().unprotect_data(blob.value);
  ASSERT_EQ(back.error, pf::err::success);
  EXPECT_EQ(back.value.data, "secret");
  EXPECT_EQ(back.value.description, "Tavrin routing client key");

  std::string error;
  auto other = pf::sim::make_platform({testing::make_temp_dir("tavrin-root"), "win11-23h2"}, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(other->crypto->unprotect_data(blob.value).error, pf::err::invalid_data);
  // Each byte of the blob counts, the description's included.
  for (std::size_t at = 0; at < blob.value.size(); ++at) {
    std::string altered = blob.value;
    altered[at] = static_cast<char>(altered[at] ^ 0x80);
    EXPECT_EQ(pf::crypto().unprotect_data(altered).error, pf::err::invalid_data) << at;
  }
}

}  // namespace
}  // namespace tavrin

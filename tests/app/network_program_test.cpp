// The network section as one program: the module list names the network
// module in its build place, its apply and the adapter tweaks change the PC
// through the routes, the recovery status lists the module's rows with their
// labels, and the uninstaller's "--restore-everything" worker puts back every
// value they changed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "installed_program.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;
using json = core::Json;

const std::string kIfKey =
    std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") +
    "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}";

class NetworkProgramTest : public testing::InstalledProgramTest {
 protected:
  // Reads the value straight from the simulated registry, not through the program. An absent value
  // gives nullopt, so the last check on it means the value was removed again, not set to 0.
  std::optional<platform::RegValue> nagle() {
    return sim::RegistryControl(sim().root())
        .peek(platform::RootKey::local_machine, kIfKey, "TcpAckFrequency");
  }
};

TEST_F(NetworkProgramTest, TheModuleAndTheAdapterTweaksAreAppliedAndRestoredEverywhere) {
  const json stack = sim::stack_state(sim().root());
  {
    // The block ends the program before the worker starts. A running application holds the
    // recovery store, and the worker would then refuse with code 4 and restore nothing.
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    const json list = json::parse(program.get("/api/modules").body);
    std::vector<std::string> keys;
    for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
    // Fatal because positions 2 to 4 are read next, which needs at least five keys.
    ASSERT_GE(keys.size(), 5u);
    EXPECT_EQ(keys[2], "gpu");
    EXPECT_EQ(keys[3], "network");
    EXPECT_EQ(keys[4], "power");
    EXPECT_EQ(list["network"]["name"], "Network & Ping");

    ClientResponse applied =
        program.post("/api/module/network/apply", R"({"tweaks": ["disable_nagle"]})", program.csrf_token());
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(json::parse(applied.body)["ok"], true) << applied.body;
    // This request passes tcp_ack_freq as false, and TcpAckFrequency must still read 1 afterwards:
    // the adapter tweaks leave the value of the module's own tweak in place.
    ClientResponse adapter =
        program.post("/api/network/adapter-tweaks", R"({"tcp_ack_freq": false})", program.csrf_token());
    ASSERT_EQ(adapter.status, 200) << adapter.body;
    EXPECT_EQ(json::parse(adapter.body)["ok"], true) << adapter.body;
    EXPECT_EQ(nagle(), platform::reg::dword_value(1));

    ClientResponse status = program.get("/api/recovery/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const json sections = json::parse(status.body)["sections"];
    ASSERT_EQ(sections.size(), 1u) << status.body;
    EXPECT_EQ(sections[0]["section"], "network");
    EXPECT_EQ(sections[0]["label"], "Network");
    EXPECT_EQ(sections[0]["owned_changes"], 10)
        << status.body;  // two values of the tweak, eight of the adapter
    EXPECT_EQ(program.stop(), 0);
  }
  const int code = testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"}).code;
  // Both codes mean a completed restore, 1 adding that a restart is still due. Which of the two
  // comes back is not the point here, so the rows below carry the proof.
  EXPECT_TRUE(code == 0 || code == 1) << code << " " << restore_report().dump();
  const json r = restore_report();
  std::vector<std::string> labels;
  for (const json& row : r["items"])
    if (row.value("owner", "") == "network") {
      EXPECT_EQ(row["state"], "restored") << row.dump();
      labels.push_back(row["label"]);
    }
  // Ten restored rows answer the ten owned changes that the status route listed, two from the
  // tweak and eight from the adapter, so no change was dropped between the status and the restore.
  EXPECT_EQ(labels.size(), 10u) << r.dump();
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Network adapter: Energy-efficient Ethernet"),
            labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Network registry value TcpAckFrequency"), labels.end());
  EXPECT_FALSE(nagle());
  // The adapter tweaks also touch state outside that registry value, so the whole stack is
  // compared with the copy taken before the program first ran.
  EXPECT_EQ(sim::stack_state(sim().root()), stack);
}

}  // namespace
}  // namespace tavrin::app

// Sim control of WireGuard for Windows on the simulated PC: its two programs
// installed (the stand-ins, signed), the tunnels its tunnel services bring up,
// adapters left without a service, and the faults a test asks for. Kept in the
// sim root's state, so it holds across processes on that root. A slow,
// failing or over-long wg.exe is script_tool(root, "wg", ...) of
// tools_control.h; a tunnel service that ignores the stop control is
// ServicesControl::never_settle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::sim {

// Where the stand-ins are installed.
inline constexpr const char* kWireGuardExe = "C:\\Program Files\\WireGuard\\wireguard.exe";
inline constexpr const char* kWgExe = "C:\\Program Files\\WireGuard\\wg.exe";

// Installs wireguard.exe and wg.exe (the stand-in program) in
// C:\Program Files\WireGuard, which must exist (they take its descriptor), and
// records both as validly signed with `thumbprint`. False when the stand-in
// program cannot be placed.
bool install_wireguard(const std::string& root, const std::string& thumbprint);

// What the stand-ins make a tunnel look like, from the next tunnel brought up
// (the handshake and the key faults) or at once (the routes).
struct WireGuardFaults {
  bool no_handshake = false;         // latest-handshakes reports 0
  bool extra_default_route = false;  // the adapter also carries 0.0.0.0/0
  bool second_peer = false;          // a second peer beside the relay
  bool other_client_key = false;     // public-key reports a key of another private key
};

// One tunnel that is up.
struct TunnelView {
  std::string name;
  std::string address;
  std::string client_public_key;
  std::vector<std::string> routes;
  double up_wall_s = 0;
};

class WireGuardControl {
 public:
  explicit WireGuardControl(std::string sim_root);

  void set_faults(const WireGuardFaults& faults);
  // How long after a tunnel came up its peer's first handshake is stamped (1000 ms unless set).
  void set_handshake_delay_ms(std::uint32_t ms);
  // Routes added to a tunnel's adapter (any number, so the query's limit can be reached).
  void add_routes(const std::string& tunnel, const std::vector<std::string>& routes);
  // An adapter of `name` with no tunnel service behind it (one left by a crash).
  void plant_adapter(const std::string& name);
  void remove_adapter(const std::string& name);

  std::optional<TunnelView> tunnel(const std::string& name) const;
  std::vector<std::string> tunnels() const;

 private:
  std::string root_;
};

}  // namespace tavrin::platform::sim

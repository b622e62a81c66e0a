#include "diag/admin_collectors.h"

namespace tavrin::diag::admin_collectors {

namespace {

// A check whose collector this build does not carry.
DiagnosticCheckResult not_collected(std::string_view id) {
  return unavailable(id, "not collected by this build");
}

DiagnosticCheckResult security_products() { return not_collected("admin_security_products"); }
DiagnosticCheckResult execution_control() { return not_collected("admin_execution_control"); }
DiagnosticCheckResult pnp_devices() { return not_collected("admin_pnp_devices"); }
DiagnosticCheckResult acl() { return not_collected("admin_acl"); }
DiagnosticCheckResult event_logs() { return not_collected("admin_event_logs"); }
DiagnosticCheckResult firewall_ports() { return not_collected("admin_firewall_ports"); }
DiagnosticCheckResult dependencies() { return not_collected("admin_dependencies"); }

}  // namespace

const std::array<CheckEntry, 8> COLLECTORS = {{
    {"admin_security_products", security_products},
    {"admin_execution_control", execution_control},
    {"admin_services", collect_services},
    {"admin_pnp_devices", pnp_devices},
    {"admin_acl", acl},
    {"admin_event_logs", event_logs},
    {"admin_firewall_ports", firewall_ports},
    {"admin_dependencies", dependencies},
}};

}  // namespace tavrin::diag::admin_collectors

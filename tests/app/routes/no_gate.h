// A shutdown admission that always admits: route tests need a control plane,
// never a shutdown.
#pragma once

#include "app/runtime_shutdown.h"

namespace tavrin::app {

class NoGate : public ShutdownAdmission {
 public:
  bool admit() override { return true; }
  bool admit_recovery() override { return true; }
  void release() override {}
};

}  // namespace tavrin::app

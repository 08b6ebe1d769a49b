#pragma once
// Loopback ports for tests that must not depend on what else listens on this
// machine (other tests in parallel hold real ports): every port is free.
#include "xrayconfig/loopback_ports.h"

namespace qt::fakes {

class AllPortsFree final : public xrayconfig::LoopbackPorts {
public:
    bool IsLoopbackPortFree(int) override { return true; }
    int FindFreeLoopbackPort() override { return 20000; }
};

}  // namespace qt::fakes

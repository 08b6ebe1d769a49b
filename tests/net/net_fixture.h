#pragma once
// A home machine in the model: one Ethernet adapter on 192.168.1.0/24 with its
// default gateway 192.168.1.1, and the persistent tunnel adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/network_model.h"
#include "log/log_capture.h"
#include "net/network_os.h"

class NetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qt::log::ClearCapturedLog();
        ethIndex = model.AddPhysicalAdapter("Ethernet", "192.168.1.23", 24, "192.168.1.1", 25);
    }

    std::uint32_t AddTunnelWithAddress(const std::string& name = "Quarnet") {
        std::uint32_t index = model.AddTunnelAdapter(name);
        EXPECT_TRUE(model.Run("netsh interface ip set address name=\"" + name +
                                  "\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none",
                              15000, true));
        return index;
    }

    bool AddTunnelDefault(const std::string& name = "Quarnet", int metric = 1) {
        return model.Run("netsh interface ip add route 0.0.0.0/0 \"" + name + "\" 10.0.85.1 metric=" +
                             std::to_string(metric),
                         15000, true);
    }

    std::vector<std::string> LogLines() const { return qt::log::CapturedLogLines(); }

    qt::fakes::NetworkModel model;
    std::vector<std::string> stderrLines;
    // Members initialise in declaration order, so model and stderrLines exist before net is built
    // from them; each stderr line that net emits is appended to stderrLines.
    qt::net::NetDeps net{model, model, [this](const std::string& l) { stderrLines.push_back(l); }};
    std::uint32_t ethIndex = 0;
};

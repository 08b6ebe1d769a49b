#pragma once
// Shared helpers for the configuration-rewriting tests.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "xrayconfig/loopback_ports.h"

namespace qt::xrayconfig::test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string Fixture(const std::string& name) { return ReadFile(std::string(QT_XRAYCONFIG_DATA) + "/" + name); }

inline bool IsValidJson(const std::string& text) { return nlohmann::json::accept(text); }

// Ports as the test declares them: busy ones and the free ports handed out in order.
class ScriptedPorts final : public LoopbackPorts {
public:
    std::set<int> busy;
    std::deque<int> freePorts;  // empty: no free port can be found
    int probes = 0;
    bool IsLoopbackPortFree(int port) override {
        ++probes;
        return busy.count(port) == 0;
    }
    int FindFreeLoopbackPort() override {
        if (freePorts.empty()) return 0;
        const int p = freePorts.front();
        freePorts.pop_front();
        return p;
    }
};

inline std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace qt::xrayconfig::test

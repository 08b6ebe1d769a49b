/*
 * Builds the per-connection option lists that proxy mode applies, checks SID text, and wraps
 * SystemProxy::Apply so that a thrown exception reads as a refused setting.
 */
#include "proxy/system_proxy.h"

namespace qt::proxy {

std::string ProxyServerText(const std::string& host, int port) {
    return "socks=" + host + ":" + std::to_string(port);
}

std::vector<PerConnValue> SetProxyOptions(const std::string& host, int port) {
    return {
        {PerConnOption::kFlags, kProxyTypeDirect | kProxyTypeProxy, {}},
        {PerConnOption::kProxyServer, 0, ProxyServerText(host, port)},
        {PerConnOption::kProxyBypass, 0, kProxyBypassList},
    };
}

std::vector<PerConnValue> ClearProxyOptions() { return {{PerConnOption::kFlags, kProxyTypeDirect, {}}}; }

bool IsSidText(const std::string& sid) {
    // Example: "S-1-5-18" passes; "S-1--5" fails at the second dash and "S-1-" at its end, since a
    // dash must follow a digit and the text must end on one.
    if (sid.size() < 4 || sid.size() > 184 || sid.compare(0, 2, "S-") != 0) return false;
    bool digitBefore = false;
    for (std::size_t i = 2; i < sid.size(); ++i) {
        const char c = sid[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '-' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

bool SetSystemProxy(SystemProxy& system, const std::string& host, int port) {
    // Any exception from building the list or from Apply becomes false.
    try {
        return system.Apply(SetProxyOptions(host, port));
    } catch (...) {
        return false;
    }
}

bool ClearSystemProxy(SystemProxy& system) {
    try {
        return system.Apply(ClearProxyOptions());
    } catch (...) {
        return false;
    }
}

}  // namespace qt::proxy

#pragma once
// Proxy mode's edits of the configuration it writes for Xray: busy local
// listening ports moved, and the stats, policy and API sections its traffic
// counters need. The proxy service reads the file, calls these on its text and
// writes the result back; they never touch files themselves.
#include <optional>
#include <string>
#include <string_view>

#include "xrayconfig/loopback_ports.h"

namespace qt::xrayconfig {

inline constexpr int kDefaultProxyApiPort = 10085;

struct ProxyInjection {
    std::string text;   // the edited text (equal to the input when nothing changed)
    bool changed = false;  // the file must be written back
    // Set when an api section was inserted: "127.0.0.1:" + its port.
    std::optional<std::string> apiAddress;
};

// textAsRead: the file as read in text mode (CR LF already turned into LF).
// Moves only local listening ports: the direct "port" of each inbound and a
// "listen" value of the form 127.0.0.1:port. Server, DNS and rule ports stay.
// Never throws.
ProxyInjection InjectProxyConfigText(std::string_view textAsRead, LoopbackPorts& ports = SystemLoopbackPorts());

// The statistics API address of the text's api section, if it names one.
std::optional<std::string> DetectApiAddressInText(std::string_view text);

// The SOCKS port the system proxy must point at (10807 when none is found).
// As in the VPN path, the port is read from the object that holds the tag or
// protocol, and the fallback search stays inside the inbounds array.
int DetectProxyPortInText(std::string_view text);

// Cheap sanity check before a proxy start: braces and brackets balance outside
// strings and no string is left open. An empty text passes.
bool IsBalancedJson(std::string_view text);

// What a text-mode read of the file yields on Windows: every CR LF becomes LF.
std::string TextModeRead(std::string_view fileBytes);

}  // namespace qt::xrayconfig

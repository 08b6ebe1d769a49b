#pragma once
// The loopback ports Xray will listen on (its SOCKS inbound and the statistics
// API inbound), and moving a busy one to a free port before Xray starts.
#include <cstddef>
#include <string>
#include <string_view>

#include "xrayconfig/loopback_ports.h"

namespace qt::xrayconfig {

inline constexpr int kDefaultSocksPort = 10807;

// How the SOCKS port was found; the connect sequence names it in its log.
enum class SocksPortSource {
    Tagged,          // inbound tagged in_proxy, socks-in or socks
    Protocol,        // inbound with protocol socks, port written after it
    ProtocolBefore,  // inbound with protocol socks, port written before it
    Default,         // none found: 10807
};

struct SocksPortFinding {
    int port = kDefaultSocksPort;
    SocksPortSource source = SocksPortSource::Default;
    // The port's digits in the text; npos when the default was used.
    std::size_t digitsBegin = std::string_view::npos;
    std::size_t digitsEnd = std::string_view::npos;
};

// The SOCKS inbound's port. The port is always read from the same object that
// carries the tag or protocol, never from a later object. An invalid port
// (0, above 65535, more than five digits) moves on to the next kind of search.
SocksPortFinding FindSocksPort(std::string_view configText);
int DetectSocksPort(std::string_view configText);

// The statistics API inbound's port member (the object tagged "api" that has a
// port), or npos digits when there is none.
struct PortMember {
    std::size_t digitsBegin = std::string_view::npos;
    std::size_t digitsEnd = std::string_view::npos;
    std::string_view digits;
};
PortMember FindApiInboundPort(std::string_view configText);

// Moves a busy SOCKS port, then a busy API port, to a free loopback port by
// replacing exactly that port's digits. Logs a remap only when one happened.
// Never fails, never throws.
std::string RemapBusyPorts(std::string configText, LoopbackPorts& ports = SystemLoopbackPorts());

}  // namespace qt::xrayconfig

#pragma once
// Proxy mode's statistics: where Xray's API listens, the query's command-line
// arguments, and the counters read out of its answer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qt::proxy {

inline constexpr char kDefaultProxyApiAddress[] = "127.0.0.1:10085";
inline constexpr int kDefaultProxyApiPort = 10085;

// The address the configuration names goes into a command line, so only a
// host of address characters (letters, digits, '.', '-', or a bracketed IPv6
// literal), optionally followed by ':' and a port 1-65535, is taken. Anything
// else (blanks, quotes, switches, an empty host) gives nothing.
std::optional<std::string> AcceptApiAddress(std::string_view address);

struct ApiEndpoint {
    std::string host;
    int port = kDefaultProxyApiPort;
    bool operator==(const ApiEndpoint&) const = default;
};

// Split at the first colon; no colon or a port that does not convert gives
// port 10085. An address AcceptApiAddress refuses gives the default endpoint.
ApiEndpoint ParseApiEndpoint(std::string_view address);

// "api statsquery -s HOST:PORT -pattern \"\"" (an empty pattern: every counter).
std::string ProxyStatsArguments(const ApiEndpoint& endpoint);

// Counter name -> value, read line by line from the query's output; a name
// seen twice keeps its last value; a value that does not convert counts 0.
std::map<std::string, std::int64_t> ParseProxyStatsOutput(std::string_view output);

struct ProxyTraffic {
    std::uint64_t uplink = 0;
    std::uint64_t downlink = 0;
    bool operator==(const ProxyTraffic&) const = default;
};

// Every counter whose name holds "uplink" is added to the uplink total, every
// other one holding "downlink" to the downlink total, whatever its kind
// (inbound, outbound, user, the API's own inbound).
ProxyTraffic SumProxyTraffic(const std::map<std::string, std::int64_t>& counters);

}  // namespace qt::proxy

#pragma once
// The Windows networking facilities the route, adapter and bypass code reads
// and changes, behind one narrow seam. The service wires the IP Helper and
// Winsock implementation (CreateSystemNetworkOs); tests wire the in-memory
// model of Windows networking. Addresses are host-order values (ipv4_text.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_runner.h"

namespace qt::net {

// One row of the IPv4 route table with the fields we rely on. metric1 is what
// the table reports: the route's own metric plus its interface's metric.
// protocol is kept only so the row can be handed back for deletion.
struct Ipv4Route {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t nextHop = 0;
    std::uint32_t ifIndex = 0;
    std::uint32_t metric1 = 0;
    std::uint32_t protocol = 0;
    bool operator==(const Ipv4Route&) const = default;
};

struct RouteTableRead {
    enum class Status { Ok, SizeQueryFailed, ReadFailed };
    Status status = Status::ReadFailed;
    std::vector<Ipv4Route> rows;  // sorted as the system sorts them
    bool ok() const { return status == Status::Ok; }
};

struct BestRoute {
    std::uint32_t error = 0;  // 0: route is valid
    Ipv4Route route;
};

// One adapter as the adapter list reports it.
struct AdapterInfo {
    std::string friendlyName;  // UTF-8, may be empty
    std::uint32_t ifIndex = 0;  // IPv4 interface index
    std::uint64_t luid = 0;
    std::vector<std::uint32_t> ipv4Addresses;  // unicast addresses
};

// Which adapter list to read: the IPv4 list (adapters with IPv4 bound) or all
// interfaces of every family, hidden ones included.
enum class AdapterScope { Ipv4, AllInterfaces };

class NetworkOs {
public:
    virtual ~NetworkOs() = default;

    // The IPv4 route table, sorted. A size query that does not answer
    // "insufficient buffer" gives SizeQueryFailed.
    virtual RouteTableRead ReadIpv4Routes() = 0;
    // Deletes one row as read from the table. True on success.
    virtual bool DeleteIpv4Route(const Ipv4Route& row) = 0;
    // The system's best route to a destination (no source address).
    virtual BestRoute FindBestRoute(std::uint32_t destination) = 0;
    // True when the IPv6 route table can be read and holds a ::/0 row.
    virtual bool Ipv6DefaultRoutePresent() = 0;
    // nullopt when the list cannot be read.
    virtual std::optional<std::vector<AdapterInfo>> ReadAdapters(AdapterScope scope) = 0;
    // Removes one IPv4 unicast address from an interface. True on success.
    virtual bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t ifIndex, std::uint32_t address) = 0;
    // Standard output of `ipconfig` (no arguments); nullopt when it cannot be run.
    virtual std::optional<std::string> RunIpconfig() = 0;
    // IPv4 addresses of a host name in resolver order (duplicates possible);
    // empty when the lookup or the resolver's start fails.
    virtual std::vector<std::uint32_t> ResolveHostIpv4(const std::string& host) = 0;
};

// What every routing operation needs: the OS facilities, the hidden command
// runner, and where progress lines for the standard error stream go (the
// process's standard error when empty).
struct NetDeps {
    NetworkOs& os;
    CommandRunner& commands;
    std::function<void(const std::string&)> stderrLine;

    void Stderr(const std::string& line) const;
};

// The IP Helper / Winsock implementation. Windows build only.
std::unique_ptr<NetworkOs> CreateSystemNetworkOs();

}  // namespace qt::net

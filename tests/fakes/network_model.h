#pragma once
// An in-memory model of the Windows networking the VPN path touches: adapters,
// the IPv4 route table and IPv6 default routes, firewall rules, name lookups,
// and an interpreter for the `route`, `netsh` and `ipconfig` command lines the
// service issues. It follows documented Windows behaviour (a route ADD through
// an unreachable gateway fails, a DELETE of an absent route fails, unknown or
// malformed command lines fail), not the service's code.
//
// One object serves both seams: wire it as the qt::net::NetworkOs and as the
// qt::CommandRunner. Every member is safe to call from any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/command_runner.h"
#include "dns/dns_os.h"
#include "net/network_os.h"

namespace qt::fakes {

// Interface types as the adapter list reports them.
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeTunnelVirtual = 53;  // IF_TYPE_PROP_VIRTUAL, as Wintun reports
inline constexpr std::uint32_t kIfTypeWifi = 71;

// Route protocols as the IPv4 table reports them.
inline constexpr std::uint32_t kProtoLocal = 2;    // created by the stack for an address
inline constexpr std::uint32_t kProtoNetMgmt = 3;  // route ADD, netsh, DHCP

struct ModelAddress {
    std::uint32_t address = 0;
    int prefixLength = 24;
    bool operator==(const ModelAddress&) const = default;
};

struct ModelAdapter {
    std::string name;  // friendly name
    std::uint32_t ifIndex = 0;  // 0: assigned by AddAdapter
    std::uint64_t luid = 0;     // 0: assigned by AddAdapter
    std::string guid;
    std::uint32_t ifType = kIfTypeEthernet;
    bool adminUp = true;  // false: disabled (hidden from the IPv4 list and ipconfig)
    bool operUp = true;   // false: media disconnected (its routes are not used)
    bool dhcpEnabled = true;
    std::uint32_t interfaceMetric = 25;
    bool automaticMetric = true;
    std::vector<ModelAddress> ipv4;
    // IPv4 DNS in force, in order. With dnsV4Static they were set by hand
    // (the interface's NameServer); otherwise they are what DHCP gave
    // (dhcpDnsV4) when DHCP is enabled, else none.
    std::vector<std::string> dnsV4;
    bool dnsV4Static = false;
    std::vector<std::string> dhcpDnsV4;  // what the DHCP lease offers
    std::vector<std::string> dnsV6;
    bool operator==(const ModelAdapter&) const = default;
};

struct ModelRoute {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t nextHop = 0;  // 0: on-link
    std::uint32_t ifIndex = 0;
    std::uint32_t routeMetric = 0;  // the route's own metric; the table adds the interface metric
    std::uint32_t protocol = kProtoNetMgmt;
    bool operator==(const ModelRoute&) const = default;
};

struct ModelIpv6Route {
    std::uint32_t ifIndex = 0;
    std::string prefix = "::/0";
    std::string nextHop;
    bool operator==(const ModelIpv6Route&) const = default;
};

// One registry value under HKEY_LOCAL_MACHINE.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;
struct ModelRegistryValue {
    std::string key;
    std::string name;
    std::uint32_t type = kRegDword;
    std::uint32_t dword = 0;  // REG_DWORD data
    std::string text;         // data of other types
    bool operator==(const ModelRegistryValue&) const = default;
};

struct FirewallRule {
    std::string name;
    // The remaining key=value settings in command order, keys in lower case.
    std::vector<std::pair<std::string, std::string>> settings;
    bool operator==(const FirewallRule&) const = default;
};

// A device of the network setup class. A device that is not present stays
// registered (and keeps its friendly name taken) until it is removed.
struct ModelDevice {
    std::string instanceId;  // e.g. SWD\Wintun\{GUID}, PCI\VEN_8086&DEV_15B8\3&1
    std::string hardwareId;
    std::string friendlyName;
    std::string description;
    bool present = true;
    std::string adapterGuid;  // the adapter it carries while present; empty: none in the model
    bool operator==(const ModelDevice&) const = default;
};

// A network profile: one registry subkey with "ProfileName", which the
// Network List Manager shows as the network's name.
struct ModelProfile {
    std::string key;
    std::string name;
    std::string adapterGuid;
    bool stringValue = true;  // false: ProfileName is not a REG_SZ
    bool operator==(const ModelProfile&) const = default;
};

// Everything the machine would keep: what a test compares before and after.
struct NetworkState {
    std::vector<ModelAdapter> adapters;
    std::vector<ModelRoute> routes;
    std::vector<ModelIpv6Route> ipv6Routes;
    std::vector<FirewallRule> firewallRules;
    std::vector<ModelDevice> devices;
    std::vector<ModelProfile> profiles;
    std::vector<ModelRegistryValue> registry;
};

// One line per fact, sorted, so two states compare regardless of order.
std::vector<std::string> DescribeState(const NetworkState& state);
bool operator==(const NetworkState& a, const NetworkState& b);
// Empty when equal; otherwise "- line" for what only `before` has and
// "+ line" for what only `after` has.
std::string DiffStates(const NetworkState& before, const NetworkState& after);

struct CommandRecord {
    std::string line;
    unsigned timeoutMs = 0;
    bool logFailure = false;
    bool ok = false;
    bool injected = false;  // failed by failure injection, without effect
};

class NetworkModel final : public qt::net::NetworkOs,
                           public qt::CommandRunner,
                           public qt::dns::DnsOs,
                           public qt::dns::PolicyRegistry {
public:
    NetworkModel() = default;

    // ---- building the machine ----
    // Adds an adapter; assigns index and LUID when zero and the automatic
    // routes of its addresses. Returns the interface index.
    std::uint32_t AddAdapter(ModelAdapter adapter);
    // A typical physical adapter with one address and a default gateway
    // (default route with route metric 0, DHCP).
    std::uint32_t AddPhysicalAdapter(const std::string& name, const std::string& address, int prefixLength,
                                     const std::string& gateway, std::uint32_t interfaceMetric = 25,
                                     std::uint32_t ifType = kIfTypeEthernet);
    // The Wintun adapter as it appears when opened: up, no address yet.
    std::uint32_t AddTunnelAdapter(const std::string& name = "Quarnet");
    // The adapter disappears with its routes. False when there is none.
    bool RemoveAdapter(const std::string& name);
    bool SetOperUp(const std::string& name, bool up);
    void AddRoute(const ModelRoute& route);
    // Gives an adapter one more IPv4 address (with its local routes), as a
    // program that configures its own adapter does.
    bool AssignIpv4(const std::string& name, std::uint32_t address, int prefixLength);
    void AddIpv6DefaultRoute(std::uint32_t ifIndex, const std::string& nextHop = "fe80::1");
    void AddFirewallRule(FirewallRule rule);
    // An adapter whose IPv4 DNS comes from DHCP (servers the lease offers).
    void SetDhcpDns(const std::string& name, std::vector<std::string> servers);
    // An adapter whose IPv4 DNS servers were set by hand.
    void SetStaticDns(const std::string& name, std::vector<std::string> servers);
    void SetRegistryValue(ModelRegistryValue value);
    // Name lookups: host -> dotted addresses in resolver order. Unknown hosts fail.
    void SetResolver(const std::string& host, std::vector<std::string> addresses);

    // ---- failure injection ----
    // The n-th command run from now (1 = the next) fails without effect.
    void FailNthCommand(int n);
    // Commands containing the text fail without effect; times < 0: always.
    void FailCommandsContaining(const std::string& text, int times = -1);
    void ClearCommandFailures();
    void SetRouteTableStatus(qt::net::RouteTableRead::Status status);
    void SetAdapterListReadable(bool readable);
    void SetBestRouteError(std::uint32_t error);  // 0: computed normally
    void SetIpv6TableReadable(bool readable);
    void SetIpconfigAvailable(bool available);
    void SetRouteDeletesFail(bool fail);    // the routing interface refuses deletions
    void SetAddressDeletesFail(bool fail);  // the unicast address deletion fails
    void SetDnsAdapterReadStatus(qt::dns::AdapterDnsRead::Status status);
    // false: the IPv4 interface entry calls are missing (as on some runtimes).
    void SetInterfaceEntryAvailable(bool available);
    void SetMetricWritesFail(bool fail);
    void SetRegistryWritesFail(bool fail);
    // Runs on every command before it is interpreted, outside the model's lock
    // (a test can react to a step, e.g. stop the service at that point).
    void SetCommandHook(std::function<void(const std::string&)> hook);

    // ---- network-class devices, Wintun adapters and profiles ----
    // (network_model_devices.cpp)
    void AddDevice(ModelDevice device);
    void AddProfile(ModelProfile profile);
    std::vector<ModelDevice> Devices() const;
    std::vector<ModelProfile> Profiles() const;
    // Device enumeration: nullopt (error set) when it cannot start.
    std::optional<std::vector<ModelDevice>> ListDevices(std::uint32_t& error) const;
    // DIF_REMOVE, global: the device and its adapter (if present) go. 0 on
    // success, else the installer's error; 2 when there is no such device.
    std::uint32_t RemoveDevice(const std::string& instanceId);
    void SetDeviceListError(std::uint32_t error);  // 0: enumeration works
    // Removal of devices whose id contains `text` fails with `error`.
    void FailDeviceRemoval(const std::string& text, std::uint32_t error);
    // Wintun: a created adapter is a present SWD\Wintun\{GUID} device (its
    // description the tunnel type) and an adapter in the list; the first
    // adapter of a GUID gets a profile named after it. Closing a created
    // adapter leaves its device registered but not present. Null and `error`
    // on failure.
    void* WintunCreate(const std::string& name, const std::string& tunnelType, const std::string& guid,
                       std::uint32_t& error);
    void* WintunOpen(const std::string& name, std::uint32_t& error);
    void WintunClose(void* handle);
    int WintunCreations() const;
    int OpenWintunHandles() const;
    bool SetProfileName(const std::string& key, const std::string& name);

    // ---- observation ----
    NetworkState Snapshot() const;
    std::vector<CommandRecord> Commands() const;
    std::vector<std::string> CommandLines() const;
    void ClearCommandLog();
    int DnsFlushCount() const;
    std::optional<ModelAdapter> Adapter(const std::string& name) const;
    std::vector<ModelRoute> Routes() const;
    std::string IpconfigOutput() const;
    // The route Windows would choose for a destination (longest prefix, then
    // lowest route metric + interface metric, over adapters that are up).
    std::optional<ModelRoute> BestRouteTo(const std::string& destination) const;

    // ---- qt::CommandRunner ----
    bool Run(const std::string& commandLine, unsigned timeoutMs, bool logFailure) override;

    // ---- qt::net::NetworkOs ----
    qt::net::RouteTableRead ReadIpv4Routes() override;
    bool DeleteIpv4Route(const qt::net::Ipv4Route& row) override;
    qt::net::BestRoute FindBestRoute(std::uint32_t destination) override;
    bool Ipv6DefaultRoutePresent() override;
    std::optional<std::vector<qt::net::AdapterInfo>> ReadAdapters(qt::net::AdapterScope scope) override;
    bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t ifIndex, std::uint32_t address) override;
    std::optional<std::string> RunIpconfig() override;
    std::vector<std::uint32_t> ResolveHostIpv4(const std::string& host) override;

    // ---- qt::dns::DnsOs ----
    qt::dns::AdapterDnsRead ReadDnsAdapters() override;
    std::optional<qt::dns::Ipv4Metric> ReadIpv4Metric(std::uint32_t ifIndex) override;
    bool WriteIpv4Metric(std::uint32_t ifIndex, qt::dns::Ipv4Metric metric) override;
    void FlushResolverCache() override;
    int ResolverCacheFlushCount() const;

    // ---- qt::dns::PolicyRegistry ----
    std::optional<std::uint32_t> ReadDword(const std::string& key, const std::string& value) override;
    bool WriteDword(const std::string& key, const std::string& value, std::uint32_t data) override;
    bool DeleteValue(const std::string& key, const std::string& value) override;
    std::optional<ModelRegistryValue> RegistryValue(const std::string& key, const std::string& name) const;

private:
    struct CommandFailure {
        std::string text;
        int times;
    };

    // All below run with mutex_ held.
    ModelAdapter* FindAdapterByName(const std::string& name);
    ModelAdapter* FindAdapterByIndex(std::uint32_t ifIndex);
    const ModelAdapter* FindAdapterByIndex(std::uint32_t ifIndex) const;
    std::uint32_t AddAdapterLocked(ModelAdapter adapter);
    void AddLocalRoutes(const ModelAdapter& adapter, const ModelAddress& address);
    void RemoveLocalRoutes(std::uint32_t ifIndex, const ModelAddress& address);
    std::uint32_t MetricOf(const ModelRoute& r) const;
    bool Usable(const ModelRoute& r) const;
    std::optional<ModelRoute> BestRouteLocked(std::uint32_t destination) const;
    std::string IpconfigLocked() const;
    bool Interpret(const std::vector<std::string>& words);
    bool RouteCommand(const std::vector<std::string>& words);
    bool NetshCommand(const std::vector<std::string>& words);
    bool NetshInterface(const std::vector<std::string>& words);
    bool NetshFirewall(const std::vector<std::string>& words);
    bool NetshDns(const std::vector<std::string>& words, bool ipv6);
    bool IpconfigCommand(const std::vector<std::string>& words);

    mutable std::mutex mutex_;
    NetworkState state_;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> resolver_;
    std::vector<CommandRecord> log_;
    std::uint32_t nextIndex_ = 2;
    std::uint64_t nextLuid_ = 0x0006000000000001ull;
    long commandCount_ = 0;
    std::vector<long> failAt_;
    std::vector<CommandFailure> failMatching_;
    qt::net::RouteTableRead::Status routeTableStatus_ = qt::net::RouteTableRead::Status::Ok;
    bool adapterListReadable_ = true;
    std::uint32_t bestRouteError_ = 0;
    bool ipv6Readable_ = true;
    bool ipconfigAvailable_ = true;
    bool routeDeletesFail_ = false;
    bool addressDeletesFail_ = false;
    int dnsFlushes_ = 0;
    int resolverFlushes_ = 0;
    qt::dns::AdapterDnsRead::Status dnsReadStatus_ = qt::dns::AdapterDnsRead::Status::Ok;
    bool interfaceEntryAvailable_ = true;
    bool metricWritesFail_ = false;
    bool registryWritesFail_ = false;
    std::function<void(const std::string&)> hook_;
    struct WintunHandle {
        std::string instanceId;
        bool created = false;
    };
    std::vector<std::pair<std::uintptr_t, WintunHandle>> wintunHandles_;
    std::uintptr_t nextWintunHandle_ = 0x1000;
    int wintunCreations_ = 0;
    int nextProfile_ = 1;
    std::uint32_t deviceListError_ = 0;
    std::vector<std::pair<std::string, std::uint32_t>> deviceRemovalFailures_;
};

// Splits a command line the way netsh and route see their arguments: blanks
// separate words, double quotes group and are removed.
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace qt::fakes

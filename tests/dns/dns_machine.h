#pragma once
// Shared by the DNS tests: a machine with every kind of adapter the DNS code
// must tell apart, and seams that die at a chosen step, which is how a test
// kills the service in the middle of a change: from that step on nothing
// reaches the machine, and the objects are then abandoned.
#include <atomic>
#include <memory>

#include "base/command_runner.h"
#include "dns/dns_leak_protection.h"
#include "fakes/dns_fakes.h"
#include "fakes/network_model.h"

namespace qt::dnstest {

inline constexpr char kUtf8Name[] = "B\xC3\xBCro LAN";  // "Büro LAN"

// Ethernet: DHCP address and DHCP DNS (two servers).
// Wi-Fi: DHCP address, DNS servers set by hand, manual metric.
// Büro LAN: static address and static DNS, an IPv6 DNS server of its own.
// Ethernet 3: media disconnected. Loopback and the tunnel adapter.
// Registry: DisableSmartNameResolution was 0, DisableParallelAandAAAA absent.
inline void BuildMachine(fakes::NetworkModel& m) {
    m.AddPhysicalAdapter("Ethernet", "192.168.1.10", 24, "192.168.1.1", 25);
    m.SetDhcpDns("Ethernet", {"192.168.1.1", "192.168.1.2"});

    fakes::ModelAdapter wifi;
    wifi.name = "Wi-Fi";
    wifi.ifType = fakes::kIfTypeWifi;
    wifi.interfaceMetric = 40;
    wifi.automaticMetric = false;
    wifi.ipv4 = {{0x0A010005, 24}};
    wifi.dhcpDnsV4 = {"10.1.0.1"};
    wifi.dnsV4 = {"1.1.1.1", "8.8.8.8"};
    wifi.dnsV4Static = true;
    m.AddAdapter(wifi);

    fakes::ModelAdapter office;
    office.name = kUtf8Name;
    office.dhcpEnabled = false;
    office.interfaceMetric = 15;
    office.ipv4 = {{0x0A000002, 24}};
    office.dnsV4 = {"10.0.0.53"};
    office.dnsV4Static = true;
    office.dnsV6 = {"fd00::53"};
    m.AddAdapter(office);

    fakes::ModelAdapter down;
    down.name = "Ethernet 3";
    down.operUp = false;
    down.dhcpDnsV4 = {"172.16.0.1"};
    down.dnsV4 = {"172.16.0.1"};
    m.AddAdapter(down);

    fakes::ModelAdapter loopback;
    loopback.name = "Loopback Pseudo-Interface 1";
    loopback.ifType = fakes::kIfTypeLoopback;
    loopback.interfaceMetric = 75;
    m.AddAdapter(loopback);

    m.AddTunnelAdapter("Quarnet");
    m.SetRegistryValue({"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "DisableSmartNameResolution",
                        fakes::kRegDword, 0, {}});
}

// The machine as the test compares it: the tunnel adapter is the tunnel's
// own business (it goes away with tun2socks).
inline fakes::NetworkState Physical(fakes::NetworkState s) {
    std::erase_if(s.adapters, [](const fakes::ModelAdapter& a) { return a.name == "Quarnet"; });
    return s;
}

// Counts every step that changes the machine or the disk; at step `killAt`
// the process dies: that step and every later one has no effect.
struct KillSwitch {
    std::atomic<int> steps{0};
    std::atomic<int> killAt{0};  // 0: never
    std::atomic<bool> dead{false};
    void Arm(int at) {
        steps = 0;
        killAt = at;
        dead = false;
    }
    bool Step() {
        if (dead.load()) return false;
        const int n = ++steps;
        if (killAt.load() != 0 && n >= killAt.load()) {
            dead = true;
            return false;
        }
        return true;
    }
    bool Alive() const { return !dead.load(); }
};

class DyingOs final : public dns::DnsOs {
public:
    DyingOs(dns::DnsOs& inner, KillSwitch& k) : inner_(inner), k_(k) {}
    dns::AdapterDnsRead ReadDnsAdapters() override { return k_.Alive() ? inner_.ReadDnsAdapters() : dns::AdapterDnsRead{}; }
    std::optional<dns::Ipv4Metric> ReadIpv4Metric(std::uint32_t i) override {
        return k_.Alive() ? inner_.ReadIpv4Metric(i) : std::nullopt;
    }
    bool WriteIpv4Metric(std::uint32_t i, dns::Ipv4Metric m) override { return k_.Step() && inner_.WriteIpv4Metric(i, m); }
    void FlushResolverCache() override {
        if (k_.Alive()) inner_.FlushResolverCache();
    }

private:
    dns::DnsOs& inner_;
    KillSwitch& k_;
};

class DyingCommands final : public CommandRunner {
public:
    DyingCommands(CommandRunner& inner, KillSwitch& k) : inner_(inner), k_(k) {}
    bool Run(const std::string& line, unsigned ms, bool log) override { return k_.Step() && inner_.Run(line, ms, log); }

private:
    CommandRunner& inner_;
    KillSwitch& k_;
};

class DyingRegistry final : public dns::PolicyRegistry {
public:
    DyingRegistry(dns::PolicyRegistry& inner, KillSwitch& k) : inner_(inner), k_(k) {}
    std::optional<std::uint32_t> ReadDword(const std::string& key, const std::string& v) override {
        return k_.Alive() ? inner_.ReadDword(key, v) : std::nullopt;
    }
    bool WriteDword(const std::string& key, const std::string& v, std::uint32_t d) override {
        return k_.Step() && inner_.WriteDword(key, v, d);
    }
    bool DeleteValue(const std::string& key, const std::string& v) override {
        return k_.Step() && inner_.DeleteValue(key, v);
    }

private:
    dns::PolicyRegistry& inner_;
    KillSwitch& k_;
};

class DyingStore final : public dns::BackupStore {
public:
    DyingStore(dns::BackupStore& inner, KillSwitch& k) : inner_(inner), k_(k) {}
    dns::FileRead Read(const std::string& n, std::string& c, std::size_t max) override {
        return k_.Alive() ? inner_.Read(n, c, max) : dns::FileRead::Unreadable;
    }
    bool Write(const std::string& n, const std::string& c) override { return k_.Step() && inner_.Write(n, c); }
    bool Remove(const std::string& n) override { return k_.Step() && inner_.Remove(n); }
    bool Exists(const std::string& n) override { return k_.Alive() && inner_.Exists(n); }

private:
    dns::BackupStore& inner_;
    KillSwitch& k_;
};

// One service process: its DNS protection over seams that die with it.
struct DyingProcess {
    DyingProcess(fakes::NetworkModel& model, dns::BackupStore& files, dns::DnsGuard& guard)
        : DyingProcess(model, model, model, files, guard) {}
    DyingProcess(dns::DnsOs& realOs, CommandRunner& realCommands, dns::PolicyRegistry& realRegistry,
                 dns::BackupStore& files, dns::DnsGuard& guard)
        : os(realOs, kill), commands(realCommands, kill), registry(realRegistry, kill), store(files, kill),
          dns(dns::DnsProtectionDeps{os, commands, registry, store, guard}) {}
    KillSwitch kill;
    DyingOs os;
    DyingCommands commands;
    DyingRegistry registry;
    DyingStore store;
    dns::DnsLeakProtection dns;
};

}  // namespace qt::dnstest

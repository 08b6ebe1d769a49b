#pragma once
// The Windows facilities DNS leak protection reads and changes, each behind a
// narrow seam: adapter DNS and interface metrics, the two name-resolution
// policy values, the backup files in the service's data folder, and the
// packet-filter guard. The service wires the Windows implementations
// (dns_system.h); tests wire the model of Windows networking.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qt::dns {

// One adapter of the all-families adapter list, as the DNS code needs it.
struct DnsAdapterInfo {
    std::string friendlyName;  // UTF-8, may be empty
    std::uint32_t ifIndex = 0;  // IPv4 interface index
    std::uint64_t luid = 0;
    std::uint32_t ifType = 0;
    bool operUp = false;
    bool dhcpEnabled = false;
    // The IPv4 DNS servers were set by hand (they survive "dhcp" only if put back).
    bool staticDnsV4 = false;
    std::vector<std::string> dnsV4;  // dotted, in the order the system uses them
};

struct AdapterDnsRead {
    enum class Status { Ok, SizeQueryFailed, ReadFailed };
    Status status = Status::ReadFailed;
    std::vector<DnsAdapterInfo> adapters;
};

struct Ipv4Metric {
    std::uint32_t metric = 0;
    bool automatic = true;
    bool operator==(const Ipv4Metric&) const = default;
};

class DnsOs {
public:
    virtual ~DnsOs() = default;
    virtual AdapterDnsRead ReadDnsAdapters() = 0;
    // The IPv4 interface entry's metric; nullopt when it cannot be read.
    virtual std::optional<Ipv4Metric> ReadIpv4Metric(std::uint32_t ifIndex) = 0;
    virtual bool WriteIpv4Metric(std::uint32_t ifIndex, Ipv4Metric metric) = 0;
    // The resolver's own cache flush (the ipconfig run is separate).
    virtual void FlushResolverCache() = 0;
};

// REG_DWORD values under HKEY_LOCAL_MACHINE.
class PolicyRegistry {
public:
    virtual ~PolicyRegistry() = default;
    // The value when it exists as a REG_DWORD; nullopt when absent or of another type.
    virtual std::optional<std::uint32_t> ReadDword(const std::string& key, const std::string& value) = 0;
    // Creates the key when missing.
    virtual bool WriteDword(const std::string& key, const std::string& value, std::uint32_t data) = 0;
    // True when the value is absent afterwards (absent before counts).
    virtual bool DeleteValue(const std::string& key, const std::string& value) = 0;
};

// Small files in the service's own data folder.
// NotAFile: a folder or a link stands where the file belongs (never followed).
enum class FileRead { Ok, Missing, Unreadable, TooLarge, NotAFile };

class BackupStore {
public:
    virtual ~BackupStore() = default;
    // At most maxBytes; a longer file gives TooLarge and no content.
    virtual FileRead Read(const std::string& name, std::string& content, std::size_t maxBytes) = 0;
    // Replaces the file as a whole: afterwards it holds either the old or the
    // new complete content, whatever happens in between.
    virtual bool Write(const std::string& name, const std::string& content) = 0;
    // True when the file is absent afterwards.
    virtual bool Remove(const std::string& name) = 0;
    virtual bool Exists(const std::string& name) = 0;
};

// The packet-filter guard that blocks DNS and IPv6 outside the tunnel.
class DnsGuard {
public:
    virtual ~DnsGuard() = default;
    virtual bool Install(std::uint64_t tunnelLuid, const std::string& xrayPath,
                         const std::vector<std::string>& tunnelDns) = 0;
    virtual void Remove() = 0;
    // Start-up: objects an earlier process left behind.
    virtual void PurgeStale() = 0;
};

}  // namespace qt::dns

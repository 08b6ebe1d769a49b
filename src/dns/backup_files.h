#pragma once
// The on-disk records that let a later process undo what a session changed:
// the adapters' previous DNS (dns_restore.v1) and the previous name-resolution
// policy values (smhnr_restore.v1 with its session marker). Text, one field a
// line, every line ended by a single line feed, numbers in unsigned decimal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qt::dns {

inline constexpr char kDnsBackupFile[] = "dns_restore.v1";
inline constexpr char kSmhnrBackupFile[] = "smhnr_restore.v1";
inline constexpr char kSmhnrMarkerFile[] = "smhnr_session_owned.flag";
// Far above any real machine's adapters; a larger file is not ours.
inline constexpr std::size_t kMaxBackupBytes = 1024 * 1024;
inline constexpr std::size_t kMaxServersPerRecord = 8;

// The saved state of one physical adapter.
struct AdapterDnsBackup {
    std::string name;  // friendly name, UTF-8; passes IsSafeNetshName
    std::uint32_t ifIndex = 0;
    // Its IPv4 DNS came from DHCP: the restore hands DNS back to DHCP instead
    // of writing the servers. (Stored in the field older files call "DHCP
    // enabled", which meant the same to their restore.)
    bool dnsFromDhcp = false;
    std::vector<std::string> servers;  // dotted IPv4, system order
    bool metricSaved = false;
    std::uint32_t metric = 0;
    bool automaticMetric = true;
    bool operator==(const AdapterDnsBackup&) const = default;
};

// 1 to 256 bytes, no control byte and none of " % & < > ^ ` |: safe between
// double quotes on a netsh command line.
bool IsSafeNetshName(std::string_view name);

std::string FormatDnsBackup(const std::vector<AdapterDnsBackup>& records);

struct DnsBackupParse {
    enum class Result { Ok, UnknownVersion, Damaged };
    Result result = Result::Ok;
    std::vector<AdapterDnsBackup> records;  // with Damaged: the records before the damage
    int rejectedNames = 0;
};
// Never throws; any input gives an answer.
DnsBackupParse ParseDnsBackup(std::string_view text);

struct SmhnrSaved {
    bool hadSmhnr = false;
    std::uint32_t smhnr = 0;
    bool hadParallel = false;
    std::uint32_t parallel = 0;
    bool operator==(const SmhnrSaved&) const = default;
};
std::string FormatSmhnrBackup(const SmhnrSaved& saved);
// False for anything but exactly the five lines with readable numbers.
bool ParseSmhnrBackup(std::string_view text, SmhnrSaved& out);

}  // namespace qt::dns

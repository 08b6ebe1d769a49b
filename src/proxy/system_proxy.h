#pragma once
// The Windows per-connection proxy of the default connection, as proxy mode
// sets and clears it. The option list is built here, portably, so its exact
// content can be tested; the Windows implementation only hands it to WinINet.
#include <cstdint>
#include <string>
#include <vector>

namespace qt::proxy {

inline constexpr int kDefaultSocksPort = 10807;

// Local and private addresses that never go through the proxy.
inline constexpr char kProxyBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

// WinINet's per-connection option identifiers and proxy type flags (wininet.h).
enum class PerConnOption : std::uint32_t { kFlags = 1, kProxyServer = 2, kProxyBypass = 3 };
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;

struct PerConnValue {
    PerConnOption option;
    std::uint32_t flags = 0;  // kFlags only
    std::string text;         // UTF-8; kProxyServer and kProxyBypass only
    bool operator==(const PerConnValue&) const = default;
};

// "socks=" + host + ":" + port.
std::string ProxyServerText(const std::string& host, int port);
// Flags direct+proxy, the server text, the bypass list.
std::vector<PerConnValue> SetProxyOptions(const std::string& host, int port);
// Flags direct only; the stored server and bypass texts stay as they are.
std::vector<PerConnValue> ClearProxyOptions();

// Applies option lists to the system. True when the setting was accepted.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    virtual bool Apply(const std::vector<PerConnValue>& options) = 0;
};

// The same settings of one named user account. A service's own calls above
// reach only the account the service runs as; the user who asked for proxy
// mode gets them through this.
class UserProxySettings {
public:
    virtual ~UserProxySettings() = default;
    // sid: the account's SID string ("S-1-5-21-..."). True when applied.
    virtual bool Apply(const std::string& sid, const std::vector<PerConnValue>& options) = 0;
};

// "S-" and then digits separated by single dashes: the only text that may be
// joined into a registry path below HKEY_USERS.
bool IsSidText(const std::string& sid);

bool SetSystemProxy(SystemProxy& system, const std::string& host, int port);
bool ClearSystemProxy(SystemProxy& system);

}  // namespace qt::proxy

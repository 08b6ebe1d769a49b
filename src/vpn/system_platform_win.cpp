/*
 * Supplies the Windows implementations behind the VPN service's XrayHost, ConfigFileStore and
 * Prober interfaces, each made by a factory at the end. The host and the store forward to process
 * and config functions, apart from skipping deletion of an empty path. The prober checks a
 * loopback TCP port with a plain connect, and times an HTTP GET through WinHTTP, either direct or
 * through a loopback HTTP proxy bridged to the SOCKS inbound. A small owner type closes each
 * WinHTTP handle, in reverse order of opening.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>

#include "base/utf_win.h"
#include "process/component_search.h"
#include "process/stale_sweep.h"
#include "process/xray_runs.h"
#include "vpn/config_file.h"
#include "vpn/probe_url.h"
#include "vpn/socks_bridge.h"
#include "vpn/system_platform.h"

namespace qt::vpn {
namespace {

class SystemXrayHost final : public XrayHost {
public:
    std::optional<std::filesystem::path> LocateXray() override { return process::LocateXray(); }
    std::optional<std::filesystem::path> LocateTun2Socks() override { return process::LocateTun2Socks(); }
    std::string CheckComponents(const std::filesystem::path& xray, const std::filesystem::path& tun2socks,
                                bool splitMode) override {
        return process::CheckVpnComponents(xray, tun2socks, splitMode);
    }
    bool ValidateConfig(const std::filesystem::path& xray, const std::filesystem::path& config) override {
        return process::ValidateXrayConfig(xray, config);
    }
    void KillStaleProcesses() override { process::KillStaleProcesses(); }
    // Runs the same capture run that XrayStatsSource uses.
    bool QueryStats(const std::filesystem::path& xray, const std::string& arguments, std::string& output) override {
        return process::RunXrayCapture(xray, arguments, output);
    }
};

class SystemConfigFileStore final : public ConfigFileStore {
public:
    bool Write(const std::string& text, std::filesystem::path& outPath) override { return WriteVpnConfig(text, outPath); }
    void Delete(const std::filesystem::path& path) override {
        // An empty path means no config file was written, so nothing is deleted.
        if (!path.empty()) DeleteVpnConfig(path);
    }
};

// Copying is deleted so that each handle is closed exactly once, by the owner's destructor.
struct WinHttpHandle {
    HINTERNET h = nullptr;
    explicit WinHttpHandle(HINTERNET v) : h(v) {}
    ~WinHttpHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
    WinHttpHandle(const WinHttpHandle&) = delete;
    WinHttpHandle& operator=(const WinHttpHandle&) = delete;
};

class SystemProber final : public Prober {
public:
    bool LoopbackAccepts(std::uint16_t port) override {
        WSADATA wsa{};
        // Each probe pairs its own WSAStartup with a WSACleanup, so it needs no Winsock setup
        // beforehand.
        if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
        bool ok = false;
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s != INVALID_SOCKET) {
            DWORD timeout = 200;
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::closesocket(s);
        }
        ::WSACleanup();
        return ok;
    }
    int ViaSocks(std::uint16_t port, const std::string& url) override {
        // Port 0 means there is no SOCKS inbound, so -1 is returned without starting a bridge.
        if (port == 0) return -1;
        // WinHTTP cannot use a SOCKS proxy itself; the bridge hands it an HTTP
        // proxy on loopback that goes through the SOCKS inbound.
        auto bridge = StartSocksBridge(port);
        if (!bridge) return -1;
        // The bridge object stays in scope for the whole probe, so its proxy port is served until
        // Probe returns.
        return Probe(url, L"127.0.0.1:" + std::to_wstring(bridge->ProxyPort()));
    }
    int Direct(const std::string& url) override { return Probe(url, L""); }

private:
    // Returns -1 on any failure, otherwise the milliseconds spent connecting, sending and
    // receiving the response headers, with any HTTP status accepted. A reply after 0.4 ms gives ms
    // 0, which is raised to 1, so success is never 0.
    static int Probe(const std::string& url, const std::wstring& proxy) {
        WinHttpHandle session(::WinHttpOpen(L"Quarnet/1.0",
                                            proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                          : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                            proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session.h) return -1;
        auto target = SplitProbeUrl(url);
        if (!target) return -1;
        const auto started = std::chrono::steady_clock::now();
        WinHttpHandle connection(::WinHttpConnect(session.h, Utf8ToWide(target->host).c_str(), target->port, 0));
        if (!connection.h) return -1;
        WinHttpHandle request(::WinHttpOpenRequest(connection.h, L"GET", Utf8ToWide(target->path).c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   target->secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request.h) return -1;
        ::WinHttpSetTimeouts(request.h, 5000, 5000, 5000, 5000);
        const bool sent = ::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                               0, 0) != FALSE;
        const bool received = sent && ::WinHttpReceiveResponse(request.h, nullptr) != FALSE;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (!received) return -1;
        return static_cast<int>(std::max<long long>(1, ms));
    }
};

}  // namespace

std::unique_ptr<XrayHost> MakeSystemXrayHost() { return std::make_unique<SystemXrayHost>(); }
std::unique_ptr<ConfigFileStore> MakeSystemConfigFileStore() { return std::make_unique<SystemConfigFileStore>(); }
std::unique_ptr<Prober> MakeSystemProber() { return std::make_unique<SystemProber>(); }

}  // namespace qt::vpn

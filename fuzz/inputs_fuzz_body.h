#pragma once
// One fuzz input through the service's other readers of outside text: the
// control pipe's commands, the DNS and policy backup files a crashed session
// leaves, Xray's statistics answers, the API address, the local proxy
// requests, filter GUIDs and the caller's image path. The first byte picks the
// reader, the rest is its input. Each reader must answer (never crash) and keep
// the promise its header makes about what it hands on. Shared by the libFuzzer
// target and the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "dns/backup_files.h"
#include "fakes/fake_mode_services.h"
#include "ipc/command_handler.h"
#include "ipc/install_directory.h"
#include "log/log_capture.h"
#include "proxy/proxy_stats.h"
#include "service/tunnel_controller.h"
#include "vpn/proxy_request.h"
#include "vpn/stats_poller.h"
#include "wfp/filter_guid.h"

namespace qt::fuzz {

inline void Require(bool promise) {
    if (!promise) std::abort();
}

inline void DnsBackupReader(std::string_view text) {
    const auto parsed = dns::ParseDnsBackup(text);
    for (const auto& r : parsed.records) {
        // Names and servers end up on netsh command lines.
        Require(dns::IsSafeNetshName(r.name));
        Require(r.servers.size() <= dns::kMaxServersPerRecord);
        for (const auto& s : r.servers) Require(IsDottedIpv4(s));
    }
    if (parsed.result == dns::DnsBackupParse::Result::Ok) {
        const auto again = dns::ParseDnsBackup(dns::FormatDnsBackup(parsed.records));
        Require(again.result == dns::DnsBackupParse::Result::Ok && again.records == parsed.records);
    }
}

inline void SmhnrBackupReader(std::string_view text) {
    dns::SmhnrSaved saved, again;
    if (!dns::ParseSmhnrBackup(text, saved)) return;
    Require(dns::ParseSmhnrBackup(dns::FormatSmhnrBackup(saved), again) && again == saved);
}

inline void ApiEndpointReader(std::string_view text) {
    const auto endpoint = proxy::ParseApiEndpoint(text);
    Require(endpoint.port > 0 && endpoint.port <= 65535);
}

inline void ProxyRequestReader(std::string_view text) {
    const auto request = vpn::ParseProxyRequest(text);
    if (!request) return;
    Require(!request->host.empty());
    for (char c : request->host)
        Require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_');
}

inline void GuidReader(std::string_view text) {
    const auto guid = wfp::ParseGuid(text);
    if (!guid) return;
    Require(wfp::ParseGuid(wfp::FormatGuid(*guid)) == guid);
}

// Two UTF-16 strings (the install folder and a caller's image path), split at
// the first 0x0000 unit.
inline void CallerPathReader(std::string_view bytes) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8));
    const auto split = units.find(u'\0');
    const std::u16string dir = units.substr(0, split);
    const std::u16string image = split == std::u16string::npos ? std::u16string() : units.substr(split + 1);
    ipc::DirectoryPart(image);  // on every path, not only the admitted ones below
    // A caller is in the folder only if its folder part names that folder.
    if (ipc::IsDirectlyInDirectory(dir, image)) Require(!dir.empty() && ipc::DirectoryPart(image).has_value());
}

// A command word (4 bytes, little-endian) and its payload, handled by a
// controller whose mode services only record what they are asked.
inline void CommandReader(std::string_view bytes) {
    std::uint32_t command = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
        command |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    const std::string payload(bytes.size() > 4 ? bytes.substr(4) : std::string_view());
    ServiceCallLog calls;
    ModeServiceFactory factory;
    factory.makeVpn = [&calls]() -> std::unique_ptr<IVpnService> { return std::make_unique<FakeVpnService>(calls); };
    factory.makeProxy = [&calls]() -> std::unique_ptr<IProxyService> {
        return std::make_unique<FakeProxyService>(calls);
    };
    TunnelController controller(factory);
    std::string reply;
    Require(HandleCommand(controller, command % 8, payload, reply));
    Require(reply.rfind("OK", 0) == 0 || reply.rfind("ERR:", 0) == 0);
    controller.StopAndReleaseServices();
}

inline int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 9) {
        case 0: DnsBackupReader(input); break;
        case 1: SmhnrBackupReader(input); break;
        case 2: vpn::ParseStatsAnswer(input); break;
        case 3: proxy::SumProxyTraffic(proxy::ParseProxyStatsOutput(input)); break;
        case 4: ApiEndpointReader(input); break;
        case 5: ProxyRequestReader(input); break;
        case 6: GuidReader(input); break;
        case 7: CallerPathReader(input); break;
        case 8: CommandReader(input); break;
    }
    // The test log keeps every line in memory; a long run must not grow with it.
    qt::log::ClearCapturedLog();
    return 0;
}

}  // namespace qt::fuzz

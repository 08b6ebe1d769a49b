#pragma once
// One start request's configuration, rewritten exactly as the service would
// write it to Xray's configuration file. Used by `quarnetctl render` and by
// tests; the services call the same functions in the same order.
#include <string>
#include <string_view>

#include "xrayconfig/folder_listing.h"
#include "xrayconfig/loopback_ports.h"

namespace qt::xrayconfig {

// The outside facilities a rewrite consults; the defaults are the machine's own.
struct RenderEnvironment {
    LoopbackPorts* ports = nullptr;           // null: SystemLoopbackPorts()
    const ExecutableLister* lister = nullptr;  // null: SystemExecutableLister()
};

// Contract:
// - configText is the start payload's configuration (after the mode and
//   separator bytes), in any size up to the payload limit.
// - VPN mode (proxyMode false): the text is checked as the tunnel controller
//   checks it; then the client metadata is extracted and removed,
//   InjectServiceSections (stats, policy, api, dns, routing, TUN inbound in
//   split mode, api inbound), RemapBusyPorts, and the write-time sanitizing
//   (allowInsecure removed, log file paths neutralized) run in that order.
//   The component check of a real start is not run.
// - Proxy mode: the same check, then the proxy service's balance check, the
//   write-time sanitizing, a text-mode read of that file content, and the
//   proxy edits (busy listening ports, stats, policy, api); when the edits
//   change nothing the written content itself is the result.
// - Returns true and sets `out` to the file content, or returns false and sets
//   `error` to the error text the start request would be refused with.
// - Side effects: only what the rewrite itself does: loopback ports are probed
//   by binding and releasing sockets, lines go to the tunnel log and to
//   standard error, and in split mode a packaged application's folder is listed.
// - Never throws.
bool RenderStartConfig(std::string_view configText, bool proxyMode, std::string& out, std::string& error);
bool RenderStartConfig(std::string_view configText, bool proxyMode, std::string& out, std::string& error,
                       const RenderEnvironment& env);

// The tunnel controller's first check of a start configuration: not empty, not
// only white space, and its first other character is '{' or '['.
bool LooksLikeJsonConfig(std::string_view configText);

inline constexpr std::string_view kInvalidConfigError =
    "Invalid VPN configuration. The server config could not be parsed.";
inline constexpr std::string_view kProxyStartError =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to quar_net.exe.";

}  // namespace qt::xrayconfig

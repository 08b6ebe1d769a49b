#pragma once
// The members the UI adds for the service only: the applications that bypass
// the tunnel, and the provider metadata. They are read out of the start
// configuration and removed from it, so Xray never sees them.
#include <string>
#include <string_view>
#include <vector>

namespace qt::xrayconfig {

struct ClientMetadata {
    std::string panelHost;                  // empty, or one valid host token
    std::vector<std::string> bypassSubnets;  // raw entries, unvalidated
    std::vector<std::string> blockedApps;    // accepted entries as written (full path or file name)
    std::vector<std::string> directDomains;  // accepted host tokens
    std::vector<int> shareProxyPorts;        // 1..65535
};

// Reads "__quarnet_blocked_apps" and "quarnetMeta" and removes both members
// from configText. Entries are the raw text between quotes (escapes are not
// decoded). Never fails, never logs, never throws.
ClientMetadata ExtractClientMetadata(std::string& configText);

// Host token: 1..253 bytes of ASCII letters, digits and * - . : _
bool IsValidHostToken(std::string_view s);
// Executable file name: 1..253 bytes of ASCII letters, digits, blank and - . _
bool IsValidExecutableName(std::string_view s);
// The part after the last '\' or '/', or the whole text.
std::string_view FileNameOf(std::string_view path);

// Position of the opening quote of the first key `"name"` that is really a
// member key (outside any string and followed by ':'), or npos.
std::size_t FindMemberKey(std::string_view text, std::string_view name);

}  // namespace qt::xrayconfig

#pragma once
// The service's own routing rules, placed in front of the configuration's
// rules: API queries to the API, the server, the panel and direct domains
// direct, blocked applications direct (split mode), the tunnel DNS servers
// direct, and everything else to the proxy outbound.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "xrayconfig/folder_listing.h"

namespace qt::xrayconfig {

// Inserts the rules. Returns false, leaving the text unchanged, when there is
// nothing to route or no place to put them. Does not log.
bool InjectRoutingRules(std::string& configText, std::string_view serverHost, const std::vector<std::string>& direct,
                        const std::vector<std::string>& blockedApps, const std::vector<std::string>& dnsServers,
                        const ExecutableLister& lister = SystemExecutableLister());

// One "direct" rule per non-empty value ("ip" for an IPv4 literal, "domain" otherwise).
std::string DirectRules(const std::vector<std::string>& values);

// One "process" rule per process name derived from the blocked applications.
std::string ProcessBypassRules(const std::vector<std::string>& blockedApps,
                               const ExecutableLister& lister = SystemExecutableLister());

// Adds up to 12 executables of a packaged (WindowsApps) application's folder.
void AddPackagedAppExecutables(const std::string& entry, std::vector<std::string>& processes,
                               std::set<std::string>& taken, const ExecutableLister& lister);

// Text before the last '\' or '/', or "" when there is none.
std::string ParentFolderOf(std::string_view path);

}  // namespace qt::xrayconfig

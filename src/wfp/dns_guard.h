#pragma once
// The DNS and IPv6 leak guard: while the tunnel is up, DNS (port 53) leaves
// only through the tunnel adapter, Xray alone reaches the tunnel DNS servers
// directly, and no outbound IPv6 leaves outside the tunnel. The filters live
// in a dynamic engine session, so they vanish with the session or the process.
//
// Install and Remove hold the guard's own lock for their whole run, so a stop
// removing the guard from another thread waits for an install in progress and
// then removes what it committed; both are idempotent. The lock is innermost:
// callers may hold the DNS state lock around either call, never the reverse.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wfp/filter_engine.h"
#include "wfp/guard_rules.h"

namespace qt::wfp {

class DnsGuard {
public:
    // The engine must outlive the guard.
    explicit DnsGuard(FilterEngine& engine);
    ~DnsGuard();  // removes the guard
    DnsGuard(const DnsGuard&) = delete;
    DnsGuard& operator=(const DnsGuard&) = delete;

    // tunnelLuid: the interface LUID of the adapter that carries the tunnel
    // DNS. xrayPath: full path of xray.exe. True when the filters are committed.
    bool Install(std::uint64_t tunnelLuid, const std::string& xrayPath, const std::vector<std::string>& tunnelDnsServers);
    // Removes filters, sublayer and provider and closes the session. Safe at
    // any time; logs only when there was something to remove.
    void Remove();

    bool Installed() const;
    int FilterCount() const;

private:
    bool OpenSessionLocked();
    void RemoveLocked();
    // Adds one filter and records its id; false (with the code) on failure.
    bool AddFilterLocked(const FilterDefinition& filter, std::uint32_t& code);

    FilterEngine& engine_;
    mutable std::mutex mutex_;
    std::unique_ptr<FilterSession> session_;
    bool installed_ = false;
    std::array<std::uint64_t, 24> filterIds_{};
    int filterCount_ = 0;
};

static_assert(kMaxGuardFilters <= 24, "the id table must hold every filter of one install");

// The guard of this process over the machine's filtering engine, created on
// first use and never destroyed: objects that live until process exit may
// still call Remove from their destructors, and the dynamic session ends with
// the process anyway.
DnsGuard& ProcessDnsGuard();

}  // namespace qt::wfp

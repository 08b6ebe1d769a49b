/*
 * Installs and removes the DNS and IPv6 leak filters of one engine session. Install replaces any
 * earlier guard, opens or reuses a dynamic session, and adds the provider, the sublayer and all
 * filters inside one transaction, committing only when every filter was added. The id of each
 * filter added is kept in filterIds_, so RemoveLocked can delete the filters one by one before the
 * sublayer and provider. Every public entry takes mutex_, and the Locked helpers assume it is
 * held.
 */
#include "wfp/dns_guard.h"

#include "log/tunnel_log.h"
#include "wfp/wfp_constants.h"

namespace qt::wfp {

DnsGuard::DnsGuard(FilterEngine& engine) : engine_(engine) {}

DnsGuard::~DnsGuard() {
    Remove();
}

// Read under the lock, so a caller on another thread never sees a half-finished install.
bool DnsGuard::Installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

int DnsGuard::FilterCount() const {
    std::lock_guard lock(mutex_);
    return filterCount_;
}

// Reuses an open session, so a commit that failed leaves its session to be closed by the next
// remove.
bool DnsGuard::OpenSessionLocked() {
    if (session_) return true;
    std::unique_ptr<FilterSession> session;
    // A dynamic session is used so everything added through it disappears when the session closes
    // or the process ends.
    std::uint32_t rc = engine_.Open(SessionKind::Dynamic, session);
    // A zero code with no session object still counts as a failure.
    if (rc != 0 || !session) {
        TunnelLog("dns-guard: FwpmEngineOpen failed " + std::to_string(rc));
        return false;
    }
    session_ = std::move(session);
    return true;
}

bool DnsGuard::AddFilterLocked(const FilterDefinition& filter, std::uint32_t& code) {
    std::uint64_t id = 0;
    code = session_->AddFilter(filter, id);
    if (code != 0) return false;
    // The id goes into the slot at filterCount_, which then advances; the count stays at most 24
    // only because one install adds no more than the id table holds.
    filterIds_[static_cast<std::size_t>(filterCount_++)] = id;
    return true;
}

bool DnsGuard::Install(std::uint64_t tunnelLuid, const std::string& xrayPath,
                       const std::vector<std::string>& tunnelDnsServers) {
    std::lock_guard lock(mutex_);
    // Any earlier guard is removed first, so a second Install replaces the filters rather than
    // adding a second set.
    RemoveLocked();
    if (tunnelLuid == 0) {
        TunnelLog("dns-guard: missing Quarnet LUID");
        return false;
    }
    if (!OpenSessionLocked()) return false;

    std::uint32_t rc = session_->BeginTransaction();
    if (rc != 0) {
        TunnelLog("dns-guard: TransactionBegin failed " + std::to_string(rc));
        return false;
    }
    // Aborting discards everything added since BeginTransaction, including the provider and
    // sublayer.
    auto abort = [this] { session_->AbortTransaction(); };

    // The result is ignored because the provider can already exist; a real failure shows up at the
    // sublayer or filter adds.
    session_->AddProvider(DnsGuardProvider());  // may already exist
    rc = session_->AddSubLayer(DnsGuardSubLayer());
    // An existing sublayer is accepted for the same reason.
    if (rc != 0 && rc != kFwpEAlreadyExists) {
        TunnelLog("dns-guard: SubLayerAdd failed " + std::to_string(rc));
        abort();
        return false;
    }

    std::vector<std::uint8_t> appId;
    bool haveAppId = false;
    if (!xrayPath.empty()) {
        rc = engine_.AppIdFromFileName(xrayPath, appId);
        if (rc != 0) {
            TunnelLog("dns-guard: FwpmGetAppIdFromFileName failed " + std::to_string(rc));
        } else {
            haveAppId = true;
        }
    }
    // Without an application id the permit filters would let any program reach the DNS hosts, so
    // the install stops here.
    if (!haveAppId) {
        TunnelLog("dns-guard: missing xray AppID \xE2\x80\x94 refusing permit-any DNS hosts");
        abort();
        return false;
    }

    // The count restarts before the first add; ids from an earlier install were already zeroed by
    // RemoveLocked.
    filterCount_ = 0;
    std::vector<std::uint32_t> hosts = CollectPermitHosts(tunnelDnsServers);
    if (hosts.empty()) {
        TunnelLog("dns-guard: no valid DNS permit hosts");
        abort();
        return false;
    }

    bool ok = true;
    // Each DNS host gets a UDP and a TCP permit for xray; with two hosts that is 4 permits, then 4
    // DNS blocks (IPv4 and IPv6, UDP and TCP) and 1 IPv6 block, 9 filters in all.
    for (std::uint32_t host : hosts) {
        for (bool tcp : {false, true}) {
            if (!AddFilterLocked(XrayDnsPermitFilter(appId, host, tcp), rc)) {
                TunnelLog("dns-guard: permit filter failed " + std::to_string(rc));
                ok = false;
                break;
            }
        }
        if (!ok) break;
    }
    if (ok) {
        for (bool v6 : {false, true}) {
            for (bool tcp : {false, true}) {
                if (!AddFilterLocked(DnsBlockFilter(tunnelLuid, v6, tcp), rc)) {
                    TunnelLog("dns-guard: FwpmFilterAdd failed " + std::to_string(rc) + (v6 ? " v6" : " v4") +
                              (tcp ? " tcp" : " udp"));
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
        }
    }
    if (ok && !AddFilterLocked(Ipv6BlockFilter(tunnelLuid), rc)) {
        TunnelLog("dns-guard: IPv6 outbound block failed " + std::to_string(rc));
        ok = false;
    }
    // The aborted transaction took the filters with it, so their recorded ids are dropped rather
    // than deleted later.
    if (!ok) {
        abort();
        filterIds_.fill(0);
        filterCount_ = 0;
        TunnelLog("dns-guard: install aborted");
        return false;
    }

    rc = session_->CommitTransaction();
    if (rc != 0) {
        TunnelLog("dns-guard: commit failed " + std::to_string(rc));
        filterIds_.fill(0);
        filterCount_ = 0;
        // Commit failure also clears the ids; the open session is closed, and its objects with it,
        // by the next RemoveLocked.
        return false;  // the session stays open until the next remove
    }
    installed_ = true;
    TunnelLog("dns-guard: blocking DNS + IPv6 outbound on non-Quarnet interfaces (" + std::to_string(filterCount_) +
              " filters)");
    return true;
}

void DnsGuard::Remove() {
    std::lock_guard lock(mutex_);
    RemoveLocked();
}

void DnsGuard::RemoveLocked() {
    // Nothing is open and nothing is installed, so only the count is reset and nothing is logged.
    if (!session_ && !installed_) {
        filterCount_ = 0;
        return;
    }
    // When installed_ is set without a session, a new one is opened to issue the deletes; if that
    // fails, the state is only cleared.
    if (!OpenSessionLocked()) {
        installed_ = false;
        filterCount_ = 0;
        return;
    }
    // Each recorded id is deleted and zeroed; the return codes are ignored.
    for (std::uint64_t& id : filterIds_) {
        if (id != 0) session_->DeleteFilter(id);
        id = 0;
    }
    filterCount_ = 0;
    // The sublayer and provider go after the filters, in reverse order of their creation.
    session_->DeleteSubLayer(kDnsGuardSubLayerKey);
    session_->DeleteProvider(kDnsGuardProviderKey);
    installed_ = false;
    // Releasing the session closes the dynamic engine session.
    session_.reset();
    TunnelLog("dns-guard: removed");
}

DnsGuard& ProcessDnsGuard() {
    // The engine and the guard are released from their owners and never freed, so the guard
    // outlives every static destructor that may call Remove; the function-local static is
    // initialised once even when several threads arrive first.
    static DnsGuard* const guard = [] {
        FilterEngine* engine = CreateSystemFilterEngine().release();
        return new DnsGuard(*engine);
    }();
    return *guard;
}

}  // namespace qt::wfp

/*
 * Implements the connect, disconnect and start-up paths of DNS leak protection. Apply holds
 * dnsStateMutex_ and first restores anything an earlier session still owes, through ResetLocked.
 * It then handles each up, non-loopback physical adapter: its old DNS and metric go to the backup
 * file before the adapter is stubbed. After that it sets the tunnel adapter's DNS, tightens the
 * name-resolution policy and installs the guard. StartRestore undoes the guard and policy at once
 * and hands the session's records to a detached worker. Records move between saved_ and queued_
 * under listMutex_. The worker, the next Apply or start-up recovery, whichever calls TakeQueued
 * first, restores them. Records whose restore fails are written back for the next attempt.
 */
#include "dns/dns_leak_protection.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/scope_exit.h"
#include "base/text.h"
#include "log/tunnel_log.h"
#include "net/tunnel_adapter.h"

namespace qt::dns {

namespace {

// The IANA interface type of the software loopback adapter, which Apply skips.
constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
// The metric written to each stubbed adapter whose metric could be saved. It is written with
// automatic metric off, so the system does not recompute it.
constexpr std::uint32_t kNeutralMetric = 5000;

// Every name that reaches here has passed IsSafeNetshName, which excludes double quotes, so the
// quoting cannot be broken.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Returns an empty string when the path cannot be converted; the guard then receives an empty
// path.
std::string PathUtf8(const std::filesystem::path& p) {
    try {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    } catch (...) {
        return {};
    }
}

}  // namespace

DnsLeakProtection::DnsLeakProtection(DnsProtectionDeps deps) : deps_(deps), smhnr_(deps.registry, deps.store) {}

DnsLeakProtection::~DnsLeakProtection() {
    // A detached restore uses this object until it ends; each of its commands
    // has a time-out, so this wait is bounded.
    while (pending_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Returns a copy, so later Publish calls do not change what the caller holds.
std::vector<AdapterDnsBackup> DnsLeakProtection::Saved() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return saved_;
}

void DnsLeakProtection::Publish(const std::vector<AdapterDnsBackup>& saved) {
    std::lock_guard<std::mutex> lock(listMutex_);
    saved_ = saved;
}

// Both lists are emptied in one locked step. Each record, whether handed over by StartRestore or
// still held by the session, therefore goes to exactly one caller. Queued records come first.
std::vector<AdapterDnsBackup> DnsLeakProtection::TakeQueued() {
    std::lock_guard<std::mutex> lock(listMutex_);
    std::vector<AdapterDnsBackup> out;
    out.swap(queued_);
    // Records of a session that ended without handing them over come too.
    out.insert(out.end(), saved_.begin(), saved_.end());
    saved_.clear();
    return out;
}

// ---------------------------------------------------------------- apply

bool DnsLeakProtection::Apply(const vpn::DnsApplyRequest& request) {
    // Any exception ends the apply as a failure. Records already persisted stay on disk for a
    // later restore.
    try {
        return ApplyLocked(request);
    } catch (...) {
        TunnelLog("dns-leak: apply stopped by an unexpected error");
        return false;
    }
}

bool DnsLeakProtection::ApplyLocked(const vpn::DnsApplyRequest& request) {
    std::lock_guard<std::mutex> lock(dnsStateMutex_);
    // A null flag means no stop can be requested. The check repeats between steps so that a stop
    // ends the apply early.
    auto running = [&] { return request.running == nullptr || request.running->load(); };
    if (!running()) return false;
    const std::string& tunnelName = request.tunnelAdapterName;
    // The tunnel name goes between quotes in netsh commands, so it must pass the same check as
    // every physical adapter name.
    if (!IsSafeNetshName(tunnelName)) {
        TunnelLog("dns-leak: refusing unsafe Quarnet adapter name for netsh");
        return false;
    }
    std::vector<std::string> tunnelDns;
    for (const std::string& s : request.tunnelDnsServers) {
        if (IsDottedIpv4(s)) tunnelDns.push_back(s);
        else TunnelLog("dns-leak: skip tunnel DNS server that is not a dotted IPv4 address");
    }
    // With no dotted IPv4 server left, the apply fails before any adapter changes.
    if (tunnelDns.empty()) {
        TunnelLog("dns-leak: no usable tunnel DNS server");
        return false;
    }

    std::vector<AdapterDnsBackup> saved;
    // Restores what earlier sessions still owe. saved then holds the records that could not be
    // restored, and these win over what those adapters show now. A false result (an unreadable
    // backup) stops here, so nothing changes without its way back on disk.
    if (!ResetLocked(saved)) return false;
    if (!running()) return false;

    std::uint64_t tunnelLuid = 0;
    const AdapterDnsRead read = deps_.os.ReadDnsAdapters();
    // The failure is only logged; whatever adapters the read returned are still processed.
    if (read.status == AdapterDnsRead::Status::SizeQueryFailed) TunnelLog("dns-leak: GetAdaptersAddresses size failed");
    for (const DnsAdapterInfo& a : read.adapters) {
        if (!running()) {
            // On a stop, the records saved so far are written out so that adapters already stubbed
            // can still be restored.
            if (!saved.empty()) PersistLocked(saved);
            TunnelLog("dns-leak: aborted mid-apply (stop requested)");
            return false;
        }
        // Unnamed, loopback and down adapters are neither saved nor changed.
        if (a.friendlyName.empty() || a.ifType == kIfTypeSoftwareLoopback || !a.operUp) continue;
        if (net::IsTunnelAdapterName(a.friendlyName)) {
            // The tunnel adapter is not stubbed. Its LUID is kept for the guard, and a value still
            // zero after the loop means the adapter was not seen.
            tunnelLuid = a.luid;
            continue;
        }
        const std::string& name = a.friendlyName;
        if (!IsSafeNetshName(name)) {
            TunnelLog("dns-leak: skip unsafe adapter name");
            continue;
        }

        // An adapter still owed a restore keeps its older record: what it
        // shows now may be this service's own stub.
        auto known = std::find_if(saved.begin(), saved.end(), [&](const auto& r) { return r.name == name; });
        AdapterDnsBackup record;
        if (known != saved.end()) {
            record = *known;
        } else {
            record.name = name;
            record.ifIndex = a.ifIndex;
            // Marked DHCP only when DHCP is on and the IPv4 DNS was not set by hand, so hand-set
            // servers on a DHCP adapter come back as static.
            record.dnsFromDhcp = a.dhcpEnabled && !a.staticDnsV4;
            for (const std::string& s : a.dnsV4)
                if (s != "0.0.0.0" && IsDottedIpv4(s) && record.servers.size() < kMaxServersPerRecord)
                    record.servers.push_back(s);
            // Without a readable metric, metricSaved stays false and the metric is left alone both
            // now and on restore.
            if (auto m = deps_.os.ReadIpv4Metric(a.ifIndex)) {
                record.metricSaved = true;
                record.metric = m->metric;
                record.automaticMetric = m->automatic;
            }
            saved.push_back(record);
            // Nothing changes on an adapter whose way back is not on disk.
            if (!PersistLocked(saved)) {
                // The record is dropped so that saved matches the file. The adapter keeps its
                // current DNS.
                saved.pop_back();
                TunnelLog("dns-leak: DNS backup not on disk \xE2\x80\x94 leaving " + name + " unchanged");
                continue;
            }
            // Keeps saved_ in step with the file after each new record.
            Publish(saved);
        }

        // The metric is changed only when its old value is on disk and can be put back.
        if (record.metricSaved && deps_.os.WriteIpv4Metric(a.ifIndex, Ipv4Metric{kNeutralMetric, false}))
            TunnelLog("dns-leak: raised metric on " + name);
        // Clears the adapter's IPv4 DNS list before the stub is set. The result is not checked;
        // the set below decides what is logged.
        deps_.commands.Run("netsh interface ipv4 delete dns name=" + Quoted(name) + " all", 1500, false);
        if (!running()) {
            TunnelLog("dns-leak: aborted mid-apply after neutralize start");
            return false;
        }
        // IPv6 DNS stays: it is not saved, so it could not be put back, and
        // the guard blocks IPv6 DNS outside the tunnel anyway.
        if (deps_.commands.Run("netsh interface ipv4 set dns name=" + Quoted(name) +
                                   " static 127.0.0.1 primary validate=no",
                               1500, true))
            TunnelLog("dns-leak: neutralized DNS on " + name + " (" + std::to_string(record.servers.size()) +
                      " v4 server(s) saved)");
        else
            TunnelLog("dns-leak: could not point DNS on " + name + " at the stub");
    }

    if (!running()) {
        if (!saved.empty()) PersistLocked(saved);
        TunnelLog("dns-leak: aborted before tunnel DNS (stop requested)");
        return false;
    }
    // Written once more after the loop. When no adapter was saved, this removes the file.
    PersistLocked(saved);

    const std::string tunnel = Quoted(tunnelName);
    deps_.commands.Run("netsh interface ipv4 set dns name=" + tunnel + " static " + tunnelDns[0] + " primary validate=no",
                       2500, true);
    // The first tunnel server is primary, set above. At most two more are added, at indexes 2 and
    // 3; given four servers, the fourth is not used.
    for (std::size_t i = 1; i < tunnelDns.size() && i <= 2; ++i) {
        if (!running()) {
            TunnelLog("dns-leak: aborted while setting Quarnet DNS");
            return false;
        }
        deps_.commands.Run("netsh interface ipv4 add dns name=" + tunnel + " " + tunnelDns[i] +
                               " index=" + std::to_string(i + 1) + " validate=no",
                           2500, true);
    }
    // Clears any IPv6 DNS on the tunnel adapter.
    deps_.commands.Run("netsh interface ipv6 delete dns name=" + tunnel + " all", 1500, false);
    smhnr_.DisableForSession();

    // The guard needs the tunnel LUID, so the apply fails here even though adapters are already
    // stubbed; their records are on disk for the restore.
    if (tunnelLuid == 0) {
        TunnelLog("dns-leak: ERROR Quarnet LUID missing \xE2\x80\x94 refusing CONNECTED without WFP DNS guard");
        return false;
    }
    if (!deps_.guard.Install(tunnelLuid, PathUtf8(request.xrayPath), tunnelDns)) {
        TunnelLog("dns-leak: ERROR WFP DNS guard install failed");
        return false;
    }
    if (request.bypassApps)
        TunnelLog("dns-leak: split/bypass apps active \xE2\x80\x94 physical DNS still stubbed + DNS guard ON (no ISP DNS leak)");
    // Flushed last, so that no answer cached before the switch is used afterwards.
    FlushLocked();
    TunnelLog("dns-leak: Quarnet OS DNS set to " + tunnelDns[0] + (tunnelDns.size() >= 2 ? " / " + tunnelDns[1] : ""));
    return true;
}

bool DnsLeakProtection::ResetLocked(std::vector<AdapterDnsBackup>& leftovers) {
    // The guard and the policy are undone first. The owed records then come from memory or, when
    // none are queued, from the backup file.
    deps_.guard.Remove();
    smhnr_.Restore();
    // Cleared at the start, so every early return leaves leftovers empty.
    leftovers.clear();
    std::vector<AdapterDnsBackup> owed = TakeQueued();
    if (owed.empty()) {
        switch (LoadBackupLocked(owed)) {
            // No file means nothing is owed; only the caches are flushed.
            case Load::Missing:
                FlushLocked();
                return true;
            case Load::Refused:
                return true;  // not ours to restore; this session's first record replaces it
            case Load::Unreadable:
                TunnelLog("dns-leak: DNS backup present but unreadable \xE2\x80\x94 adapters left unchanged");
                return false;
            case Load::Loaded:
                break;
        }
    }
    // Failed records are written back, or the file is removed when every record succeeded. They
    // then become the new session's starting list.
    leftovers = RestoreRecordsLocked(owed);
    PersistLocked(leftovers);
    Publish(leftovers);
    return true;
}

// ---------------------------------------------------------------- backup file

DnsLeakProtection::Load DnsLeakProtection::LoadBackupLocked(std::vector<AdapterDnsBackup>& records) {
    records.clear();
    std::string text;
    // Missing and Unreadable are kept apart. A missing file means nothing is owed, but an
    // unreadable one may still hold records, so it stays in place and ResetLocked stops the apply.
    switch (deps_.store.Read(kDnsBackupFile, text, kMaxBackupBytes)) {
        case FileRead::Missing:
            return Load::Missing;
        case FileRead::Unreadable:
            TunnelLog("dns-leak: DNS backup could not be read \xE2\x80\x94 left in place");
            return Load::Unreadable;
        case FileRead::TooLarge:
            TunnelLog("dns-leak: DNS backup too large \xE2\x80\x94 refused");
            // A refused file is left in place. ResetLocked treats it as not its own, and the next
            // persist overwrites or removes it.
            return Load::Refused;
        case FileRead::NotAFile:
            TunnelLog("dns-leak: DNS backup is not a plain file \xE2\x80\x94 refused");
            return Load::Refused;
        case FileRead::Ok:
            break;
    }
    DnsBackupParse parsed = ParseDnsBackup(text);
    if (parsed.result == DnsBackupParse::Result::UnknownVersion) {
        TunnelLog("dns-leak: unknown DNS backup version");
        return Load::Refused;
    }
    for (int i = 0; i < parsed.rejectedNames; ++i)
        TunnelLog("dns-leak: rejected unsafe adapter name from DNS backup");
    if (parsed.result == DnsBackupParse::Result::Damaged) {
        TunnelLog("dns-leak: DNS backup damaged \xE2\x80\x94 " + std::to_string(parsed.records.size()) +
                  " record(s) before the damage used");
        // A damaged file still yields the records before the damage; it is refused only when there
        // are none.
        if (parsed.records.empty()) return Load::Refused;
    }
    records = std::move(parsed.records);
    return Load::Loaded;
}

bool DnsLeakProtection::PersistLocked(const std::vector<AdapterDnsBackup>& records) {
    // An empty list removes the file instead of writing an empty one, so no file and no records
    // mean the same.
    if (records.empty()) return deps_.store.Remove(kDnsBackupFile);
    if (!deps_.store.Write(kDnsBackupFile, FormatDnsBackup(records))) {
        TunnelLog("dns-leak: failed to open DNS backup for write");
        return false;
    }
    TunnelLog("dns-leak: persisted " + std::to_string(records.size()) + " adapter DNS backup(s) to disk");
    return true;
}

// ---------------------------------------------------------------- restore

std::vector<AdapterDnsBackup> DnsLeakProtection::RestoreRecordsLocked(const std::vector<AdapterDnsBackup>& records) {
    std::vector<AdapterDnsBackup> failed;
    // The adapter list is read once for all records, and only when there are records. The flush
    // below runs either way.
    if (!records.empty()) {
        const AdapterDnsRead now = deps_.os.ReadDnsAdapters();
        for (const AdapterDnsBackup& r : records)
            if (!RestoreOneLocked(r, now)) failed.push_back(r);
    }
    FlushLocked();
    return failed;
}

// False only when the record should be tried again later.
bool DnsLeakProtection::RestoreOneLocked(const AdapterDnsBackup& r, const AdapterDnsRead& now) {
    // Returning true drops the record: an unsafe name or address can never succeed, so keeping it
    // would mean retrying forever.
    if (!IsSafeNetshName(r.name)) {
        TunnelLog("dns-leak: skip restore \xE2\x80\x94 unsafe adapter name");
        return true;  // can never be restored
    }
    bool ok = true;
    if (r.metricSaved) {
        // Only the adapter that carries the saved name: its index may since
        // belong to another adapter, or it may have come back under a new one.
        auto it = std::find_if(now.adapters.begin(), now.adapters.end(),
                               [&](const DnsAdapterInfo& a) { return a.friendlyName == r.name; });
        // Found by name, not by saved index. If no adapter carries the name, ok becomes false and
        // the record is kept.
        ok = it != now.adapters.end() && deps_.os.WriteIpv4Metric(it->ifIndex, Ipv4Metric{r.metric, r.automaticMetric});
    }
    const std::string name = Quoted(r.name);
    // No saved servers means DHCP even when dnsFromDhcp is false, since there is no static list to
    // write.
    if (r.dnsFromDhcp || r.servers.empty()) {
        // The call comes before && ok, so each command runs even after an earlier failure; ok only
        // gathers the failures.
        ok = deps_.commands.Run("netsh interface ipv4 set dns name=" + name + " dhcp", 1500, true) && ok;
    } else {
        if (!IsDottedIpv4(r.servers[0])) {
            TunnelLog("dns-leak: skip static DNS \xE2\x80\x94 unsafe address");
            return true;  // can never be restored
        }
        ok = deps_.commands.Run("netsh interface ipv4 set dns name=" + name + " static " + r.servers[0] +
                                    " primary validate=no",
                                1500, true) &&
             ok;
        for (std::size_t i = 1; i < r.servers.size(); ++i) {
            // An unsafe later server is skipped, but its slot still counts. For servers A, bad, C,
            // C goes to index 3.
            if (!IsDottedIpv4(r.servers[i])) continue;
            ok = deps_.commands.Run("netsh interface ipv4 add dns name=" + name + " " + r.servers[i] +
                                        " index=" + std::to_string(i + 1) + " validate=no",
                                    1500, true) &&
                 ok;
        }
    }
    if (ok) TunnelLog("dns-leak: restored DNS on " + r.name);
    else TunnelLog("dns-leak: restore of " + r.name + " incomplete \xE2\x80\x94 kept for the next recovery");
    return ok;
}

void DnsLeakProtection::FlushLocked() {
    deps_.os.FlushResolverCache();
    // Runs after every restore batch, including an empty one, and after each successful apply.
    deps_.commands.Run("ipconfig /flushdns", 1500, false);
}

// ---------------------------------------------------------------- disconnect

void DnsLeakProtection::RemoveGuard() {
    std::lock_guard<std::mutex> lock(dnsStateMutex_);
    deps_.guard.Remove();
}

void DnsLeakProtection::RestoreSmhnr() {
    std::lock_guard<std::mutex> lock(dnsStateMutex_);
    smhnr_.Restore();
}

void DnsLeakProtection::StartRestore() {
    // The guard and the policy are undone on the calling thread, each under dnsStateMutex_. Only
    // the adapter DNS restore, with its netsh commands, goes to a worker.
    RemoveGuard();
    RestoreSmhnr();
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // With no saved records, no worker starts and pending_ is unchanged.
        if (saved_.empty()) return;
        queued_.insert(queued_.end(), saved_.begin(), saved_.end());
        saved_.clear();
    }
    // Counted before the thread starts, so WaitForRestore and the destructor see it even before
    // the thread runs.
    ++pending_;
    try {
        std::thread([this] { RestoreWorker(); }).detach();
    } catch (...) {
        // If no thread can be created, the restore runs here and the caller waits for it.
        TunnelLog("dns-leak: no thread for the DNS restore \xE2\x80\x94 restoring on this thread");
        RestoreWorker();
    }
}

void DnsLeakProtection::RestoreWorker() {
    // pending_ goes down on every exit, including the early return and an exception.
    ScopeExit done([this] { --pending_; });
    try {
        std::lock_guard<std::mutex> lock(dnsStateMutex_);
        // A connect that came first has restored these already.
        std::vector<AdapterDnsBackup> owed = TakeQueued();
        if (owed.empty()) return;
        // Failed records go back to disk; restored ones leave it, and the file is removed when
        // none failed.
        PersistLocked(RestoreRecordsLocked(owed));
    } catch (...) {
        TunnelLog("dns-leak: DNS restore stopped by an unexpected error \xE2\x80\x94 backup kept");
    }
}

void DnsLeakProtection::WaitForRestore(unsigned timeoutMs) {
    // Polls in 100 ms steps, at least once. A timeout of 250 gives 2 rounds.
    const unsigned rounds = std::max(1u, timeoutMs / 100);
    for (unsigned i = 0; i < rounds && pending_.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A restore that is still running holds the lock; one not yet started
    // takes it next. Either ends within its commands' time-outs.
    while (true) {
        { std::lock_guard<std::mutex> lock(dnsStateMutex_); }
        // Taking and releasing the lock waits out a restore that holds it. The loop repeats until
        // no restore is counted, so it can outlast timeoutMs.
        if (pending_.load() <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---------------------------------------------------------------- start-up

void DnsLeakProtection::RecoverOrphanedState(const RecoverySteps& steps) {
    try {
        std::lock_guard<std::mutex> lock(dnsStateMutex_);
        // Runs in a fixed order under dnsStateMutex_: other subsystems' leftovers, the guard's
        // stale objects and the policy first, then the adapter DNS.
        if (steps.purgeStaleSplitTunnel) steps.purgeStaleSplitTunnel();
        deps_.guard.PurgeStale();
        smhnr_.Recover();
        if (steps.dropTunnelDefaultRoutes) steps.dropTunnelDefaultRoutes();
        if (steps.clearTunnelAddress) steps.clearTunnelAddress();
        std::vector<AdapterDnsBackup> owed = TakeQueued();
        // Returns when nothing is queued and the file is missing, refused or unreadable. Such a
        // file is left as it is.
        if (owed.empty() && LoadBackupLocked(owed) != Load::Loaded) return;
        if (owed.empty()) {
            PersistLocked(owed);  // a well-formed file with no record
            return;
        }
        TunnelLog("dns-leak: recovering orphaned physical DNS from disk backup");
        // Records that fail again stay on disk for the next start or connect.
        PersistLocked(RestoreRecordsLocked(owed));
    } catch (...) {
        TunnelLog("dns-leak: start-up recovery stopped by an unexpected error");
    }
}

}  // namespace qt::dns

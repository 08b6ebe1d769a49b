#pragma once
// DNS leak protection of a VPN session: while the tunnel is up every active
// physical adapter's IPv4 DNS points at a stub address and its interface
// metric is raised, the tunnel adapter carries the tunnel's DNS servers, the
// name-resolution policy is tightened and the packet-filter guard is on.
// Each adapter's previous state reaches the disk before the adapter changes,
// so a disconnect, the next connect or the next start of the service can put
// it back; a record leaves the disk only once its adapter was really restored.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/command_runner.h"
#include "dns/backup_files.h"
#include "dns/dns_os.h"
#include "dns/smhnr_policy.h"
#include "vpn/vpn_platform.h"

namespace qt::dns {

struct DnsProtectionDeps {
    DnsOs& os;
    CommandRunner& commands;
    PolicyRegistry& registry;
    BackupStore& store;
    DnsGuard& guard;
};

// The parts of start-up recovery that other subsystems own; absent ones are skipped.
struct RecoverySteps {
    std::function<void()> purgeStaleSplitTunnel;
    std::function<void()> dropTunnelDefaultRoutes;
    std::function<void()> clearTunnelAddress;
};

class DnsLeakProtection final : public vpn::DnsProtection {
public:
    explicit DnsLeakProtection(DnsProtectionDeps deps);
    // Waits for restores still running on their own threads.
    ~DnsLeakProtection() override;
    DnsLeakProtection(const DnsLeakProtection&) = delete;
    DnsLeakProtection& operator=(const DnsLeakProtection&) = delete;

    bool Apply(const vpn::DnsApplyRequest& request) override;
    void RemoveGuard() override;
    void RestoreSmhnr() override;
    void StartRestore() override;
    void WaitForRestore(unsigned timeoutMs) override;

    // Start-up: undoes whatever a process that died left on the machine.
    void RecoverOrphanedState(const RecoverySteps& steps);

    // What the current session would restore (tests).
    std::vector<AdapterDnsBackup> Saved() const;
    int PendingRestores() const { return pending_.load(); }

private:
    enum class Load { Missing, Loaded, Refused, Unreadable };

    bool ApplyLocked(const vpn::DnsApplyRequest& request);
    bool ResetLocked(std::vector<AdapterDnsBackup>& leftovers);
    Load LoadBackupLocked(std::vector<AdapterDnsBackup>& records);
    bool PersistLocked(const std::vector<AdapterDnsBackup>& records);
    // Returns the records whose adapter could not be fully restored.
    std::vector<AdapterDnsBackup> RestoreRecordsLocked(const std::vector<AdapterDnsBackup>& records);
    bool RestoreOneLocked(const AdapterDnsBackup& record, const AdapterDnsRead& now);
    void FlushLocked();
    void RestoreWorker();
    void Publish(const std::vector<AdapterDnsBackup>& saved);
    std::vector<AdapterDnsBackup> TakeQueued();

    DnsProtectionDeps deps_;
    // Serialises every change to adapter DNS, the policy values and the
    // backup files: apply, each background restore and start-up recovery.
    std::mutex dnsStateMutex_;
    SmhnrPolicy smhnr_;  // under dnsStateMutex_

    mutable std::mutex listMutex_;
    std::vector<AdapterDnsBackup> saved_;   // the session's records
    std::vector<AdapterDnsBackup> queued_;  // handed to a restore, not yet taken
    std::atomic<int> pending_{0};           // restores started and not yet finished
};

}  // namespace qt::dns

#pragma once
// Smart multi-homed name resolution and parallel A/AAAA queries can send a
// name query out of a physical adapter while the tunnel is up. A session
// switches both off through two policy values and puts back exactly what was
// there before; the previous values go to disk first so that the next start
// can undo a session that died.
#include <cstdint>

#include "dns/backup_files.h"
#include "dns/dns_os.h"

namespace qt::dns {

inline constexpr char kSmhnrKey[] = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr char kSmhnrValue[] = "DisableSmartNameResolution";
inline constexpr char kParallelKey[] = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
inline constexpr char kParallelValue[] = "DisableParallelAandAAAA";

// Not thread-safe: every caller holds the DNS state lock.
class SmhnrPolicy {
public:
    SmhnrPolicy(PolicyRegistry& registry, BackupStore& store) : registry_(registry), store_(store) {}

    void DisableForSession();
    // From memory, or from the backup file when this process has no session.
    void Restore();
    // Start-up: the backup file, else the session marker alone.
    void Recover();
    bool SessionActive() const { return active_; }

private:
    bool PutBack(const SmhnrSaved& saved);
    bool RemoveFiles();
    enum class Load { Ok, Missing, Refused };
    Load LoadBackup(SmhnrSaved& out);
    void ForceClear();

    PolicyRegistry& registry_;
    BackupStore& store_;
    bool active_ = false;
    SmhnrSaved saved_;
};

}  // namespace qt::dns

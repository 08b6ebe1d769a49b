#pragma once
// Stand-ins for the DNS seams the model of Windows networking does not cover:
// the data folder's files, held in memory, and the packet-filter guard (its
// own model comes with the guard).
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_os.h"

namespace qt::fakes {

// Files by name. Each write replaces a file whole, as the real store does.
class MemoryBackupStore final : public dns::BackupStore {
public:
    dns::FileRead Read(const std::string& name, std::string& content, std::size_t maxBytes) override;
    bool Write(const std::string& name, const std::string& content) override;
    bool Remove(const std::string& name) override;
    bool Exists(const std::string& name) override;

    void Put(const std::string& name, const std::string& content);
    std::map<std::string, std::string> Files() const;
    std::string Content(const std::string& name) const;
    int WriteCount(const std::string& name) const;
    // The file exists but cannot be opened (sharing violation, access denied).
    void SetUnreadable(const std::string& name, bool unreadable);

    std::atomic<bool> failWrites{false};

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> writes_;
    std::set<std::string> unreadable_;
};

class RecordingDnsGuard final : public dns::DnsGuard {
public:
    bool Install(std::uint64_t tunnelLuid, const std::string& xrayPath, const std::vector<std::string>& dns) override;
    void Remove() override;
    void PurgeStale() override;

    bool Installed() const;
    std::uint64_t Luid() const;
    std::vector<std::string> Calls() const;

    std::atomic<bool> installResult{true};

private:
    mutable std::mutex mutex_;
    bool installed_ = false;
    std::uint64_t luid_ = 0;
    std::vector<std::string> calls_;
};

}  // namespace qt::fakes

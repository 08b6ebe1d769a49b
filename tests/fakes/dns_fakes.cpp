/*
 * In-memory fakes for the DNS protection's file store and packet-filter guard, each behind its own
 * mutex so tests may call them from other threads. MemoryBackupStore keeps whole files by name and
 * counts successful writes per name. It can mark a name unreadable, which Read and Write then
 * refuse, and Put seeds a file without counting a write. RecordingDnsGuard appends one text line
 * per call to a log that tests read through Calls, and it tracks whether a guard is installed and
 * for which LUID.
 */
#include "fakes/dns_fakes.h"

namespace qt::fakes {

dns::FileRead MemoryBackupStore::Read(const std::string& name, std::string& content, std::size_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    content.clear();
    auto it = files_.find(name);
    // Missing is checked before Unreadable, so a name marked unreadable but never stored still
    // reads as Missing; content stays empty on every failure.
    if (it == files_.end()) return dns::FileRead::Missing;
    if (unreadable_.count(name)) return dns::FileRead::Unreadable;
    // A file exactly maxBytes long is still returned; only a larger one gives TooLarge.
    if (it->second.size() > maxBytes) return dns::FileRead::TooLarge;
    content = it->second;
    return dns::FileRead::Ok;
}

bool MemoryBackupStore::Write(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused write leaves the old content and the write count as they were.
    if (failWrites.load() || unreadable_.count(name)) return false;
    files_[name] = content;
    ++writes_[name];
    return true;
}

bool MemoryBackupStore::Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing an absent name succeeds, even when that name is marked unreadable.
    if (unreadable_.count(name) && files_.count(name)) return false;
    files_.erase(name);
    return true;
}

bool MemoryBackupStore::Exists(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.count(name) > 0;
}

void MemoryBackupStore::Put(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = content;
}

std::map<std::string, std::string> MemoryBackupStore::Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

std::string MemoryBackupStore::Content(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? std::string() : it->second;
}

int MemoryBackupStore::WriteCount(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = writes_.find(name);
    return it == writes_.end() ? 0 : it->second;
}

void MemoryBackupStore::SetUnreadable(const std::string& name, bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreadable) unreadable_.insert(name);
    else unreadable_.erase(name);
}

bool RecordingDnsGuard::Install(std::uint64_t tunnelLuid, const std::string& xrayPath,
                                const std::vector<std::string>& dns) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const auto& d : dns) joined += (joined.empty() ? "" : ",") + d;
    calls_.push_back("Install " + std::to_string(tunnelLuid) + " " + xrayPath + " " + joined);
    // A zero LUID fails even when installResult is true, and a failed Install clears any earlier
    // installed state and LUID.
    installed_ = installResult.load() && tunnelLuid != 0;
    luid_ = installed_ ? tunnelLuid : 0;
    return installed_;
}

void RecordingDnsGuard::Remove() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Remove");
    installed_ = false;
    luid_ = 0;
}

void RecordingDnsGuard::PurgeStale() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("PurgeStale");
}

bool RecordingDnsGuard::Installed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installed_;
}

std::uint64_t RecordingDnsGuard::Luid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return luid_;
}

std::vector<std::string> RecordingDnsGuard::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

}  // namespace qt::fakes

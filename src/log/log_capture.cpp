// The log for unit tests (and the native build, which has no log file):
// every message is kept in memory so tests can assert on it.
#include <mutex>

#include "log/log_capture.h"
#include "log/log_format.h"
#include "log/tunnel_log.h"

namespace {
// Guards both the captured lines and the hook.
std::mutex g_captureMutex;
// A function-local static is built on first use, so logging from another static initializer still
// finds it ready.
std::vector<std::string>& Captured() {
    static std::vector<std::string> lines;
    return lines;
}
}  // namespace

std::function<void(const std::string&)>& Hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// The hook is copied under the lock and called after release, so a hook may log or replace the
// hook without deadlocking on this non-recursive mutex.
void TunnelLog(std::string_view message) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_captureMutex);
        Captured().emplace_back(message);
        hook = Hook();
    }
    if (hook) hook(std::string(message));
}

void WriteSessionBanner(std::string_view role) {
    // In this build the banner carries pid 0 and the unknown-version text, and no SUPPORT.txt is
    // written.
    TunnelLog(qt::log::SessionBannerLine(role, DescribeWindowsVersion(), 0));
    TunnelLog(qt::log::SupportLine());
}

std::string DescribeWindowsVersion() { return qt::log::DescribeVersion(false, 0, 0, 0); }

namespace qt::log {

std::vector<std::string> CapturedLogLines() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    // Returns a copy, so the caller can inspect it without holding the lock.
    return Captured();
}

void ClearCapturedLog() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    Captured().clear();
}

void SetCaptureHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    Hook() = std::move(hook);
}

bool CapturedLogContains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    for (const auto& l : Captured())
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

int CountCapturedLines(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    int n = 0;
    for (const auto& l : Captured())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace qt::log

#pragma once
// Helpers for tests that run real Windows processes under Wine.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "log/log_capture.h"
#include "process/diagnostics.h"

namespace qt::test {

// A build-tree path (Unix form) as Wine's Z: drive shows it.
inline std::filesystem::path HostPath(const std::string& unixPath) {
    std::string s = "Z:";
    for (char c : unixPath) s += (c == '/') ? '\\' : c;
    return std::filesystem::path(s);
}

inline std::filesystem::path XrayStandIn() { return HostPath(QT_XRAY_STANDIN); }
inline std::filesystem::path Tun2SocksStandIn() { return HostPath(QT_TUN2SOCKS_STANDIN); }
inline std::filesystem::path ChildTool() { return HostPath(QT_CHILDTOOL); }

// What the tunnel log gained since this object was made, one "\r\n"-ended
// line per message as the log file would hold them (the text after the time).
class LogTail {
public:
    LogTail() : start_(qt::log::CapturedLogLines().size()) {}
    std::string Text() const {
        const auto lines = qt::log::CapturedLogLines();
        std::string text;
        for (std::size_t i = start_; i < lines.size(); ++i) text += lines[i] + "\r\n";
        return text;
    }

private:
    std::size_t start_;
};

// Collects what the process code reports, safely from pump threads that may
// outlive the test body.
class CaptureSink {
public:
    CaptureSink() : state_(std::make_shared<State>()) {}
    process::DiagnosticSink Sink() const {
        auto s = state_;
        process::DiagnosticSink sink;
        sink.stderrText = [s](std::string_view t) {
            std::lock_guard<std::mutex> lock(s->m);
            s->err.append(t);
        };
        sink.logLine = [s](std::string_view t) {
            std::lock_guard<std::mutex> lock(s->m);
            s->log.append(t).append("\n");
        };
        return sink;
    }
    std::string Err() const {
        std::lock_guard<std::mutex> lock(state_->m);
        return state_->err;
    }
    std::string Log() const {
        std::lock_guard<std::mutex> lock(state_->m);
        return state_->log;
    }

private:
    struct State {
        std::mutex m;
        std::string err, log;
    };
    std::shared_ptr<State> state_;
};

// Polls until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline std::uint16_t FreeLoopbackPort() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::closesocket(s);
    return ntohs(a.sin_port);
}

// Running processes whose image lies inside the folder; terminated as well
// when `kill` is set.
inline int CountProcessesUnder(const std::filesystem::path& folder, bool kill = false) {
    const std::string prefix = AsciiLower(folder.string());
    int count = 0;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
        HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID);
        if (!p) continue;
        wchar_t image[1024];
        DWORD len = 1024;
        DWORD code = 0;
        if (::QueryFullProcessImageNameW(p, 0, image, &len) && ::GetExitCodeProcess(p, &code) &&
            code == STILL_ACTIVE && StartsWith(AsciiLower(std::filesystem::path(image).string()), prefix)) {
            ++count;
            if (kill) ::TerminateProcess(p, 1);
        }
        ::CloseHandle(p);
    }
    ::CloseHandle(snap);
    return count;
}

}  // namespace qt::test

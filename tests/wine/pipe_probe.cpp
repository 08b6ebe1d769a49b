// A deliberately odd client of the control pipe, for end-to-end tests.
//   pipe_probe flood N        connect N times, wait each time until dropped; prints elapsed ms
//   pipe_probe orphan         hand the open connection to a child, then exit at once
//   pipe_probe late-writer H  (child) wait, then send a ping on inherited handle H
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/frame.h"
#include "ipc/pipe_client_win.h"

namespace {

bool WaitUntilDropped(HANDLE h) {
    char c;
    DWORD n = 0;
    return !::ReadFile(h, &c, 1, &n, nullptr) || n == 0;
}

int Flood(int count) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        qt::ipc::PipeClientConnection c;
        if (!c.Open(10000)) return 3;
        WaitUntilDropped(c.handle());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld\n", static_cast<long long>(ms));
    return 0;
}

int Orphan(const char* self) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileA(qt::ipc::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    for (int i = 0; h == INVALID_HANDLE_VALUE && i < 100; ++i) {
        ::Sleep(50);
        h = ::CreateFileA(qt::ipc::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return 3;
    std::string cmd = std::string("\"") + self + "\" late-writer " + std::to_string(reinterpret_cast<std::uintptr_t>(h));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 4;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;  // exits while the child still holds the connection
}

int LateWriter(const char* handleText) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(handleText, nullptr, 10)));
    ::Sleep(700);
    std::string frame = qt::ipc::EncodeRequest(qt::ipc::kPing, "");
    DWORD n = 0;
    ::WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &n, nullptr);
    return WaitUntilDropped(h) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "flood") return Flood(std::atoi(argv[2]));
    if (argc == 2 && std::string(argv[1]) == "orphan") return Orphan(argv[0]);
    if (argc == 3 && std::string(argv[1]) == "late-writer") return LateWriter(argv[2]);
    std::fputs("usage: pipe_probe flood N | orphan\n", stderr);
    return 64;
}

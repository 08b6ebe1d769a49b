#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf_win.h"
#include "base/win_handles.h"
#include "ipc/caller_verification_win.h"
#include "ipc/command_handler.h"
#include "ipc/frame.h"
#include "ipc/pipe_io_win.h"
#include "ipc/pipe_server.h"
#include "ipc/reject_throttle.h"
#include "ipc/tunnel_owner_win.h"
#include "log/tunnel_log.h"
#include "service/tunnel_controller.h"

namespace qt::ipc {
namespace {

std::atomic<bool> g_watchdogStarted{false};
RejectThrottle g_rejectThrottle;

// One manual-reset event per thread for overlapped pipe operations. Each read,
// write or connect resets it when it begins, and every operation is settled
// (completed or cancelled and awaited) before the next starts, so reusing it
// saves a create and a close per transfer. It is made on first use and kept as
// a plain handle on purpose: the MinGW runtime frees a thread_local's storage
// before running its destructor at thread exit, and a destructor writing there
// corrupts the heap (seen as crashes at process exit). The server loop closes
// its thread's event itself.
thread_local HANDLE t_ioEvent = nullptr;

HANDLE ThreadIoEvent() {
    if (!t_ioEvent) t_ioEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return t_ioEvent;
}

void CloseThreadIoEvent() {
    if (t_ioEvent) ::CloseHandle(t_ioEvent);
    t_ioEvent = nullptr;
}

void SleepUnlessStopping(DWORD ms, const std::atomic<bool>* stopFlag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopFlag->load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(ms, 50)));
}

UniqueFile CreatePipeInstance() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;
    PSECURITY_DESCRIPTOR raw = nullptr;
    UniqueLocal sd;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(kPipeSddl, SDDL_REVISION_1, &raw, nullptr)) {
        sd.reset(raw);
        sa.lpSecurityDescriptor = raw;
    }
    // First instance only: if someone else already holds the name we must not
    // become a second instance of their pipe. Remote clients are never served.
    return UniqueFile(::CreateNamedPipeW(Utf8ToWide(kPipeName).c_str(),
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, kPipeBufferBytes, kPipeBufferBytes, 0,
                                         sa.lpSecurityDescriptor ? &sa : nullptr));
}

// Waits (bounded) until the client has read its reply and closed its end, so
// disconnecting cannot discard an unread reply. A client that never closes
// costs at most the reply time-out.
void AwaitClientClose(HANDLE pipe) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    char sink[256];
    while (std::chrono::steady_clock::now() < deadline) {
        HANDLE ev = ThreadIoEvent();
        if (!ev) return;
        OVERLAPPED ov{};
        ov.hEvent = ev;
        DWORD n = 0;
        if (::ReadFile(pipe, sink, sizeof sink, &n, &ov)) continue;  // stray bytes: discard
        if (::GetLastError() != ERROR_IO_PENDING) return;             // broken pipe: client is gone
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        DWORD w = ::WaitForSingleObject(ev, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
        if (w != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
            return;
        }
        if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) return;
    }
}

// Serves one connection. Leaves the instance disconnected; returns false when
// it could not be disconnected cleanly and must be replaced.
bool ServeClient(HANDLE pipe) {
    CallerInfo caller;
    if (!VerifyCaller(pipe, caller)) {
        bool reusable = ::DisconnectNamedPipe(pipe) != FALSE;
        DWORD delay = g_rejectThrottle.OnReject(::GetTickCount());
        if (delay) ::Sleep(delay);
        return reusable;
    }

    unsigned char word[4];
    if (!ReadExact(pipe, word, 4, kCommandTimeoutMs) || !ReverifyCaller(caller))
        return ::DisconnectNamedPipe(pipe) != FALSE;
    const std::uint32_t command = qt::ReadU32Le(word);
    if (command != kStatus) TunnelLog("IPC server command " + std::to_string(command) + " received");

    std::string payload;
    if (!ReadPayload(pipe, payload)) return ::DisconnectNamedPipe(pipe) != FALSE;

    std::string reply;
    HandleCommand(command, payload, reply);
    payload.clear();
    payload.shrink_to_fit();

    if (command == kStart && reply.size() >= 2 && reply.compare(0, 2, "OK") == 0) {
        FillCallerSid(caller);
        SetTunnelOwner(caller.process.get(), caller.userSid, TunnelController::Instance().StartGeneration());
    }
    if (command == kStop) ClearTunnelOwner();

    std::string lengthWord;
    qt::AppendU32Le(lengthWord, static_cast<std::uint32_t>(reply.size()));
    if (WriteExact(pipe, lengthWord.data(), 4, kReplyTimeoutMs) && !reply.empty() &&
        WriteExact(pipe, reply.data(), static_cast<DWORD>(reply.size()), kReplyTimeoutMs))
        AwaitClientClose(pipe);
    else if (reply.empty())
        AwaitClientClose(pipe);
    caller.process.reset();
    return ::DisconnectNamedPipe(pipe) != FALSE;
}

enum class ConnectOutcome { Client, Retry, Stop };

ConnectOutcome WaitForClient(HANDLE pipe, std::atomic<bool>* stopFlag) {
    HANDLE ev = ThreadIoEvent();
    if (!ev) return ConnectOutcome::Retry;
    OVERLAPPED ov{};
    ov.hEvent = ev;
    if (::ConnectNamedPipe(pipe, &ov)) return ConnectOutcome::Client;
    DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED) return ConnectOutcome::Client;
    if (err != ERROR_IO_PENDING) return ConnectOutcome::Retry;
    for (;;) {
        DWORD w = ::WaitForSingleObject(ev, kIdlePollMs);
        if (w == WAIT_OBJECT_0) break;
        if (stopFlag->load()) {
            ::CancelIoEx(pipe, &ov);
            DWORD n = 0;
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
            return ConnectOutcome::Stop;
        }
    }
    DWORD n = 0;
    return ::GetOverlappedResult(pipe, &ov, &n, FALSE) ? ConnectOutcome::Client : ConnectOutcome::Retry;
}

}  // namespace

bool WaitOverlappedIo(HANDLE pipe, OVERLAPPED& ov, DWORD timeoutMs, DWORD& transferred, const char* name) {
    transferred = 0;
    if (::WaitForSingleObject(ov.hEvent, timeoutMs) == WAIT_OBJECT_0)
        return ::GetOverlappedResult(pipe, &ov, &transferred, FALSE) != FALSE;
    ::CancelIoEx(pipe, &ov);
    DWORD ignored = 0;
    if (::WaitForSingleObject(ov.hEvent, kCancelSettleMs) == WAIT_OBJECT_0) {
        ::GetOverlappedResult(pipe, &ov, &ignored, FALSE);
    } else {
        // The caller's buffer and record may not be reused while the system
        // could still write to them: wait for the cancelled operation to end.
        ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
    }
    TunnelLog(std::string("IPC: ") + name + " timed out after " + std::to_string(timeoutMs) + "ms");
    return false;
}

namespace {

template <bool Read>
bool TransferExact(HANDLE pipe, void* buffer, DWORD count, DWORD timeoutMs, const char* name) {
    DWORD done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count) {
        HANDLE ev = ThreadIoEvent();
        if (!ev) return false;
        OVERLAPPED ov{};
        ov.hEvent = ev;
        DWORD n = 0;
        BOOL ok = Read ? ::ReadFile(pipe, bytes + done, count - done, &n, &ov)
                       : ::WriteFile(pipe, bytes + done, count - done, &n, &ov);
        if (!ok) {
            if (::GetLastError() != ERROR_IO_PENDING) return false;
            if (!WaitOverlappedIo(pipe, ov, timeoutMs, n, name)) return false;
        } else if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) {
            return false;
        }
        if (n == 0) return false;  // the peer has closed
        done += n;
    }
    return true;
}

}  // namespace

bool ReadExact(HANDLE pipe, void* buffer, DWORD count, DWORD timeoutMs) {
    return TransferExact<true>(pipe, buffer, count, timeoutMs, "ReadExact");
}

bool WriteExact(HANDLE pipe, const void* buffer, DWORD count, DWORD timeoutMs) {
    return TransferExact<false>(pipe, const_cast<void*>(buffer), count, timeoutMs, "WriteExact");
}

bool ReadPayload(HANDLE pipe, std::string& payload) {
    payload.clear();
    unsigned char word[4];
    if (!ReadExact(pipe, word, 4, kPayloadTimeoutMs)) return false;
    const std::uint32_t length = qt::ReadU32Le(word);
    if (length == 0) return true;
    if (length > kMaxPayloadBytes) return false;
    std::string buf(length, '\0');
    if (!ReadExact(pipe, buf.data(), length, kPayloadTimeoutMs)) return false;
    payload = std::move(buf);
    return true;
}

}  // namespace qt::ipc

void PipeServerLoop(std::atomic<bool>* stopFlag) {
    using namespace qt::ipc;
    qt::ScopeExit closeEvent([] { CloseThreadIoEvent(); });
    try {
        if (!g_watchdogStarted.exchange(true)) std::thread(OwnerWatchdog, stopFlag).detach();
        qt::UniqueFile pipe;
        while (!stopFlag->load()) {
            if (!pipe) {
                pipe = CreatePipeInstance();
                if (!pipe) {
                    DWORD err = ::GetLastError();
                    TunnelLog("CreateNamedPipe failed: " + std::to_string(err) +
                              (err == ERROR_ACCESS_DENIED ? " (pipe name squatted \xE2\x80\x94 waiting)" : ""));
                    SleepUnlessStopping(500, stopFlag);
                    continue;
                }
            }
            ConnectOutcome outcome = WaitForClient(pipe.get(), stopFlag);
            if (outcome == ConnectOutcome::Stop) return;
            if (outcome == ConnectOutcome::Retry) {
                pipe.reset();
                SleepUnlessStopping(100, stopFlag);
                continue;
            }
            // The instance is kept between clients so the name never comes free
            // for another process while the service runs.
            if (!ServeClient(pipe.get())) pipe.reset();
        }
    } catch (...) {
        TunnelLog("IPC server loop ended by an unexpected error");
    }
}

void WakePipeServer() {
    const std::wstring name = qt::Utf8ToWide(qt::ipc::kPipeName);
    for (int attempt = 0; attempt < 20; ++attempt) {
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return;
        }
        if (::GetLastError() == ERROR_PIPE_BUSY) return;
        ::Sleep(50);
    }
}

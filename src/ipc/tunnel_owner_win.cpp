/*
 * Binds the portable TunnelOwner to Win32 process handles and runs the watchdog that stops a
 * tunnel whose starting process has exited. One owner record is shared by the pipe threads,
 * through SetTunnelOwner and ClearTunnelOwner, and by the watchdog thread, which checks it about
 * once a second.
 */
#include "ipc/tunnel_owner_win.h"

#include <chrono>
#include <thread>

#include "ipc/tunnel_owner.h"
#include "service/tunnel_controller.h"

namespace qt::ipc {
namespace {

class Win32OwnerOps : public OwnerProcessOps {
public:
    bool Duplicate(ProcessRef caller, ProcessRef& copy) override {
        HANDLE dup = nullptr;
        // The copy is not inheritable and carries only SYNCHRONIZE, which lets Poll wait on it,
        // plus limited query rights.
        if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(caller), ::GetCurrentProcess(), &dup,
                               SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
            return false;
        copy = reinterpret_cast<ProcessRef>(dup);
        return true;
    }
    State Poll(ProcessRef process) override {
        // A zero time-out makes this a non-blocking check; a failed wait is reported as
        // WaitFailed, which TakeExitedOwner treats like a running process.
        DWORD w = ::WaitForSingleObject(reinterpret_cast<HANDLE>(process), 0);
        if (w == WAIT_OBJECT_0) return State::Exited;
        return w == WAIT_TIMEOUT ? State::Running : State::WaitFailed;
    }
    void Close(ProcessRef process) override { ::CloseHandle(reinterpret_cast<HANDLE>(process)); }
};

TunnelOwner& ProcessOwner() {
    // Never destroyed: the detached watchdog may still use it at process exit.
    static Win32OwnerOps* ops = new Win32OwnerOps();
    static TunnelOwner* owner = new TunnelOwner(*ops);
    return *owner;
}

}  // namespace

void SetTunnelOwner(HANDLE callerProcess, std::string sid, std::uint64_t startGeneration) {
    ProcessOwner().Set(reinterpret_cast<ProcessRef>(callerProcess), std::move(sid), startGeneration);
}

void ClearTunnelOwner() { ProcessOwner().Clear(); }

std::string TunnelOwnerSid() { return ProcessOwner().Sid(); }

void OwnerWatchdog(std::atomic<bool>* stopFlag) {
    try {
        while (!stopFlag->load()) {
            // Ten 100 ms slices give one pass about every second while still noticing a stop
            // within about 100 ms.
            for (int slice = 0; slice < 10 && !stopFlag->load(); ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stopFlag->load()) break;
            OwnerWatchdogPass(ProcessOwner(), [](std::uint64_t ownedStart) {
                return TunnelController::Instance().StopIfStartedBy(ownedStart, kOrphanedTunnelLine);
            });
        }
    } catch (...) {
        // A watchdog that dies must not take the service with it.
    }
}

}  // namespace qt::ipc

/*
 * Runs the tunnel host either under the service control manager or, given the console argument, in
 * a console until Enter is pressed. wmain composes the production subsystems into g_steps before
 * choosing a path. ServiceMain registers the control handler and creates a manual-reset stop event
 * that it attaches to g_stopLatch. It then runs the start-up steps and serves the pipe on its own
 * thread until the event fires. The control handler sets g_stopRequested, wakes the pipe server
 * and trips the latch. Shutdown then refuses new starts, stops and cleans up the controller's
 * tunnel, and joins the pipe thread before reporting the service stopped.
 */
#include <windows.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "ipc/pipe_server.h"
#include "log/tunnel_log.h"
#include "service/command_line.h"
#include "service/composition.h"
#include "service/stop_latch.h"
#include "service/tunnel_controller.h"

// Shared stop flag: the pipe thread gets its address, and the control handler and both shutdown
// paths set it.
std::atomic<bool> g_stopRequested{false};

namespace {

constexpr wchar_t kServiceName[] = L"QuarnetTunnel";
// Reported with the stop-pending and stopped states too, so a repeated stop request still reaches
// the handler.
constexpr DWORD kAcceptedWhileRunning = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;  // 0x101

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::mutex g_statusMutex;
SERVICE_STATUS g_status{};
StopLatch g_stopLatch;
StartupSteps g_steps;

// Holds g_statusMutex because the control handler thread and ServiceMain both report; a call made
// before the handle exists is dropped. The checkpoint is always 0, so waitHint is the only
// progress hint.
void ReportStatus(DWORD state, DWORD accepted, DWORD exitCode, DWORD waitHint) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (!g_statusHandle) return;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = waitHint;
    ::SetServiceStatus(g_statusHandle, &g_status);
}


DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PRESHUTDOWN) {
        // Stop-pending is reported first, with a 45000 ms hint, so the manager sees the request
        // taken before the slower work starts.
        ReportStatus(SERVICE_STOP_PENDING, kAcceptedWhileRunning, 0, 45000);
        g_stopRequested.exchange(true);
        WakePipeServer();
        // The latch records the request even before ServiceMain attaches the event; controls other
        // than stop and preshutdown fall through and return 0.
        g_stopLatch.RequestStop();  // remembered even if the stop event does not exist yet
    }
    return 0;
}

void RunStartupRecovery() {
    if (g_steps.recoverOrphanedState) g_steps.recoverOrphanedState();
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    try {
        TunnelLog("QuarnetTunnel service starting");
        WriteSessionBanner("tunnel_service");
        {
            std::lock_guard<std::mutex> lock(g_statusMutex);
            // Assigned under the lock because ReportStatus reads the handle under the same lock.
            g_statusHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
        }
        // Without a handle no status can be reported at all, so the function just returns.
        if (!g_statusHandle) return;
        ReportStatus(SERVICE_START_PENDING, 0, 0, 3000);

        // Manual reset, starts unsignalled: once set it stays set, so the single wait below cannot
        // miss it.
        qt::UniqueHandle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stopEvent) {
            ReportStatus(SERVICE_STOPPED, kAcceptedWhileRunning, ::GetLastError(), 0);
            return;
        }
        HANDLE ev = stopEvent.get();
        // If a stop already arrived, AttachSignal sets the event at once and the wait below
        // returns immediately.
        g_stopLatch.AttachSignal([ev] { ::SetEvent(ev); });
        // A stop that came before the event existed stays requested.
        if (!g_stopLatch.StopRequested()) g_stopRequested.store(false);

        // Orphans are purged before the persistent adapter is ensured; a failed ensure is only
        // logged and start-up goes on.
        if (g_steps.purgeOrphanAdapters) g_steps.purgeOrphanAdapters();
        if (g_steps.ensurePersistentAdapter && !g_steps.ensurePersistentAdapter())
            TunnelLog("QuarnetTunnel: persistent adapter setup failed (will retry on disconnect)");
        RunStartupRecovery();

        // The pipe thread runs before RUNNING is reported.
        std::thread pipeThread(PipeServerLoop, &g_stopRequested);
        ReportStatus(SERVICE_RUNNING, kAcceptedWhileRunning, 0, 0);

        ::WaitForSingleObject(ev, INFINITE);
        // Set again because it was cleared above when no stop had yet been requested.
        g_stopRequested.exchange(true);
        // Starts are refused before the pipe thread is woken, so a start request still in flight
        // cannot bring a tunnel back up during shutdown.
        TunnelController::Instance().RefuseNewStarts();
        WakePipeServer();

        TunnelLog("QuarnetTunnel: stopping tunnel");
        ReportStatus(SERVICE_STOP_PENDING, kAcceptedWhileRunning, 0, 45000);
        TunnelController::Instance().Stop();
        TunnelController::Instance().Shutdown();
        pipeThread.join();
        // Detached before the event is closed, so a late RequestStop cannot call SetEvent on a
        // closed handle.
        g_stopLatch.DetachSignal();
        stopEvent.reset();
        TunnelLog("QuarnetTunnel: stopped");
        ReportStatus(SERVICE_STOPPED, kAcceptedWhileRunning, 0, 0);
    } catch (...) {
        TunnelLog("QuarnetTunnel: service stopped after an unexpected error");
        ReportStatus(SERVICE_STOPPED, kAcceptedWhileRunning, ERROR_EXCEPTION_IN_SERVICE, 0);
    }
}

// Console mode skips the adapter purge and ensure steps and runs only the orphaned-state recovery.
// Unlike the service path, it joins the pipe thread before stopping the tunnel.
int RunConsoleMode() {
    TunnelLog("QuarnetTunnel console mode");
    std::fputs("Quarnet tunnel service (console mode)\n", stdout);
    std::fflush(stdout);
    RunStartupRecovery();
    g_stopRequested.store(false);
    std::thread pipeThread(PipeServerLoop, &g_stopRequested);
    std::fputs("Press Enter to stop...\n", stdout);
    std::fflush(stdout);
    // getchar works both on a console and on a redirected stdin.
    (void)std::getchar();
    g_stopRequested.exchange(true);
    TunnelController::Instance().RefuseNewStarts();
    WakePipeServer();
    pipeThread.join();
    TunnelController::Instance().Stop();
    TunnelController::Instance().Shutdown();
    return 0;
}

}  // namespace

// The factory is installed before either path can call TunnelController::Instance, because the
// controller builds its services only once, on first use.
int wmain(int argc, wchar_t** argv) {
    try {
        g_steps = ComposeProductionService();
        std::vector<std::string> args;
        // Index 0, the program path, is skipped, so args holds only the user's arguments.
        for (int i = 1; i < argc; ++i) args.push_back(qt::WideToUtf8(argv[i]));
        if (IsConsoleModeArgument(args)) return RunConsoleMode();

        // A writable array, because the table entry takes a non-const wide string.
        wchar_t name[] = L"QuarnetTunnel";
        SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
        // Blocks until the service has stopped; on failure the Win32 error code becomes the
        // process exit code.
        if (::StartServiceCtrlDispatcherW(table)) return 0;
        DWORD err = ::GetLastError();
        TunnelLog("StartServiceCtrlDispatcher failed: " + std::to_string(err));
        return static_cast<int>(err);
    } catch (...) {
        TunnelLog("QuarnetTunnel: exiting after an unexpected error");
        return 1;
    }
}

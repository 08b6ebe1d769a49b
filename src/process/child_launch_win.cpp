// Hidden Xray and tun2socks processes with their output pumped into diagnostics.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "process/child_output.h"
#include "process/child_processes.h"
#include "process/xray_command.h"

namespace fs = std::filesystem;

namespace qt::process {
namespace {

class ProcessHandles final : public Child {
public:
    // Runs when a record is dropped without TerminateNow, as on replacement or Reset. The child
    // gets up to 1.5 s to exit on its own, then is forced to end with up to 3 s more, so
    // destruction can block about 4.5 s. The handles close afterwards through their UniqueHandle
    // members.
    ~ProcessHandles() override {
        if (process) {
            if (::WaitForSingleObject(process.get(), 1500) != WAIT_OBJECT_0) {
                ::TerminateProcess(process.get(), 0);
                ::WaitForSingleObject(process.get(), 3000);
            }
        }
    }

    bool IsAlive() const override {
        if (!process) return false;
        DWORD code = 0;
        // A failed query counts as not alive.
        if (!::GetExitCodeProcess(process.get(), &code)) return false;
        return code == STILL_ACTIVE;
    }

    void TerminateNow() override {
        if (process) {
            ::TerminateProcess(process.get(), 0);
            ::WaitForSingleObject(process.get(), 80);
        }
        // Resetting every handle is what makes a second call do nothing and lets the destructor
        // skip its waits. pid is left as it was.
        process.reset();
        thread.reset();
        stdoutRead.reset();
        stderrRead.reset();
    }

    unsigned long ProcessId() const override { return pid; }

    UniqueHandle process;
    UniqueHandle thread;
    UniqueHandle stdoutRead;  // held only until a pump takes it
    UniqueHandle stderrRead;
    DWORD pid = 0;
};

enum class PumpKind { kXray, kTun2Socks };

// The thread owns the read end and closes it when the pipe ends (normally
// when the child exits). It touches nothing but the sink.
void StartPump(UniqueHandle readEnd, const char* stream, PumpKind kind, const DiagnosticSink& sink) {
    try {
        // The lambda captures the sink and the stream name by value, so the detached thread can
        // outlive the caller and the plan that supplied the name.
        std::thread([h = std::move(readEnd), name = std::string(stream), kind, sink]() {
            try {
                // The extra byte leaves room for the terminator written after a full 4096-byte
                // read.
                std::vector<char> buf(kPumpChunkBytes + 1);
                for (;;) {
                    DWORD got = 0;
                    // Once every write end is closed, ReadFile fails or returns zero. That ends
                    // the loop, and the read end closes with the lambda.
                    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(kPumpChunkBytes), &got, nullptr) ||
                        got == 0)
                        break;
                    buf[got] = '\0';
                    const std::string_view chunk(buf.data(), got);
                    // Xray chunks are always forwarded. tun2socks chunks reach both standard error
                    // and the log only when Tun2SocksChunkText keeps them.
                    if (kind == PumpKind::kXray) {
                        sink.Err(XrayPumpText(name, chunk));
                    } else if (auto text = Tun2SocksChunkText(chunk)) {
                        sink.Err(Tun2SocksStderrLine(name, *text));
                        sink.Log(Tun2SocksLogLine(name, *text));
                    }
                }
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread: the read end is closed with the lambda, the child sees a
        // broken pipe instead of blocking on a full one.
    }
}

struct OutputPipe {
    UniqueHandle read;
    UniqueHandle write;
};

// Inheritable write end for the child, private read end for the pump.
bool MakeOutputPipe(OutputPipe& pipe) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE r = nullptr, w = nullptr;
    // Both ends start out inheritable through sa. The read end's flag is cleared afterwards, so
    // only the write end is meant to pass to the child.
    if (!::CreatePipe(&r, &w, &sa, 0)) return false;
    pipe.read.reset(r);
    pipe.write.reset(w);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    return true;
}

struct LaunchPlan {
    std::string commandLine;
    fs::path program;
    PumpKind kind;
    const char* stdoutPipeFailure;
    const char* stderrPipeFailure;
};

std::unique_ptr<ProcessHandles> Launch(const LaunchPlan& plan, const DiagnosticSink& sink, DWORD& error) {
    error = 0;
    OutputPipe out, err;
    // A failed pipe is reported but does not stop the launch: that stream falls back to the
    // service's own standard handle.
    const bool haveOut = MakeOutputPipe(out);
    if (!haveOut) sink.Err(std::string(plan.stdoutPipeFailure) + "\n");
    const bool haveErr = MakeOutputPipe(err);
    if (!haveErr) sink.Err(std::string(plan.stderrPipeFailure) + "\n");

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = haveOut ? out.write.get() : ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = haveErr ? err.write.get() : ::GetStdHandle(STD_ERROR_HANDLE);

    const std::string workDir = WideToAnsi(plan.program.parent_path().wstring());
    // CreateProcessA may modify its command-line buffer, so it gets a mutable, NUL-terminated
    // copy.
    std::vector<char> line(plan.commandLine.begin(), plan.commandLine.end());
    line.push_back('\0');
    PROCESS_INFORMATION pi{};
    // Handle inheritance must be on for the pipe write ends to reach the child. An empty working
    // folder, for a program path with no parent, lets the child start in the service's current
    // folder.
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
        error = ::GetLastError();
        return nullptr;  // the pipes close with their owners
    }
    auto record = std::make_unique<ProcessHandles>();
    record->process.reset(pi.hProcess);
    record->thread.reset(pi.hThread);
    record->pid = pi.dwProcessId;
    // Only the child may hold the write ends, or the pumps never see the end.
    out.write.reset();
    err.write.reset();
    record->stdoutRead = std::move(out.read);
    record->stderrRead = std::move(err.read);
    // Moving the read end into the pump empties the record's member again, so a running child's
    // record normally holds no read end.
    if (record->stdoutRead) StartPump(std::move(record->stdoutRead), "stdout", plan.kind, sink);
    if (record->stderrRead) StartPump(std::move(record->stderrRead), "stderr", plan.kind, sink);
    return record;
}

class SystemLauncher final : public ChildLauncher {
public:
    explicit SystemLauncher(DiagnosticSink sink) : sink_(std::move(sink)) {}

    std::unique_ptr<Child> LaunchXray(const fs::path& xrayPath, const fs::path& configPath) override {
        // In VPN mode geoip.dat and geosite.dat lie next to xray.exe, its own
        // default asset folder, so XRAY_LOCATION_ASSET is left as it is.
        LaunchPlan plan{XrayRunCommandLine(WideToAnsi(xrayPath.wstring()), WideToAnsi(configPath.wstring())),
                        xrayPath, PumpKind::kXray, "VPN Service: Failed to create Xray stdout pipe",
                        "VPN Service: Failed to create Xray stderr pipe"};
        DWORD error = 0;
        // The Win32 error code is dropped here; the caller learns only that the result is null.
        return Launch(plan, sink_, error);
    }

    std::unique_ptr<Child> LaunchTun2Socks(const fs::path& tun2socksPath, std::uint16_t socksPort) override {
        LaunchPlan plan{Tun2SocksCommandLine(WideToAnsi(tun2socksPath.wstring()), socksPort), tun2socksPath,
                        PumpKind::kTun2Socks, "VPN Service: Failed to create stdout pipe",
                        "VPN Service: Failed to create stderr pipe"};
        // Logged before the launch, so the command is visible even when CreateProcess fails.
        sink_.Err("VPN Service: Starting Tun2Socks with command: " + plan.commandLine + "\n");
        DWORD error = 0;
        auto record = Launch(plan, sink_, error);
        if (!record) {
            sink_.Err("VPN Service: Failed to launch tun2socks. Error code: " +
                      std::to_string(static_cast<unsigned long>(error)) + "\n");
            sink_.Err("VPN Service: Make sure the application is running as Administrator!\n");
            return nullptr;
        }
        sink_.Err("VPN Service: Tun2Socks process started successfully (PID: " +
                  std::to_string(static_cast<unsigned long>(record->pid)) + ")\n");
        return record;
    }

private:
    DiagnosticSink sink_;
};

}  // namespace

// The sink is moved into the launcher, and each pump thread later takes its own copy.
std::unique_ptr<ChildLauncher> MakeSystemLauncher(DiagnosticSink sink) {
    return std::make_unique<SystemLauncher>(std::move(sink));
}

}  // namespace qt::process

// Sequential status round trips against the running service, compared with a
// floor measured in the same run: a minimal synchronous pipe server that
// answers every request with a fixed reply.
//   pipe_bench [N]          run both and print median / p99 (ms)
//   pipe_bench floor-server (internal) the floor server
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/win_handles.h"
#include "ipc/frame.h"

namespace {

// Name of the floor server's own pipe, so the floor server and the service can listen at the same
// time.
const char kFloorPipe[] = "\\\\.\\pipe\\QuarnetTunnelBenchFloor";
const std::string kReply = "OK running=0 tunnel=0 up=0 down=0";

// Reads exactly n bytes, looping because a pipe read may return fewer; returns false on a read
// error or a zero-byte read, which would otherwise loop forever.
bool ReadN(HANDLE h, void* buf, DWORD n) {
    DWORD got = 0;
    while (got < n) {
        DWORD r = 0;
        if (!::ReadFile(h, static_cast<char*>(buf) + got, n - got, &r, nullptr) || r == 0) return false;
        got += r;
    }
    return true;
}

// A single-instance server that handles one client per pass. It creates the pipe, waits for a
// client, reads the 8-byte request header whose bytes 4-7 give the payload length, drains the
// payload, writes the encoded reply and disconnects. It returns 1 only if the pipe cannot be
// created.
int FloorServer() {
    for (;;) {
        qt::UniqueFile pipe(::CreateNamedPipeA(kFloorPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                               65536, 0, nullptr));
        if (!pipe) return 1;
        // ERROR_PIPE_CONNECTED means the client connected between creation and this call, which
        // counts as success; any other failure drops this instance and starts over.
        if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) continue;
        unsigned char header[8];
        if (ReadN(pipe.get(), header, 8)) {
            std::string payload(qt::ReadU32Le(header + 4), '\0');
            if (payload.empty() || ReadN(pipe.get(), payload.data(), static_cast<DWORD>(payload.size()))) {
                std::string out = qt::ipc::EncodeReply(kReply);
                DWORD w = 0;
                ::WriteFile(pipe.get(), out.data(), static_cast<DWORD>(out.size()), &w, nullptr);
                ::FlushFileBuffers(pipe.get());
            }
        }
        ::DisconnectNamedPipe(pipe.get());
    }
}

// One request on a fresh connection, as the UI makes it; returns ms or -1.
double RoundTrip(const char* pipeName) {
    // The clock runs from before the first open attempt, so connecting and closing are part of
    // each sample.
    auto t0 = std::chrono::steady_clock::now();
    HANDLE h = INVALID_HANDLE_VALUE;
    // Up to 5000 open attempts: a busy pipe waits up to 20 ms for a free instance, a missing pipe
    // retries at once, and any other error fails the sample.
    for (int i = 0; i < 5000 && h == INVALID_HANDLE_VALUE; ++i) {
        h = ::CreateFileA(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = ::GetLastError();
            if (e != ERROR_PIPE_BUSY && e != ERROR_FILE_NOT_FOUND) return -1;
            if (e == ERROR_PIPE_BUSY) ::WaitNamedPipeA(pipeName, 20);
        }
    }
    if (h == INVALID_HANDLE_VALUE) return -1;
    qt::UniqueFile conn(h);
    std::string req = qt::ipc::EncodeRequest(qt::ipc::kStatus, "");
    DWORD w = 0;
    if (!::WriteFile(h, req.data(), static_cast<DWORD>(req.size()), &w, nullptr)) return -1;
    unsigned char len[4];
    // The reply is a 4-byte little-endian length followed by that many bytes of text.
    if (!ReadN(h, len, 4)) return -1;
    std::string text(qt::ReadU32Le(len), '\0');
    if (!text.empty() && !ReadN(h, text.data(), static_cast<DWORD>(text.size()))) return -1;
    conn.reset();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
    double median = 0, p99 = 0;
    int failures = 0;
    std::vector<double> samples;
    // A negative time is a failed round trip, counted apart and kept out of the percentiles.
    void Add(double ms) {
        if (ms < 0) ++failures;
        else samples.push_back(ms);
    }
    void Finish() {
        if (samples.empty()) return;
        std::sort(samples.begin(), samples.end());
        // Upper median: 500 samples give index 250.
        median = samples[samples.size() / 2];
        // Nearest-rank p99, clamped to the last index: for 50 samples, 50 * 0.99 truncates to 49,
        // which is the maximum.
        p99 = samples[std::min(samples.size() - 1, static_cast<size_t>(samples.size() * 0.99))];
    }
};

struct Child {
    qt::UniqueHandle process;
    qt::UniqueHandle stdinWrite;
    bool Start(std::string cmd) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) return false;
        qt::UniqueHandle readEnd(r);
        stdinWrite.reset(w);
        ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
        qt::UniqueFile nul(::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = r;
        si.hStdOutput = nul.get();
        si.hStdError = nul.get();
        PROCESS_INFORMATION pi{};
        // Taking cmd by value gives CreateProcessA the writable buffer it requires.
        if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                              &pi))
            return false;
        ::CloseHandle(pi.hThread);
        process.reset(pi.hProcess);
        return true;
    }
    // Writes a newline to the child's stdin, waits up to 5 s for it to exit, and terminates it
    // after that.
    ~Child() {
        if (stdinWrite) {
            DWORD w = 0;
            ::WriteFile(stdinWrite.get(), "\n", 1, &w, nullptr);
        }
        if (process && ::WaitForSingleObject(process.get(), 5000) != WAIT_OBJECT_0)
            ::TerminateProcess(process.get(), 1);
    }
};

// Folder of this executable without the trailing separator; the service binary is looked for
// beside it.
std::string BinDir() {
    char buf[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string p(buf, n);
    return p.substr(0, p.find_last_of("\\/"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "floor-server") return FloorServer();
    // A given count is raised to at least 50, so "10" or a non-number gives 50; the default is 500
    // when no count is given.
    const int n = argc >= 2 ? std::max(50, std::atoi(argv[1])) : 500;
    Stats floor, ours;
    Child floorServer, service;
    if (!floorServer.Start("\"" + std::string(argv[0]) + "\" floor-server")) return 2;
    if (!service.Start("\"" + BinDir() + "\\QuarnetTunnel.exe\" --console")) return 2;
    for (int i = 0; i < 20; ++i) {  // warm-up, and wait until both answer
        RoundTrip(kFloorPipe);
        RoundTrip(qt::ipc::kPipeName);
    }
    // Alternate the two so both see the same machine load.
    for (int i = 0; i < n; ++i) {
        floor.Add(RoundTrip(kFloorPipe));
        ours.Add(RoundTrip(qt::ipc::kPipeName));
    }
    floor.Finish();
    ours.Finish();
    ::TerminateProcess(floorServer.process.get(), 0);
    floorServer.stdinWrite.reset();
    std::printf("round trips: %d each, alternating (status request, one connection per request)\n", n);
    std::printf("floor   : median %.3f ms  p99 %.3f ms  failures %d\n", floor.median, floor.p99, floor.failures);
    std::printf("service : median %.3f ms  p99 %.3f ms  failures %d\n", ours.median, ours.p99, ours.failures);
    const double rMedian = floor.median > 0 ? ours.median / floor.median : 0;
    const double rP99 = floor.p99 > 0 ? ours.p99 / floor.p99 : 0;
    // Within goal requires a median ratio of at most 1.3, a p99 ratio of at most 2.0 and no failed
    // service round trip; a ratio of 0 means the floor had no successful sample.
    std::printf("ratio   : median %.2fx (goal <= 1.30x)  p99 %.2fx (goal <= 2.00x)  -> %s\n", rMedian, rP99,
                (rMedian <= 1.3 && rP99 <= 2.0 && ours.failures == 0) ? "within goal" : "OUTSIDE goal");
    return 0;
}

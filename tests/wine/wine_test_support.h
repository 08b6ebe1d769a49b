#pragma once
// Helpers for end-to-end tests that run the real executables under Wine.
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/win_handles.h"
#include "ipc/pipe_client.h"

namespace qtwine {

// The folder this test program runs from: the install folder of the build.
std::wstring BinDir();
std::string ReadFileBytes(const std::string& path);
std::uint64_t FileSize(const std::string& path);

// The shared log, read from a byte offset on.
std::string LogSince(std::uint64_t offset);
std::uint64_t LogSize();
// Polls the log until `needle` appears after `offset` or the time runs out.
bool WaitForLog(std::uint64_t offset, const std::string& needle, unsigned timeoutMs);

// A child process with its stdin on a pipe we hold and its output discarded.
class ChildProcess {
public:
    bool Start(const std::wstring& commandLine, const std::wstring& workingDir = L"");
    bool WriteStdin(const std::string& bytes);
    void CloseStdin() { stdinWrite_.reset(); }
    // Waits for exit; returns the exit code or -1 on time-out.
    long Wait(unsigned timeoutMs);
    void Kill();
    HANDLE process() const { return process_.get(); }
    ~ChildProcess() { Kill(); }

private:
    qt::UniqueHandle process_;
    qt::UniqueHandle stdinWrite_;
};

// QuarnetTunnel.exe --console from the install folder, ready when it answers.
class ConsoleService {
public:
    bool Start();
    // Presses Enter; returns the exit code (or -1 if it did not end in time).
    long StopWithEnter();
    ChildProcess& child() { return child_; }

private:
    ChildProcess child_;
};

qt::ipc::ClientResult Request(std::uint32_t command, const std::string& payload, std::string& reply);
// Runs a program to completion and returns its exit code (-1 on time-out).
long RunToExit(const std::wstring& commandLine, unsigned timeoutMs);

}  // namespace qtwine

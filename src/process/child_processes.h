#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "process/diagnostics.h"

namespace qt::process {

// One launched child as the service holds it (on Windows: its process and
// thread handles and any pipe read end no pump has taken yet).
// Destroying a child that still runs gives it 1.5 s to end on its own, then
// terminates it and waits up to 3 s more; every handle is closed once.
class Child {
public:
    virtual ~Child() = default;
    // The process exists and has not exited yet.
    virtual bool IsAlive() const = 0;
    // Terminate with exit code 0, wait up to 80 ms, release everything.
    // Afterwards the record is empty; calling it again does nothing.
    virtual void TerminateNow() = 0;
    virtual unsigned long ProcessId() const = 0;
};

// Starts the two children; the system implementation starts real processes
// with their output pumped into a DiagnosticSink.
class ChildLauncher {
public:
    virtual ~ChildLauncher() = default;
    // Null when the process could not be started.
    virtual std::unique_ptr<Child> LaunchXray(const std::filesystem::path& xrayPath,
                                              const std::filesystem::path& configPath) = 0;
    virtual std::unique_ptr<Child> LaunchTun2Socks(const std::filesystem::path& tun2socksPath,
                                                   std::uint16_t socksPort) = 0;
};

// Hidden processes with redirected output. Windows only.
std::unique_ptr<ChildLauncher> MakeSystemLauncher(DiagnosticSink sink = DefaultDiagnostics());

// The Xray and tun2socks slots of the VPN service. The connect worker
// replaces them while a stop may terminate them from another thread; the
// mutex makes each slot change atomic, and a terminate that arrives while a
// launch is under way wins: the new child is terminated at once and the
// launch reports failure, so a stop never leaves a child behind.
class ChildProcesses {
public:
    explicit ChildProcesses(std::unique_ptr<ChildLauncher> launcher);
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    // Destroys the old record of the slot (see Child), then launches.
    bool StartXray(const std::filesystem::path& xrayPath, const std::filesystem::path& configPath);
    bool StartTun2Socks(const std::filesystem::path& tun2socksPath, std::uint16_t socksPort);

    bool IsXrayAlive() const;
    bool IsTun2SocksAlive() const;
    // A record is held (launched, and not yet terminated or dropped).
    bool HasXray() const;
    bool HasTun2Socks() const;

    // Terminate the child and drop its record.
    void TerminateXray();
    void TerminateTun2Socks();
    void TerminateAll();

    // Drops both records the way a replacement does (grace period, then terminate).
    void Reset();

private:
    enum Slot { kXray = 0, kTun2Socks = 1 };
    bool Start(Slot slot, const std::function<std::unique_ptr<Child>()>& launch);
    bool IsAlive(Slot slot) const;
    bool Has(Slot slot) const;
    void Terminate(Slot slot);

    std::unique_ptr<ChildLauncher> launcher_;
    mutable std::mutex mutex_;
    std::unique_ptr<Child> slots_[2];
    // Bumped by every terminate or reset; a launch that sees it change was overtaken.
    std::uint64_t epoch_[2] = {0, 0};
};

}  // namespace qt::process

#pragma once
// Proxy mode: Xray runs as a local proxy on the configuration the UI sent and
// the system proxy points at its SOCKS inbound. A start is answered at once;
// a worker thread writes and edits the configuration file, launches Xray,
// sets the system proxy and starts the statistics thread, then watches Xray.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "process/child_processes.h"
#include "proxy/proxy_stats.h"
#include "proxy/system_proxy.h"
#include "service/mode_services.h"
#include "xrayconfig/loopback_ports.h"

namespace qt::proxy {

// The generated configuration files.
class ConfigFiles {
public:
    virtual ~ConfigFiles() = default;
    // Writes the text to a new file (a fresh name per call) and returns its path.
    virtual std::optional<std::filesystem::path> WriteNew(const std::string& text) = 0;
    // The whole file as bytes, or nothing when it cannot be read.
    virtual std::optional<std::string> Read(const std::filesystem::path& path) = 0;
    virtual bool Rewrite(const std::filesystem::path& path, const std::string& text) = 0;
    virtual bool Exists(const std::filesystem::path& path) = 0;
    // Every error is ignored.
    virtual void Remove(const std::filesystem::path& path) = 0;
};

// Files under <temp>\velune, named by the clock. Portable.
std::unique_ptr<ConfigFiles> MakeTempConfigFiles(std::filesystem::path tempDir);

// Runs "xray.exe <arguments>" to completion (killed after the time limit) and
// collects its output; true when the process could be started.
using XrayQuery = std::function<bool(const std::filesystem::path& xrayPath, const std::string& arguments,
                                     std::string& output)>;

struct ProxyTimings {
    std::chrono::milliseconds launchSettle{500};  // after CreateProcess, before asking whether Xray lives
    std::chrono::milliseconds proxySettle{500};   // before the SOCKS port is read and the proxy set
    std::chrono::milliseconds watchInterval{500};
    std::chrono::milliseconds statsInterval{1000};
};

// Everything proxy mode touches outside its own memory.
struct ProxyPlatform {
    std::optional<std::filesystem::path> xrayPath;  // found once, when the service is made
    std::function<std::unique_ptr<process::ChildLauncher>()> makeLauncher;
    ConfigFiles* files = nullptr;
    SystemProxy* systemProxy = nullptr;
    // The SID of the user who started proxy mode (empty when unknown), and
    // where that user's own settings are changed. Either may be null.
    std::function<std::string()> callerSid;
    UserProxySettings* userProxy = nullptr;
    XrayQuery query;
    xrayconfig::LoopbackPorts* ports = nullptr;  // null: the machine's sockets
    // Called before each launch: find the folder with geoip.dat and export it
    // to the children when it is not the executable's own.
    std::function<void(const std::filesystem::path& xrayPath)> prepareAssets;
    // Standard error text (callers add the line end); null: std::cerr.
    std::function<void(std::string_view)> stderrText;
    ProxyTimings timings;
};

class ProxyService final : public IProxyService {
public:
    explicit ProxyService(ProxyPlatform platform);
    ~ProxyService() override;
    ProxyService(const ProxyService&) = delete;
    ProxyService& operator=(const ProxyService&) = delete;

    bool Start(const std::string& configText) override;
    void Stop() override;
    void GetTrafficStats(std::int64_t& up, std::int64_t& down) override;

    // The proxy is wanted (a start was accepted and neither a stop nor an
    // Xray exit or worker failure has ended it).
    bool Running() const { return running_.load(); }
    std::string ApiAddress() const;
    std::filesystem::path ConfigPath() const;

private:
    void StopLocked();
    void Worker();
    void WorkerSteps();
    bool LaunchProxyXray(const std::filesystem::path& configPath);
    void PrepareConfigFile(const std::filesystem::path& configPath);
    int DetectProxyPort(const std::filesystem::path& configPath);
    void StatsLoop(ApiEndpoint endpoint);
    void UpdateProxyStats(const ApiEndpoint& endpoint);
    // Sleeps up to `d`; returns early, false, once the proxy is no longer wanted.
    bool Pause(std::chrono::milliseconds d);
    void SetNotRunning();
    void Err(const std::string& line) const;
    void RemoveProxyConfigFile();
    void SetCallerProxy(int port);
    void ClearCallerProxy();

    ProxyPlatform platform_;
    std::mutex lifecycleMutex_;  // Start, Stop and destruction, one at a time
    std::atomic<bool> running_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread workerThread_;
    std::thread statsThread_;  // started only by the worker
    std::string configText_;
    process::ChildProcesses children_;

    mutable std::mutex fieldsMutex_;  // the worker writes these, status readers read them
    std::filesystem::path tempConfigPath_;
    std::string apiAddress_ = kDefaultProxyApiAddress;
    std::optional<ApiEndpoint> apiClient_;
    std::string callerProxySid_;  // whose settings this run changed

    std::mutex statsMutex_;
    std::uint64_t uplinkBytes_ = 0;
    std::uint64_t downlinkBytes_ = 0;
};

}  // namespace qt::proxy

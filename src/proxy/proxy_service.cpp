/*
 * Runs proxy mode. Start checks the configuration text and spawns a worker that writes a temporary
 * config file, injects proxy settings and launches Xray. The worker then points the system proxy
 * and the caller's proxy at the detected port, starts a statistics thread and watches Xray.
 * running_ is the shared stop flag, and Pause waits on wake_, so a stop wakes both threads at
 * once. Start and Stop are serialized by lifecycleMutex_; fieldsMutex_ guards the path, API
 * address, client and caller SID, and statsMutex_ guards the byte counters.
 */
#include "proxy/proxy_service.h"

#include <fstream>
#include <iostream>
#include <system_error>

#include "process/path_text.h"
#include "proxy/xray_search.h"
#include "xrayconfig/proxy_injection.h"
#include "xrayconfig/sanitize.h"

namespace fs = std::filesystem;

namespace qt::proxy {

namespace {

// Keeps config files under a temporary folder; each WriteNew names a new file from the current
// time in milliseconds through ProxyConfigPath.
class TempConfigFiles final : public ConfigFiles {
public:
    explicit TempConfigFiles(fs::path tempDir) : tempDir_(std::move(tempDir)) {}

    std::optional<fs::path> WriteNew(const std::string& text) override {
        fs::path path;
        try {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            path = ProxyConfigPath(tempDir_, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
            // Creating the folder can throw; that, or a failing path build, is reported and gives
            // nullopt.
            fs::create_directories(path.parent_path());
        } catch (const std::exception& e) {
            std::cerr << "Error writing config file: " << e.what() << std::endl;
            return std::nullopt;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return std::nullopt;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // Checked after close, so a failed flush also counts as a failed write.
        if (!out) return std::nullopt;
        return path;
    }

    std::optional<std::string> Read(const fs::path& path) override {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only a hard read error fails; reaching the end sets eof and failbit, which is expected
        // here.
        if (in.bad()) return std::nullopt;
        return bytes;
    }

    bool Rewrite(const fs::path& path, const std::string& text) override {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        return static_cast<bool>(out);
    }

    bool Exists(const fs::path& path) override {
        std::error_code ec;
        return fs::exists(path, ec);
    }

    void Remove(const fs::path& path) override {
        std::error_code ec;
        fs::remove(path, ec);
    }

private:
    fs::path tempDir_;
};

}  // namespace

std::unique_ptr<ConfigFiles> MakeTempConfigFiles(fs::path tempDir) {
    return std::make_unique<TempConfigFiles>(std::move(tempDir));
}

ProxyService::ProxyService(ProxyPlatform platform)
    : platform_(std::move(platform)),
      children_(platform_.makeLauncher ? platform_.makeLauncher() : nullptr) {}

ProxyService::~ProxyService() {
    try {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        // Stops under the lifecycle lock, then removes the config file once more; failures are
        // swallowed because a destructor must not throw.
        StopLocked();
        RemoveProxyConfigFile();
    } catch (...) {
    }
}

void ProxyService::Err(const std::string& line) const {
    try {
        if (platform_.stderrText)
            platform_.stderrText(line + "\n");
        else
            std::cerr << line << std::endl;
    } catch (...) {
    }
}

bool ProxyService::Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // Returns early when the flag drops. The result is true only if the service is still running
    // after the wait, so callers stop on false.
    wake_.wait_for(lock, d, [this] { return !running_.load(); });
    return running_.load();
}

void ProxyService::SetNotRunning() {
    {
        // The flag is set under wakeMutex_, so a Pause between its predicate check and its wait
        // cannot miss the notify.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_.store(false);
    }
    wake_.notify_all();
}

std::string ProxyService::ApiAddress() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return apiAddress_;
}

fs::path ProxyService::ConfigPath() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return tempConfigPath_;
}

bool ProxyService::Start(const std::string& configText) {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    try {
        // A running service is stopped first, so Start restarts with the new text.
        if (running_.load()) StopLocked();
        // A worker that ended by itself (Xray exited, a step failed) leaves
        // its threads to be joined here.
        if (workerThread_.joinable()) workerThread_.join();
        if (statsThread_.joinable()) statsThread_.join();

        // Only a balance check is made here, and the text is stored only once it passes.
        if (!xrayconfig::IsBalancedJson(configText)) {
            Err("Invalid Xray configuration JSON");
            return false;
        }
        configText_ = configText;
        if (!platform_.xrayPath || platform_.xrayPath->empty()) {
            Err("Xray executable not found. Please ensure xray.exe is available.");
            return false;
        }
        // Set before the thread starts, so the worker's first check sees it; it is reset if the
        // thread cannot be created.
        running_.store(true);
        try {
            workerThread_ = std::thread(&ProxyService::Worker, this);
        } catch (...) {
            running_.store(false);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void ProxyService::Stop() {
    try {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        StopLocked();
    } catch (...) {
        // Stop never fails to its caller.
    }
}

void ProxyService::StopLocked() {
    SetNotRunning();
    // The worker first: it is the only one that starts the statistics thread
    // and sets the system proxy, so once it is joined neither can happen any
    // more. Both threads see the cleared flag within one pause slice.
    if (workerThread_.joinable()) workerThread_.join();
    if (statsThread_.joinable()) statsThread_.join();
    // Cleared after the joins: a worker that was still starting may have set
    // it after the flag went down.
    if (platform_.systemProxy) ClearSystemProxy(*platform_.systemProxy);
    // The caller's per-user proxy is undone with the SID that SetCallerProxy remembered.
    ClearCallerProxy();
    // Reset only after the joins, so no thread is using children_ during the reset.
    children_.Reset();
    {
        std::lock_guard<std::mutex> fields(fieldsMutex_);
        apiClient_.reset();
    }
    // The path itself stays in tempConfigPath_ until the next write replaces it.
    RemoveProxyConfigFile();
    std::lock_guard<std::mutex> stats(statsMutex_);
    uplinkBytes_ = 0;
    downlinkBytes_ = 0;
}

void ProxyService::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    up = static_cast<std::int64_t>(uplinkBytes_);
    down = static_cast<std::int64_t>(downlinkBytes_);
}

void ProxyService::RemoveProxyConfigFile() {
    try {
        const fs::path path = ConfigPath();
        if (!path.empty() && platform_.files && platform_.files->Exists(path)) platform_.files->Remove(path);
    } catch (...) {
    }
}

void ProxyService::SetCallerProxy(int port) {
    try {
        if (!platform_.userProxy || !platform_.callerSid) return;
        const std::string sid = platform_.callerSid();
        // Only text that IsSidText accepts is used; otherwise no user's settings are touched.
        if (!IsSidText(sid)) return;
        {
            // Remembered before the write: a stop clears whatever it may have changed.
            std::lock_guard<std::mutex> fields(fieldsMutex_);
            callerProxySid_ = sid;
        }
        // Points the user's proxy at localhost on the port DetectProxyPort found.
        if (!platform_.userProxy->Apply(sid, SetProxyOptions("localhost", port)))
            Err("Warning: Failed to set the proxy for user " + sid);
    } catch (...) {
    }
}

void ProxyService::ClearCallerProxy() {
    try {
        std::string sid;
        {
            std::lock_guard<std::mutex> fields(fieldsMutex_);
            sid.swap(callerProxySid_);
        }
        if (!sid.empty() && platform_.userProxy) platform_.userProxy->Apply(sid, ClearProxyOptions());
    } catch (...) {
    }
}

void ProxyService::Worker() {
    try {
        WorkerSteps();
    } catch (...) {
        // An exception anywhere in the steps is reported and drops the flag, so a later Start
        // joins this thread.
        Err("Proxy worker failed");
        SetNotRunning();
    }
}

void ProxyService::WorkerSteps() {
    if (!running_.load()) return;
    std::optional<fs::path> path;
    // The text is sanitized before writing; without a files facility, the write counts as failed.
    if (platform_.files) path = platform_.files->WriteNew(xrayconfig::SanitizeForWrite(configText_));
    if (!path) {
        Err("Failed to write Xray configuration file");
        SetNotRunning();
        return;
    }
    {
        std::lock_guard<std::mutex> fields(fieldsMutex_);
        // Published before the next check, so a stop that follows removes this file.
        tempConfigPath_ = *path;
    }
    if (!running_.load()) return;  // the stop removes the file

    if (!LaunchProxyXray(*path)) {
        // A launch cut short by a stop is not a failure to report.
        if (!running_.load()) return;
        Err("Failed to start Xray process");
        // Removed before the flag drops, so a run that reads as ended has cleaned up.
        RemoveProxyConfigFile();
        SetNotRunning();
        return;
    }

    // A stop during the settle pause ends the worker before any proxy setting is made.
    if (!Pause(platform_.timings.proxySettle)) return;
    const int port = DetectProxyPort(*path);
    // A stop between the settle pause and here skips setting any proxy.
    if (!running_.load()) return;
    if (platform_.systemProxy && SetSystemProxy(*platform_.systemProxy, "localhost", port))
        Err("System proxy set to localhost:" + std::to_string(port));
    else
        Err("Warning: Failed to set system proxy. Proxy mode may not work correctly.");
    SetCallerProxy(port);

    ApiEndpoint endpoint;
    {
        std::lock_guard<std::mutex> fields(fieldsMutex_);
        // apiAddress_ may have been set by PrepareConfigFile; the parsed endpoint is stored and
        // also handed to the statistics thread.
        endpoint = ParseApiEndpoint(apiAddress_);
        apiClient_ = endpoint;
    }
    if (!running_.load()) return;
    // The thread gets its own copy of the endpoint.
    statsThread_ = std::thread(&ProxyService::StatsLoop, this, endpoint);

    // Xray is checked once per watch interval; a stop ends the loop when Pause returns false.
    while (Pause(platform_.timings.watchInterval)) {
        if (!children_.IsXrayAlive()) {
            Err("Xray process terminated unexpectedly");
            // Dropping the flag also ends the statistics thread at its next pause.
            SetNotRunning();
            return;
        }
    }
}

void ProxyService::PrepareConfigFile(const fs::path& configPath) {
    try {
        // Reads the written file back; an unreadable file leaves both the file and the API address
        // untouched.
        auto bytes = platform_.files->Read(configPath);
        if (!bytes) return;
        // Ports come from the platform when given, otherwise from the system's loopback ports.
        xrayconfig::LoopbackPorts& ports = platform_.ports ? *platform_.ports : xrayconfig::SystemLoopbackPorts();
        xrayconfig::ProxyInjection edited = xrayconfig::InjectProxyConfigText(xrayconfig::TextModeRead(*bytes), ports);
        std::string finalText = edited.changed ? edited.text : xrayconfig::TextModeRead(*bytes);
        // If the edited text cannot be written, Xray will read the original, so both the address
        // and the text searched fall back to it.
        if (edited.changed && !platform_.files->Rewrite(configPath, edited.text)) {
            edited.apiAddress.reset();  // not in the file Xray reads
            finalText = xrayconfig::TextModeRead(*bytes);
        }
        // An address found in the final text takes precedence over the one the injection reported.
        std::optional<std::string> detected = xrayconfig::DetectApiAddressInText(finalText);
        if (!detected) detected = edited.apiAddress;
        if (detected) {
            // The address ends up on a command line: only a plain host:port.
            if (auto accepted = AcceptApiAddress(*detected)) {
                std::lock_guard<std::mutex> fields(fieldsMutex_);
                apiAddress_ = *accepted;
                Err("Detected Xray API address: " + *accepted);
            } else {
                std::lock_guard<std::mutex> fields(fieldsMutex_);
                // An address that AcceptApiAddress rejects is replaced by the default rather than
                // dropped.
                apiAddress_ = kDefaultProxyApiAddress;
                Err("Ignoring unusable Xray API address; using " + std::string(kDefaultProxyApiAddress));
            }
        }
    } catch (...) {
        // The launch goes on with the file as it is.
    }
}

bool ProxyService::LaunchProxyXray(const fs::path& configPath) {
    if (!platform_.xrayPath || platform_.xrayPath->empty() || !platform_.files ||
        !platform_.files->Exists(configPath))
        return false;
    // Edited before Xray starts, so the process reads the injected settings.
    PrepareConfigFile(configPath);
    if (!running_.load()) return false;
    try {
        if (platform_.prepareAssets) platform_.prepareAssets(*platform_.xrayPath);
    } catch (...) {
    }
    if (!children_.StartXray(*platform_.xrayPath, configPath)) return false;
    // A stop during this pause ends the worker; the stop terminates Xray.
    if (!Pause(platform_.timings.launchSettle)) return false;
    // Being alive after launchSettle counts as a successful launch; an early exit is reset and
    // reported as a failure.
    if (children_.IsXrayAlive()) return true;
    children_.Reset();
    return false;
}

int ProxyService::DetectProxyPort(const fs::path& configPath) {
    std::optional<std::string> text;
    try {
        text = platform_.files->Read(configPath);
    } catch (...) {
        text.reset();
    }
    if (!text) {
        Err("Warning: Failed to read actual config file, using original");
        // Falls back to the original configuration text, which was never sanitized or injected.
        return xrayconfig::DetectProxyPortInText(configText_);
    }
    return xrayconfig::DetectProxyPortInText(xrayconfig::TextModeRead(*text));
}

void ProxyService::StatsLoop(ApiEndpoint endpoint) {
    try {
        while (running_.load()) {
            UpdateProxyStats(endpoint);
            if (!Pause(platform_.timings.statsInterval)) break;
        }
    } catch (...) {
    }
}

void ProxyService::UpdateProxyStats(const ApiEndpoint& endpoint) {
    if (!platform_.query || !platform_.xrayPath) return;
    std::string output;
    if (!platform_.query(*platform_.xrayPath, ProxyStatsArguments(endpoint), output)) return;
    const auto counters = ParseProxyStatsOutput(output);
    if (counters.empty()) return;  // nothing read: keep what was known
    const ProxyTraffic totals = SumProxyTraffic(counters);
    std::lock_guard<std::mutex> lock(statsMutex_);
    uplinkBytes_ = totals.uplink;
    downlinkBytes_ = totals.downlink;
}

}  // namespace qt::proxy

#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/mode_services.h"

inline constexpr char kInvalidConfigText[] = "Invalid VPN configuration. The server config could not be parsed.";
inline constexpr char kProxyUnavailableText[] = "Proxy service is unavailable.";
inline constexpr char kProxyStartFailedText[] =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to quar_net.exe.";
inline constexpr char kVpnUnavailableText[] = "VPN service is unavailable.";
inline constexpr char kShuttingDownText[] = "The tunnel service is shutting down.";

// True when the text can be handed to a mode service: not empty, not only
// blanks/tabs/CR/LF, and its first other character is '{' or '['.
bool LooksLikeJsonConfig(const std::string& configText);

// The one object between the control pipe and the two mode services.
class TunnelController {
public:
    explicit TunnelController(const ModeServiceFactory& factory);
    ~TunnelController();
    TunnelController(const TunnelController&) = delete;
    TunnelController& operator=(const TunnelController&) = delete;

    // The process-wide controller, created on first use from the factory the
    // composition root installed (no services at all if it installed none).
    static TunnelController& Instance();
    static void SetProcessFactory(ModeServiceFactory factory);

    bool Start(const std::string& configText, bool proxyMode, std::string* error = nullptr);
    void Stop();
    void Shutdown();
    // From now on every start is refused; called when the process begins to stop.
    void RefuseNewStarts();

    bool IsRunning() const { return running_.load(); }
    bool IsTunnelUp() const;
    void GetTrafficStats(std::int64_t& up, std::int64_t& down) const;

    // Counts accepted starts. The owner watchdog remembers the value of the
    // start its UI made and stops only that tunnel, never a newer one.
    std::uint64_t StartGeneration() const { return startGeneration_.load(); }
    // Stops the tunnel if it is running and still the one of that start.
    // Returns true when it stopped it (the log line is written first).
    bool StopIfStartedBy(std::uint64_t startGeneration, const std::string& logLine);

    // At process exit: stop the active mode and release both services.
    void StopAndReleaseServices();

private:
    void StopActiveModeLocked(bool recreateAdapter);
    std::shared_ptr<IVpnService> Vpn() const;
    std::shared_ptr<IProxyService> Proxy() const;

    std::mutex mutex_;  // serialises start and stop
    mutable std::mutex servicesMutex_;  // guards only the two pointers
    std::shared_ptr<IProxyService> proxy_;
    std::shared_ptr<IVpnService> vpn_;
    std::atomic<bool> running_{false};
    std::atomic<bool> proxyMode_{false};
    std::atomic<bool> refuseStarts_{false};
    std::atomic<std::uint64_t> startGeneration_{0};
    std::string lastConfig_;
};

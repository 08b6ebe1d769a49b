#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What the controller needs of the two ways a tunnel can run. The real VPN and
// proxy services implement these; tests plug in fakes.

class IVpnService {
public:
    virtual ~IVpnService() = default;
    // Empty text: accepted, the connect worker runs on. Otherwise the refusal text.
    virtual std::string Start(const std::string& configText) = 0;
    virtual void Stop(bool recreateAdapter) = 0;
    virtual void FinalCleanup() = 0;
    virtual bool IsTunnelUp() const = 0;
    virtual void GetStats(std::int64_t& up, std::int64_t& down) = 0;
    // Runs on the connect worker when it ends, whatever the reason.
    virtual void SetFinishedCallback(std::function<void()> onFinished) = 0;
};

class IProxyService {
public:
    virtual ~IProxyService() = default;
    virtual bool Start(const std::string& configText) = 0;
    virtual void Stop() = 0;
    virtual void GetTrafficStats(std::int64_t& up, std::int64_t& down) = 0;
};

// How the composition root makes the services; either may return null.
struct ModeServiceFactory {
    std::function<std::unique_ptr<IProxyService>()> makeProxy;
    std::function<std::unique_ptr<IVpnService>()> makeVpn;
};

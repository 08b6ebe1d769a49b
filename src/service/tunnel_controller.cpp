/*
 * Routes start, stop and status calls from the control pipe to one of two mode services, VPN or
 * proxy, which the installed factory builds once. mutex_ serialises starting and stopping.
 * servicesMutex_ guards only the two shared pointers, and status readers copy those pointers, so a
 * service outlives a concurrent release. running_ and proxyMode_ tell which service is active, and
 * startGeneration_ lets a caller stop only the tunnel of a given start. SetProcessFactory must run
 * before the first Instance call.
 */
#include "service/tunnel_controller.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "log/tunnel_log.h"

namespace {

// A function-local static, so the factory exists whenever SetProcessFactory or Instance first
// touches it, whatever the static initialisation order.
ModeServiceFactory& ProcessFactory() {
    static ModeServiceFactory factory;
    return factory;
}

// The text always goes to stderr, and also to *error when the caller passed somewhere to put it.
void ReportError(const std::string& text, std::string* error) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (error) *error = text;
}

}  // namespace

// For example, "  \r\n{...}" passes, while "" and "abc" fail.
bool LooksLikeJsonConfig(const std::string& configText) {
    std::string_view t = qt::TrimJsonSpace(configText);
    return !t.empty() && (t.front() == '{' || t.front() == '[');
}

TunnelController::TunnelController(const ModeServiceFactory& factory) {
    if (factory.makeProxy) proxy_ = factory.makeProxy();
    if (factory.makeVpn) vpn_ = factory.makeVpn();
    // When the VPN worker ends for any reason, running_ drops to false, so IsRunning follows a
    // worker that quit on its own.
    if (vpn_) vpn_->SetFinishedCallback([this] { running_.store(false); });
}

TunnelController::~TunnelController() { StopAndReleaseServices(); }

TunnelController& TunnelController::Instance() {
    // Created once and never freed: detached threads (watchdog, pumps) may still
    // ask it questions while the process exits. Its services are stopped and
    // released at exit instead.
    static TunnelController* instance = [] {
        auto* c = new TunnelController(ProcessFactory());
        // Registered inside the one-time initialiser, so it is registered exactly once.
        std::atexit([] { TunnelController::Instance().StopAndReleaseServices(); });
        return c;
    }();
    return *instance;
}

// Only a controller created after this call sees the new factory; an existing instance keeps its
// services.
void TunnelController::SetProcessFactory(ModeServiceFactory factory) { ProcessFactory() = std::move(factory); }

std::shared_ptr<IVpnService> TunnelController::Vpn() const {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    return vpn_;
}

std::shared_ptr<IProxyService> TunnelController::Proxy() const {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    return proxy_;
}

// Callers hold mutex_. The service that is stopped is chosen by proxyMode_ from the last start,
// whether or not that start succeeded.
void TunnelController::StopActiveModeLocked(bool recreateAdapter) {
    if (proxyMode_.load()) {
        if (auto proxy = Proxy()) proxy->Stop();
    } else {
        if (auto vpn = Vpn()) vpn->Stop(recreateAdapter);
    }
}

bool TunnelController::Start(const std::string& configText, bool proxyMode, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any running tunnel is stopped first, without recreating the adapter, even when the new start
    // is then refused.
    if (running_.exchange(false)) StopActiveModeLocked(false);

    if (refuseStarts_.load()) {
        ReportError(kShuttingDownText, error);
        return false;
    }
    if (!LooksLikeJsonConfig(configText)) {
        ReportError(kInvalidConfigText, error);
        return false;
    }
    lastConfig_ = configText;
    // Stored before the service accepts, so a failed start still switches which service the status
    // calls consult.
    proxyMode_.store(proxyMode);

    if (proxyMode) {
        auto proxy = Proxy();
        if (!proxy) {
            ReportError(kProxyUnavailableText, error);
            return false;
        }
        if (!proxy->Start(configText)) {
            ReportError(kProxyStartFailedText, error);
            return false;
        }
        // The proxy service has no finished callback, so only the stop paths clear running_ in
        // proxy mode.
        running_.store(true);
        // Only accepted starts count: the first accepted start makes the generation 1.
        startGeneration_.fetch_add(1);
        return true;
    }

    std::fprintf(stderr, "Starting VPN mode with Tun2Socks...\n");
    auto vpn = Vpn();
    if (!vpn) {
        ReportError(kVpnUnavailableText, error);
        return false;
    }
    // Set before the worker exists: a worker that ends at once clears it after,
    // so the flag can never stay set with no worker behind it.
    running_.store(true);
    std::string refusal = vpn->Start(configText);
    if (!refusal.empty()) {
        // A refused VPN start clears the flag set above, so IsRunning never reports a tunnel that
        // never started.
        running_.store(false);
        ReportError(refusal, error);
        return false;
    }
    startGeneration_.fetch_add(1);
    return true;
}

// Unlike the implicit stop inside Start, this asks the VPN service to recreate the adapter.
void TunnelController::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
    StopActiveModeLocked(true);
}

bool TunnelController::StopIfStartedBy(std::uint64_t startGeneration, const std::string& logLine) {
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, a watchdog holding generation 3 after a newer start made it 4 gets false, and
    // the newer tunnel keeps running.
    if (!running_.load() || startGeneration_.load() != startGeneration) return false;
    TunnelLog(logLine);
    running_.store(false);
    StopActiveModeLocked(true);
    return true;
}

// Takes no mutex_. FinalCleanup runs on the VPN service whichever mode was used last.
void TunnelController::Shutdown() {
    running_.store(false);
    if (auto vpn = Vpn()) vpn->FinalCleanup();
}

void TunnelController::RefuseNewStarts() { refuseStarts_.store(true); }

// Proxy mode has no tunnel state of its own to ask, so running_ stands in for it; VPN mode asks
// the service.
bool TunnelController::IsTunnelUp() const {
    if (proxyMode_.load()) return running_.load();
    auto vpn = Vpn();
    return vpn ? vpn->IsTunnelUp() : false;
}

void TunnelController::GetTrafficStats(std::int64_t& up, std::int64_t& down) const {
    // Zeroed first, so a missing service reports 0 up and 0 down.
    up = 0;
    down = 0;
    if (proxyMode_.load()) {
        if (auto proxy = Proxy()) proxy->GetTrafficStats(up, down);
    } else {
        if (auto vpn = Vpn()) vpn->GetStats(up, down);
    }
}

void TunnelController::StopAndReleaseServices() {
    std::shared_ptr<IVpnService> vpn;
    std::shared_ptr<IProxyService> proxy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Start is refused from here on, so nothing can restart a tunnel once the services are
        // gone.
        refuseStarts_.store(true);
        running_.store(false);
        StopActiveModeLocked(true);
        // Taken after mutex_, the same order that StopActiveModeLocked uses through Vpn() and
        // Proxy().
        std::lock_guard<std::mutex> services(servicesMutex_);
        // Moving leaves the members null, so a second call from the destructor or the exit handler
        // finds nothing to stop.
        vpn = std::move(vpn_);
        proxy = std::move(proxy_);
    }
    // Status readers may hold their own references for a moment; the last one
    // destroys the service, VPN first, then proxy.
    vpn.reset();
    proxy.reset();
}

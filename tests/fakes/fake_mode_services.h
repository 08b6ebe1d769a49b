/*
 * Fake VPN and proxy mode services that append each call, as a short text line, to a
 * ServiceCallLog the test owns and drains with Take. Their public fields decide what Start
 * returns, and each reports fixed traffic counters that differ between the two services, so a test
 * can see which one answered a stats request.
 */
#pragma once
// Mode services that record what the controller asked of them.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "service/mode_services.h"

struct ServiceCallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void Add(std::string c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(c));
    }
    // Returns the calls since the previous Take and empties the log, so each check sees only what
    // happened after the last one.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = calls;
        calls.clear();
        return out;
    }
};

class FakeVpnService : public IVpnService {
public:
    explicit FakeVpnService(ServiceCallLog& log) : log_(log) {}
    std::string Start(const std::string& config) override {
        log_.Add("vpn.start " + config);
        // With finishAtOnce set, the finished callback runs inside Start, before the caller sees
        // Start's return value.
        if (finishAtOnce && onFinished_) onFinished_();  // the worker ended before Start returned
        return refusal;
    }
    void Stop(bool recreateAdapter) override { log_.Add(recreateAdapter ? "vpn.stop recreate" : "vpn.stop keep"); }
    void FinalCleanup() override { log_.Add("vpn.final"); }
    bool IsTunnelUp() const override { return tunnelUp.load(); }
    void GetStats(std::int64_t& up, std::int64_t& down) override {
        up = 11;
        down = 22;
    }
    void SetFinishedCallback(std::function<void()> onFinished) override { onFinished_ = std::move(onFinished); }
    // Calls the stored callback without checking it, so SetFinishedCallback must have run first;
    // an empty std::function throws std::bad_function_call.
    void Finish() { onFinished_(); }

    std::string refusal;
    bool finishAtOnce = false;
    std::atomic<bool> tunnelUp{false};

private:
    ServiceCallLog& log_;
    std::function<void()> onFinished_;
};

class FakeProxyService : public IProxyService {
public:
    explicit FakeProxyService(ServiceCallLog& log) : log_(log) {}
    bool Start(const std::string& config) override {
        log_.Add("proxy.start " + config);
        return accept;
    }
    void Stop() override { log_.Add("proxy.stop"); }
    void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
        up = 33;
        down = 44;
    }
    bool accept = true;

private:
    ServiceCallLog& log_;
};

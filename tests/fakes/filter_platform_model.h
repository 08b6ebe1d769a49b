#pragma once
// An in-memory model of the Windows Filtering Platform as the guards touch it:
// providers, sublayers and filters (layer, weight, action, conditions), engine
// sessions per "process" (dynamic ones take their objects with them when they
// close or their process ends), explicit transactions (abort discards, only
// one at a time machine-wide), snapshot enumerations read in batches, the
// lifetime rule (nothing may refer to another session's dynamic object), the
// documented error codes, and the arbitration that decides whether an
// outbound connection would be permitted. It follows documented platform
// behaviour, not the service's code. Every member is safe from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wfp/filter_engine.h"

namespace qt::fakes {

// What ALE_AUTH_CONNECT classifies for one outbound connection.
struct OutboundConnection {
    bool ipv6 = false;
    std::uint8_t protocol = 17;
    std::uint32_t remoteV4 = 0;  // host order; IPv4 connections only
    std::uint16_t remotePort = 53;
    std::uint64_t localInterfaceLuid = 0;
    std::vector<std::uint8_t> appId;
    bool loopback = false;
};

struct ModelFilter {
    std::uint64_t id = 0;
    qt::wfp::FilterDefinition definition;  // key filled in
    int ownerSession = 0;      // the dynamic session that added it; 0: none
};
struct ModelSubLayer {
    qt::wfp::SubLayerDefinition definition;
    int ownerSession = 0;
};
struct ModelProvider {
    qt::wfp::ProviderDefinition definition;
    int ownerSession = 0;
};

class FilterPlatformModel {
public:
    enum class Op { Open, Begin, Commit, AddProvider, AddSubLayer, AddFilter, DeleteFilter, AppId, EnumCreate, EnumNext };

    FilterPlatformModel();
    ~FilterPlatformModel();
    FilterPlatformModel(const FilterPlatformModel&) = delete;
    FilterPlatformModel& operator=(const FilterPlatformModel&) = delete;

    // The engine as one process sees it. The model must outlive it and every
    // session it opens.
    std::unique_ptr<qt::wfp::FilterEngine> EngineFor(int processId);
    // The process ends (a crash included): its sessions close as the platform
    // closes them; calls through them fail with ERROR_INVALID_HANDLE.
    void EndProcess(int processId);

    // Executables the application-id lookup knows; others give ERROR_FILE_NOT_FOUND.
    void AddExecutable(const std::string& path);
    std::vector<std::uint8_t> AppIdOf(const std::string& path) const;

    // Objects left by someone else (another product, an earlier process):
    // added as through an ordinary session, without validation.
    void SeedProvider(const qt::wfp::ProviderDefinition& provider);
    void SeedSubLayer(const qt::wfp::SubLayerDefinition& subLayer);
    std::uint64_t SeedFilter(qt::wfp::FilterDefinition filter);

    // The n-th call of an operation from now (1 = the next) fails with code.
    void FailNth(Op op, int n, std::uint32_t code);
    // Every call of the operation fails with code until cleared.
    void FailAlways(Op op, std::uint32_t code);
    void ClearFailures();

    // ---- observation (committed state) ----
    std::vector<ModelFilter> Filters() const;
    std::vector<ModelSubLayer> SubLayers() const;
    std::vector<ModelProvider> Providers() const;
    bool Empty() const;  // no provider, sublayer or filter at all
    int OpenSessions() const;
    int OpenTransactions() const;
    // Calls made on a session after its owner closed it or its process ended.
    int CallsOnClosedSessions() const;
    // Would the platform let this connection out? Every sublayer at the layer
    // decides by its highest-weight matching filter (no match: no opinion);
    // a block from any sublayer wins; no decision at all permits.
    bool WouldPermit(const OutboundConnection& connection) const;

private:
    friend class ModelEngine;
    friend class ModelSession;
    friend class ModelEnumeration;

    struct State {
        std::map<qt::wfp::Guid, ModelProvider> providers;
        std::map<qt::wfp::Guid, ModelSubLayer> subLayers;
        std::map<std::uint64_t, ModelFilter> filters;
    };
    struct Session {
        int processId = 0;
        bool dynamic = false;
        bool open = true;
        std::optional<State> txn;  // working copy while a transaction runs
    };
    struct Failure {
        Op op;
        int countdown;  // < 0: always
        std::uint32_t code;
    };

    // All below run with mutex_ held.
    std::uint32_t Injected(Op op);
    std::uint32_t OpenSession(int processId, bool dynamic, int& id);
    void CloseSession(int id);
    Session* Live(int id, std::uint32_t& rc);
    State& Visible(Session& s);
    bool MayReference(int session, int referencedOwner) const;
    std::uint32_t WriteCheck(int id, Session*& s);
    std::uint32_t ValidateFilter(const State& st, const qt::wfp::FilterDefinition& f) const;
    static bool Matches(const qt::wfp::FilterDefinition& f, const OutboundConnection& c);

    mutable std::mutex mutex_;
    State committed_;
    std::map<int, Session> sessions_;
    int nextSession_ = 1;
    std::uint64_t nextFilterId_ = 66000;
    std::uint32_t nextKey_ = 1;
    int txnOwner_ = 0;
    int callsOnClosed_ = 0;
    std::set<std::string> executables_;
    std::vector<Failure> failures_;
};

}  // namespace qt::fakes

/*
 * Models a packet-filtering engine for tests, keeping providers, sublayers and filters in one
 * committed State behind a single mutex. Engines open sessions. A session that holds a transaction
 * writes into a private copy of the state, and otherwise writes straight into the committed state.
 * Only one transaction may be open across all sessions. Objects made by a dynamic session carry
 * its id and vanish when that session closes or its process ends. Tests can seed objects, inject
 * failure codes per operation and ask WouldPermit whether a connection passes the committed
 * filters.
 */
#include "fakes/filter_platform_model.h"

#include <algorithm>
#include <cctype>

#include "wfp/wfp_constants.h"

namespace qt::fakes {

using namespace qt::wfp;

namespace {

// Lists only the three flag matches; ValidateFilter also allows Equal and NotEqual on the flags
// field.
bool IsFlagsMatch(MatchType m) {
    return m == MatchType::FlagsAllSet || m == MatchType::FlagsAnySet || m == MatchType::FlagsNoneSet;
}

// The condition types the platform documents for the fields the model knows,
// per layer; nullopt: the field is not available at that layer.
std::optional<ValueType> FieldType(const Guid& layer, const Guid& field) {
    // Any layer other than the IPv4 connect layer is treated as IPv6 for the remote-address field.
    bool v4 = layer == kLayerAleAuthConnectV4;
    if (field == kConditionAleAppId) return ValueType::ByteBlob;
    if (field == kConditionIpProtocol) return ValueType::Uint8;
    if (field == kConditionIpRemotePort) return ValueType::Uint16;
    if (field == kConditionIpLocalInterface) return ValueType::Uint64;
    if (field == kConditionFlags) return ValueType::Uint32;
    if (field == kConditionIpRemoteAddress) {
        // At the IPv6 layer the address is a 16-byte array, which the model
        // does not carry: any value given there is a type mismatch.
        return v4 ? ValueType::Uint32 : ValueType::Empty;
    }
    // Any other field is unknown at every layer, and ValidateFilter answers it with
    // kFwpEConditionNotFound.
    return std::nullopt;
}

// Effective weight: a UINT8 weight names one of 16 ranges, the highest bits.
std::uint64_t EffectiveWeight(const FilterValue& w) {
    // A UINT8 weight n moves into the top four bits: 3 becomes 0x3000000000000000, which outranks
    // every UINT64 weight below that. ValidateFilter rejects values above 15, so the shift stays
    // within 64 bits.
    if (w.type == ValueType::Uint8) return std::uint64_t{w.number} << 60;
    if (w.type == ValueType::Uint64) return w.number;
    // An empty weight counts as 0, the lowest.
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- sessions

class ModelEnumeration final : public FilterEnumeration {
public:
    ModelEnumeration(FilterPlatformModel& m, int session, std::vector<FilterSummary> snapshot)
        : m_(m), session_(session), snapshot_(std::move(snapshot)) {}
    // Hands out up to maxEntries summaries from the snapshot taken when the enumeration was made,
    // so later adds and deletes do not show; an empty out with 0 marks the end.
    std::uint32_t Next(std::uint32_t maxEntries, std::vector<FilterSummary>& out) override {
        out.clear();
        std::lock_guard lock(m_.mutex_);
        std::uint32_t rc = 0;
        // The enumeration stays tied to its session: once that session closes, each Next fails
        // with an invalid handle and counts as a call on a closed session.
        if (!m_.Live(session_, rc)) return rc;
        if ((rc = m_.Injected(FilterPlatformModel::Op::EnumNext)) != 0) return rc;
        while (out.size() < maxEntries && pos_ < snapshot_.size()) out.push_back(snapshot_[pos_++]);
        return 0;
    }

private:
    FilterPlatformModel& m_;
    int session_;
    std::vector<FilterSummary> snapshot_;
    std::size_t pos_ = 0;
};

class ModelSession final : public FilterSession {
public:
    ModelSession(FilterPlatformModel& m, int id) : m_(m), id_(id) {}
    // Destroying the session closes it, which aborts an open transaction and removes the session's
    // dynamic objects.
    ~ModelSession() override {
        std::lock_guard lock(m_.mutex_);
        m_.CloseSession(id_);
    }

    std::uint32_t BeginTransaction() override {
        std::lock_guard lock(m_.mutex_);
        std::uint32_t rc = 0;
        auto* s = m_.Live(id_, rc);
        if (!s) return rc;
        // A session cannot nest transactions; a second session trying to begin one gets the
        // timeout on the next check.
        if (s->txn) return kFwpETxnInProgress;
        if (m_.txnOwner_ != 0) return kFwpETimeout;  // another session holds the transaction lock
        if ((rc = m_.Injected(FilterPlatformModel::Op::Begin)) != 0) return rc;
        // The transaction starts from a full copy of the committed state, and the session reads
        // and writes only that copy until it commits or aborts.
        s->txn = m_.committed_;
        m_.txnOwner_ = id_;
        return 0;
    }
    std::uint32_t CommitTransaction() override {
        std::lock_guard lock(m_.mutex_);
        std::uint32_t rc = 0;
        auto* s = m_.Live(id_, rc);
        if (!s) return rc;
        if (!s->txn) return kFwpENoTxnInProgress;
        if ((rc = m_.Injected(FilterPlatformModel::Op::Commit)) != 0) {
            // A failed commit leaves nothing of the transaction behind.
            s->txn.reset();
            m_.txnOwner_ = 0;
            return rc;
        }
        // Commit replaces the committed state wholesale with the copy, so anything seeded outside
        // the transaction since it began does not survive.
        m_.committed_ = std::move(*s->txn);
        s->txn.reset();
        m_.txnOwner_ = 0;
        return 0;
    }
    std::uint32_t AbortTransaction() override {
        std::lock_guard lock(m_.mutex_);
        std::uint32_t rc = 0;
        auto* s = m_.Live(id_, rc);
        if (!s) return rc;
        if (!s->txn) return kFwpENoTxnInProgress;
        s->txn.reset();
        m_.txnOwner_ = 0;
        return 0;
    }

    std::uint32_t AddProvider(const ProviderDefinition& p) override {
        std::lock_guard lock(m_.mutex_);
        FilterPlatformModel::Session* s = nullptr;
        std::uint32_t rc = m_.WriteCheck(id_, s);
        if (rc) return rc;
        if ((rc = m_.Injected(FilterPlatformModel::Op::AddProvider)) != 0) return rc;
        auto& st = m_.Visible(*s);
        if (st.providers.count(p.key)) return kFwpEAlreadyExists;
        // An object added by a dynamic session records that session's id as its owner; owner 0
        // means closing a session never removes it.
        st.providers[p.key] = {p, s->dynamic ? id_ : 0};
        return 0;
    }
    std::uint32_t DeleteProvider(const Guid& key) override {
        std::lock_guard lock(m_.mutex_);
        FilterPlatformModel::Session* s = nullptr;
        std::uint32_t rc = m_.WriteCheck(id_, s);
        if (rc) return rc;
        auto& st = m_.Visible(*s);
        // A provider cannot be deleted while any sublayer or filter in the visible state still
        // names it.
        if (!st.providers.count(key)) return kFwpEProviderNotFound;
        for (const auto& [k, sl] : st.subLayers)
            if (sl.definition.providerKey == key) return kFwpEInUse;
        for (const auto& [id, f] : st.filters)
            if (f.definition.providerKey == key) return kFwpEInUse;
        st.providers.erase(key);
        return 0;
    }
    std::uint32_t AddSubLayer(const SubLayerDefinition& sub) override {
        std::lock_guard lock(m_.mutex_);
        FilterPlatformModel::Session* s = nullptr;
        std::uint32_t rc = m_.WriteCheck(id_, s);
        if (rc) return rc;
        if ((rc = m_.Injected(FilterPlatformModel::Op::AddSubLayer)) != 0) return rc;
        auto& st = m_.Visible(*s);
        if (st.subLayers.count(sub.key)) return kFwpEAlreadyExists;
        if (sub.providerKey && !st.providers.count(*sub.providerKey)) return kFwpEProviderNotFound;
        // A sublayer may name only a provider that is non-dynamic or owned by this same session; a
        // non-dynamic session naming session 3's dynamic provider gets kFwpELifetimeMismatch.
        if (sub.providerKey && !m_.MayReference(id_, st.providers[*sub.providerKey].ownerSession))
            return kFwpELifetimeMismatch;
        st.subLayers[sub.key] = {sub, s->dynamic ? id_ : 0};
        return 0;
    }
    std::uint32_t DeleteSubLayer(const Guid& key) override {
        std::lock_guard lock(m_.mutex_);
        FilterPlatformModel::Session* s = nullptr;
        std::uint32_t rc = m_.WriteCheck(id_, s);
        if (rc) return rc;
        auto& st = m_.Visible(*s);
        if (!st.subLayers.count(key)) return kFwpESubLayerNotFound;
        for (const auto& [id, f] : st.filters)
            if (f.definition.subLayerKey == key) return kFwpEInUse;
        st.subLayers.erase(key);
        return 0;
    }
    std::uint32_t AddFilter(const FilterDefinition& definition, std::uint64_t& id) override {
        id = 0;
        std::lock_guard lock(m_.mutex_);
        FilterPlatformModel::Session* s = nullptr;
        std::uint32_t rc = m_.WriteCheck(id_, s);
        if (rc) return rc;
        if ((rc = m_.Injected(FilterPlatformModel::Op::AddFilter)) != 0) return rc;
        auto& st = m_.Visible(*s);
        if ((rc = m_.ValidateFilter(st, definition)) != 0) return rc;
        // The sublayer lookup cannot insert an entry, because ValidateFilter has already confirmed
        // the sublayer (and the provider, if one is named) exists.
        if (!m_.MayReference(id_, st.subLayers[definition.subLayerKey].ownerSession) ||
            (definition.providerKey && !m_.MayReference(id_, st.providers[*definition.providerKey].ownerSession)))
            return kFwpELifetimeMismatch;
        // Filter ids come from the counter shared with SeedFilter and are never reused, even when
        // the add then fails on a duplicate key.
        ModelFilter f{m_.nextFilterId_++, definition, s->dynamic ? id_ : 0};
        // A zero key is replaced by one whose first field comes from a counter, so each generated
        // key differs from the others.
        if (f.definition.key.IsZero()) {  // the engine assigns a key of its own
            f.definition.key.data1 = m_.nextKey_++;
            f.definition.key.data2 = 0x6d6f;
            f.definition.key.data3 = 0x4000;
        }
        // Keys must be unique among the filters the session sees, checked by a linear scan.
        for (const auto& [fid, other] : st.filters)
            if (other.definition.key == f.definition.key) return kFwpEAlreadyExists;
        id = f.id;
        st.filters[f.id] = std::move(f);
        return 0;
    }
    std::uint32_t DeleteFilter(std::uint64_t id) override {
        std::lock_guard lock(m_.mutex_);
        FilterPlatformModel::Session* s = nullptr;
        std::uint32_t rc = m_.WriteCheck(id_, s);
        if (rc) return rc;
        if ((rc = m_.Injected(FilterPlatformModel::Op::DeleteFilter)) != 0) return rc;
        auto& st = m_.Visible(*s);
        // Deletion goes by id, not by key; if nothing is erased, the result is
        // kFwpEFilterNotFound.
        if (!st.filters.erase(id)) return kFwpEFilterNotFound;
        return 0;
    }
    std::uint32_t EnumerateFilters(std::unique_ptr<FilterEnumeration>& out) override {
        out.reset();
        std::lock_guard lock(m_.mutex_);
        std::uint32_t rc = 0;
        auto* s = m_.Live(id_, rc);
        if (!s) return rc;
        if ((rc = m_.Injected(FilterPlatformModel::Op::EnumCreate)) != 0) return rc;
        std::vector<FilterSummary> snapshot;
        // Inside a transaction the snapshot lists the transaction's copy, including filters not
        // yet committed.
        for (const auto& [fid, f] : m_.Visible(*s).filters)
            snapshot.push_back({f.id, f.definition.key, f.definition.layerKey, f.definition.subLayerKey, f.definition.providerKey, f.definition.name});
        out = std::make_unique<ModelEnumeration>(m_, id_, std::move(snapshot));
        return 0;
    }

private:
    FilterPlatformModel& m_;
    int id_;
};

class ModelEngine final : public FilterEngine {
public:
    ModelEngine(FilterPlatformModel& m, int processId) : m_(m), processId_(processId) {}
    std::uint32_t Open(SessionKind kind, std::unique_ptr<FilterSession>& out) override {
        out.reset();
        std::lock_guard lock(m_.mutex_);
        int id = 0;
        // Open fails only through an injected failure; the session belongs to this engine's
        // process id, which EndProcess matches.
        std::uint32_t rc = m_.OpenSession(processId_, kind == SessionKind::Dynamic, id);
        if (rc) return rc;
        out = std::make_unique<ModelSession>(m_, id);
        return 0;
    }
    std::uint32_t AppIdFromFileName(const std::string& path, std::vector<std::uint8_t>& appId) override {
        appId.clear();
        std::lock_guard lock(m_.mutex_);
        if (std::uint32_t rc = m_.Injected(FilterPlatformModel::Op::AppId)) return rc;
        std::string lower = path;
        // Matches registered paths regardless of letter case (ASCII only), in the same way
        // AddExecutable stores them.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!m_.executables_.count(lower)) return kErrorFileNotFound;
        // AppIdOf receives the path as given and lowercases it itself.
        appId = m_.AppIdOf(path);
        return 0;
    }

private:
    FilterPlatformModel& m_;
    int processId_;
};

// ---------------------------------------------------------------- model

FilterPlatformModel::FilterPlatformModel() = default;
FilterPlatformModel::~FilterPlatformModel() = default;

std::unique_ptr<FilterEngine> FilterPlatformModel::EngineFor(int processId) {
    return std::make_unique<ModelEngine>(*this, processId);
}

void FilterPlatformModel::EndProcess(int processId) {
    std::lock_guard lock(mutex_);
    // CloseSession marks a session closed but never erases it from sessions_, so the loop's
    // iterators stay valid.
    for (auto& [id, s] : sessions_)
        if (s.open && s.processId == processId) CloseSession(id);
}

void FilterPlatformModel::AddExecutable(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    executables_.insert(lower);
}

std::vector<std::uint8_t> FilterPlatformModel::AppIdOf(const std::string& path) const {
    // The platform's id is the NT device form of the path in UTF-16, lower
    // case, with its terminator; the model keeps the shape, not the volume.
    std::string nt = "\\device\\harddiskvolume1";
    // Drops a drive letter and colon: "C:\Q\x.exe" becomes "\device\harddiskvolume1\q\x.exe";
    // forward slashes stay as given.
    std::string rest = path.size() > 2 && path[1] == ':' ? path.substr(2) : path;
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    nt += rest;
    std::vector<std::uint8_t> id;
    // Each byte becomes a little-endian UTF-16 unit with a zero high byte; non-ASCII bytes are
    // widened one by one, not decoded.
    for (char c : nt) {
        id.push_back(static_cast<std::uint8_t>(c));
        id.push_back(0);
    }
    // The two zero bytes form the UTF-16 terminator, so an NT path of n characters gives an id of
    // 2n + 2 bytes.
    id.push_back(0);
    id.push_back(0);
    return id;
}

void FilterPlatformModel::SeedProvider(const ProviderDefinition& provider) {
    std::lock_guard lock(mutex_);
    // Seeds go straight into the committed state with owner 0, bypassing transactions, injected
    // failures and validation, and they replace any object that has the same key.
    committed_.providers[provider.key] = {provider, 0};
}
void FilterPlatformModel::SeedSubLayer(const SubLayerDefinition& subLayer) {
    std::lock_guard lock(mutex_);
    committed_.subLayers[subLayer.key] = {subLayer, 0};
}
std::uint64_t FilterPlatformModel::SeedFilter(FilterDefinition filter) {
    std::lock_guard lock(mutex_);
    // Seeded filters take ids from the same counter as added ones, so the two kinds never collide.
    std::uint64_t id = nextFilterId_++;
    committed_.filters[id] = {id, std::move(filter), 0};
    return id;
}

// The nth call of op from now fails with code, once; n of 1 fails the very next call.
void FilterPlatformModel::FailNth(Op op, int n, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    failures_.push_back({op, n, code});
}
void FilterPlatformModel::FailAlways(Op op, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    failures_.push_back({op, -1, code});
}
void FilterPlatformModel::ClearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

// Callers must hold mutex_. Every rule for op counts down on each call, even after an earlier rule
// has already set a code, and the last rule to fire wins. A one-shot rule is dropped once it
// fires; an always rule stays.
std::uint32_t FilterPlatformModel::Injected(Op op) {
    std::uint32_t code = 0;
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->op != op) {
            ++it;
            continue;
        }
        if (it->countdown < 0) {
            code = it->code;
            ++it;
            continue;
        }
        if (--it->countdown == 0) {
            code = it->code;
            it = failures_.erase(it);
            continue;
        }
        ++it;
    }
    return code;
}

std::uint32_t FilterPlatformModel::OpenSession(int processId, bool dynamic, int& id) {
    // An injected Open failure uses up no session id.
    if (std::uint32_t rc = Injected(Op::Open)) return rc;
    id = nextSession_++;
    sessions_[id] = Session{processId, dynamic, true, std::nullopt};
    return 0;
}

void FilterPlatformModel::CloseSession(int id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.open) return;
    Session& s = it->second;
    s.open = false;
    // Closing the session releases the model-wide transaction lock, so other sessions may write
    // again.
    if (s.txn) {  // an open transaction is aborted
        s.txn.reset();
        txnOwner_ = 0;
    }
    // Closing a non-dynamic session removes nothing.
    if (!s.dynamic) return;
    auto& st = committed_;
    // Dynamic objects are erased from the committed state only, without checking references, in
    // the order filters, then sublayers, then providers.
    std::erase_if(st.filters, [id](const auto& kv) { return kv.second.ownerSession == id; });
    std::erase_if(st.subLayers, [id](const auto& kv) { return kv.second.ownerSession == id; });
    std::erase_if(st.providers, [id](const auto& kv) { return kv.second.ownerSession == id; });
}

FilterPlatformModel::Session* FilterPlatformModel::Live(int id, std::uint32_t& rc) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.open) {
        // Each call on a closed or unknown id raises the count that CallsOnClosedSessions reports.
        ++callsOnClosed_;
        rc = kErrorInvalidHandle;
        return nullptr;
    }
    rc = 0;
    return &it->second;
}

bool FilterPlatformModel::MayReference(int session, int referencedOwner) const {
    // An object may only refer to one that lives at least as long: a dynamic
    // object of another session (or from a non-dynamic one) does not.
    return referencedOwner == 0 || referencedOwner == session;
}

FilterPlatformModel::State& FilterPlatformModel::Visible(Session& s) {
    // Operations see the session's transaction copy when it has one, and the committed state
    // shared by all sessions otherwise.
    return s.txn ? *s.txn : committed_;
}

std::uint32_t FilterPlatformModel::WriteCheck(int id, Session*& s) {
    std::uint32_t rc = 0;
    s = Live(id, rc);
    if (!s) return rc;
    // Outside a transaction each change is its own, and waits for the lock.
    if (!s->txn && txnOwner_ != 0) return kFwpETimeout;
    return 0;
}

std::uint32_t FilterPlatformModel::ValidateFilter(const State& st, const FilterDefinition& f) const {
    // Only the two ALE connect layers exist in the model.
    if (f.layerKey != kLayerAleAuthConnectV4 && f.layerKey != kLayerAleAuthConnectV6) return kFwpELayerNotFound;
    if (!st.subLayers.count(f.subLayerKey)) return kFwpESubLayerNotFound;
    if (f.providerKey && !st.providers.count(*f.providerKey)) return kFwpEProviderNotFound;
    // UINT8 weights run from 0 to 15, the sixteen ranges EffectiveWeight shifts into the top bits.
    if (f.weight.type == ValueType::Uint8 && f.weight.number > 15) return kFwpEInvalidWeight;
    if (f.weight.type != ValueType::Uint8 && f.weight.type != ValueType::Uint64 && f.weight.type != ValueType::Empty)
        return kFwpETypeMismatch;
    if (f.action != FilterAction::Block && f.action != FilterAction::Permit) return kFwpETypeMismatch;
    for (const auto& c : f.conditions) {
        auto type = FieldType(f.layerKey, c.field);
        if (!type) return kFwpEConditionNotFound;
        if (c.value.type != *type) return kFwpETypeMismatch;
        bool flagsField = c.field == kConditionFlags;
        // A flags match is allowed only on the flags field, and the flags field also accepts Equal
        // and NotEqual; FlagsAnySet on the remote port fails with a type mismatch, while Equal on
        // the flags field passes.
        if (IsFlagsMatch(c.match) != flagsField &&
            !(flagsField && (c.match == MatchType::Equal || c.match == MatchType::NotEqual)))
            return kFwpETypeMismatch;
    }
    return 0;
}

bool FilterPlatformModel::Matches(const FilterDefinition& f, const OutboundConnection& c) {
    // Conditions on the same field are alternatives; different fields must all hold.
    std::map<Guid, bool> fieldHolds;
    for (const auto& cond : f.conditions) {
        bool holds = false;
        if (cond.field == kConditionAleAppId) {
            // App ids compare as whole byte vectors, and any match other than NotEqual is taken as
            // equality.
            bool eq = cond.value.bytes == c.appId;
            holds = cond.match == MatchType::NotEqual ? !eq : eq;
        } else if (cond.field == kConditionFlags) {
            // The model knows one flag, loopback; every other flag bit is always clear.
            std::uint64_t flags = c.loopback ? kConditionFlagIsLoopback : 0;
            std::uint64_t v = cond.value.number;
            switch (cond.match) {
                case MatchType::FlagsAllSet: holds = (flags & v) == v; break;
                case MatchType::FlagsAnySet: holds = (flags & v) != 0; break;
                case MatchType::FlagsNoneSet: holds = (flags & v) == 0; break;
                case MatchType::Equal: holds = flags == v; break;
                case MatchType::NotEqual: holds = flags != v; break;
            }
        } else {
            std::uint64_t actual = 0;
            if (cond.field == kConditionIpProtocol) actual = c.protocol;
            else if (cond.field == kConditionIpRemotePort) actual = c.remotePort;
            else if (cond.field == kConditionIpRemoteAddress) actual = c.remoteV4;
            else if (cond.field == kConditionIpLocalInterface) actual = c.localInterfaceLuid;
            bool eq = actual == cond.value.number;
            // For number fields only Equal and NotEqual can hold; any other match never holds.
            holds = cond.match == MatchType::NotEqual ? !eq : (cond.match == MatchType::Equal && eq);
        }
        // Conditions on one field are ORed: port conditions 80 and 443 hold for port 443, while a
        // port condition and a protocol condition must both hold. A filter with no conditions
        // matches every connection.
        fieldHolds[cond.field] = fieldHolds[cond.field] || holds;
    }
    for (const auto& [field, holds] : fieldHolds)
        if (!holds) return false;
    return true;
}

bool FilterPlatformModel::WouldPermit(const OutboundConnection& c) const {
    std::lock_guard lock(mutex_);
    // Only filters on the connection's layer, IPv4 or IPv6, take part.
    const Guid& layer = c.ipv6 ? kLayerAleAuthConnectV6 : kLayerAleAuthConnectV4;
    // Per sublayer: the matching filter with the highest weight (first id on a tie).
    std::map<Guid, const ModelFilter*> decision;
    for (const auto& [id, f] : committed_.filters) {
        if (f.definition.layerKey != layer || !Matches(f.definition, c)) continue;
        const ModelFilter*& best = decision[f.definition.subLayerKey];
        // Strictly greater keeps the earlier filter on a tie, and the map visits filters in id
        // order, so the lowest id wins.
        if (!best || EffectiveWeight(f.definition.weight) > EffectiveWeight(best->definition.weight)) best = &f;
    }
    // Any sublayer that decides Block rejects the connection, whatever the other sublayers permit:
    // a permit of weight 15 in sublayer A and a block of weight 0 in sublayer B give false. With
    // no matching filter at all, the connection is permitted.
    for (const auto& [sub, f] : decision)
        if (f->definition.action == FilterAction::Block) return false;
    return true;
}

// Lists committed objects only; an open transaction's changes do not show here.
std::vector<ModelFilter> FilterPlatformModel::Filters() const {
    std::lock_guard lock(mutex_);
    std::vector<ModelFilter> out;
    for (const auto& [id, f] : committed_.filters) out.push_back(f);
    return out;
}
std::vector<ModelSubLayer> FilterPlatformModel::SubLayers() const {
    std::lock_guard lock(mutex_);
    std::vector<ModelSubLayer> out;
    for (const auto& [k, s] : committed_.subLayers) out.push_back(s);
    return out;
}
std::vector<ModelProvider> FilterPlatformModel::Providers() const {
    std::lock_guard lock(mutex_);
    std::vector<ModelProvider> out;
    for (const auto& [k, p] : committed_.providers) out.push_back(p);
    return out;
}
bool FilterPlatformModel::Empty() const {
    std::lock_guard lock(mutex_);
    return committed_.filters.empty() && committed_.subLayers.empty() && committed_.providers.empty();
}
int FilterPlatformModel::OpenSessions() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [id, s] : sessions_) n += s.open ? 1 : 0;
    return n;
}
int FilterPlatformModel::OpenTransactions() const {
    std::lock_guard lock(mutex_);
    // At most one transaction is open across the whole model, so the count is 0 or 1.
    return txnOwner_ != 0 ? 1 : 0;
}
int FilterPlatformModel::CallsOnClosedSessions() const {
    std::lock_guard lock(mutex_);
    return callsOnClosed_;
}

}  // namespace qt::fakes

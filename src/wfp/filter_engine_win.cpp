// The filtering engine over fwpuclnt.dll. Every Fwpm* entry point is resolved
// at run time: the executable must load (and the guard fail cleanly) on
// Windows-compatible runtimes that lack the engine or carry aborting stubs.
// Nothing but FwpmEngineOpen0 and FwpmGetAppIdFromFileName0 is ever called
// without an open session.
#include <windows.h>
#include <fwpmu.h>
#include <rpcdce.h>

#include <cstring>

#include "base/utf_win.h"
#include "wfp/filter_engine.h"
#include "wfp/wfp_constants.h"

namespace qt::wfp {

namespace {

// Function pointers typed from the SDK declarations, so each call through them is checked against
// the real signature; an entry stays null when its export is absent.
struct FwpmApi {
    decltype(&::FwpmEngineOpen0) engineOpen = nullptr;
    decltype(&::FwpmEngineClose0) engineClose = nullptr;
    decltype(&::FwpmTransactionBegin0) txnBegin = nullptr;
    decltype(&::FwpmTransactionCommit0) txnCommit = nullptr;
    decltype(&::FwpmTransactionAbort0) txnAbort = nullptr;
    decltype(&::FwpmProviderAdd0) providerAdd = nullptr;
    decltype(&::FwpmProviderDeleteByKey0) providerDelete = nullptr;
    decltype(&::FwpmSubLayerAdd0) subLayerAdd = nullptr;
    decltype(&::FwpmSubLayerDeleteByKey0) subLayerDelete = nullptr;
    decltype(&::FwpmFilterAdd0) filterAdd = nullptr;
    decltype(&::FwpmFilterDeleteById0) filterDelete = nullptr;
    decltype(&::FwpmFilterCreateEnumHandle0) enumCreate = nullptr;
    decltype(&::FwpmFilterEnum0) enumNext = nullptr;
    decltype(&::FwpmFilterDestroyEnumHandle0) enumDestroy = nullptr;
    decltype(&::FwpmFreeMemory0) freeMemory = nullptr;
    decltype(&::FwpmGetAppIdFromFileName0) appId = nullptr;
    // Set once the DLL is loaded, even if some exports are missing; Open and AppIdFromFileName use
    // it to report a missing module separately from a missing procedure.
    bool loaded = false;

    // Everything a session needs; without it no session is ever handed out.
    bool SessionComplete() const {
        // The session set leaves out the application-id call, which AppIdFromFileName checks for
        // itself together with freeMemory.
        return engineOpen && engineClose && txnBegin && txnCommit && txnAbort && providerAdd && providerDelete &&
               subLayerAdd && subLayerDelete && filterAdd && filterDelete && enumCreate && enumNext && enumDestroy &&
               freeMemory;
    }
};

template <typename Fn>
void Resolve(HMODULE module, const char* name, Fn& out) {
    // GetProcAddress returns a generic procedure pointer; the cast through void* gives it the
    // exact type of the target member, or null when the name is not exported.
    out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Loaded once from the system directory and kept for the life of the process.
const FwpmApi& Api() {
    // Built once on first use; the module handle is never freed, so the resolved pointers stay
    // valid for the whole process.
    static const FwpmApi api = [] {
        FwpmApi a;
        // The search is limited to the system directory, so a DLL of the same name next to the
        // executable or in the current directory is not loaded.
        HMODULE m = ::LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // An all-null table with loaded false; Open then returns kErrorModNotFound.
        if (!m) return a;
        a.loaded = true;
        Resolve(m, "FwpmEngineOpen0", a.engineOpen);
        Resolve(m, "FwpmEngineClose0", a.engineClose);
        Resolve(m, "FwpmTransactionBegin0", a.txnBegin);
        Resolve(m, "FwpmTransactionCommit0", a.txnCommit);
        Resolve(m, "FwpmTransactionAbort0", a.txnAbort);
        Resolve(m, "FwpmProviderAdd0", a.providerAdd);
        Resolve(m, "FwpmProviderDeleteByKey0", a.providerDelete);
        Resolve(m, "FwpmSubLayerAdd0", a.subLayerAdd);
        Resolve(m, "FwpmSubLayerDeleteByKey0", a.subLayerDelete);
        Resolve(m, "FwpmFilterAdd0", a.filterAdd);
        Resolve(m, "FwpmFilterDeleteById0", a.filterDelete);
        Resolve(m, "FwpmFilterCreateEnumHandle0", a.enumCreate);
        Resolve(m, "FwpmFilterEnum0", a.enumNext);
        Resolve(m, "FwpmFilterDestroyEnumHandle0", a.enumDestroy);
        Resolve(m, "FwpmFreeMemory0", a.freeMemory);
        Resolve(m, "FwpmGetAppIdFromFileName0", a.appId);
        return a;
    }();
    return api;
}

// Field-by-field copy between the portable Guid and the Windows GUID; Data4 is 8 bytes in both,
// and FromGuid below is the exact inverse.
GUID ToGuid(const Guid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), 8);
    return out;
}

Guid FromGuid(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, 8);
    return out;
}

// Keeps every buffer an FWPM_FILTER0 points into alive for the call.
struct FilterBuffers {
    std::wstring name;
    GUID providerKey{};
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    std::vector<UINT64> uint64s;
    std::vector<std::vector<std::uint8_t>> blobData;
    std::vector<FWP_BYTE_BLOB> blobs;
    UINT64 weight64 = 0;
};

// Small integers are stored in the condition itself; a Uint64 or byte blob is copied into the next
// free slot of buf and pointed at. For conditions [Uint32, Uint64, ByteBlob], the Uint64 takes
// uint64s[0] and the blob takes blobData[0] and blobs[0]. The vectors are sized to the condition
// count before the first call and never resized, so the pointers stay valid.
bool ToConditionValue(const FilterValue& v, FilterBuffers& buf, std::size_t& u64Slot, std::size_t& blobSlot,
                      FWP_CONDITION_VALUE0& out) {
    // Zeroing first leaves the unused part of the union and any padding cleared.
    std::memset(&out, 0, sizeof out);
    switch (v.type) {
        case ValueType::Uint8: out.type = FWP_UINT8; out.uint8 = static_cast<UINT8>(v.number); return true;
        case ValueType::Uint16: out.type = FWP_UINT16; out.uint16 = static_cast<UINT16>(v.number); return true;
        case ValueType::Uint32: out.type = FWP_UINT32; out.uint32 = static_cast<UINT32>(v.number); return true;
        case ValueType::Uint64:
            out.type = FWP_UINT64;
            buf.uint64s[u64Slot] = v.number;
            out.uint64 = &buf.uint64s[u64Slot++];
            return true;
        case ValueType::ByteBlob: {
            buf.blobData[blobSlot] = v.bytes;
            FWP_BYTE_BLOB& b = buf.blobs[blobSlot];
            b.size = static_cast<UINT32>(buf.blobData[blobSlot].size());
            b.data = buf.blobData[blobSlot].data();
            ++blobSlot;
            out.type = FWP_BYTE_BLOB_TYPE;
            out.byteBlob = &b;
            return true;
        }
        case ValueType::Empty: out.type = FWP_EMPTY; return true;
    }
    // Reached only for a type value outside the enumeration; AddFilter then returns
    // ERROR_INVALID_PARAMETER without calling the engine.
    return false;
}

// Owns the enumeration handle and only borrows the engine handle, which must stay open until this
// object is destroyed.
class WinFilterEnumeration final : public FilterEnumeration {
public:
    WinFilterEnumeration(HANDLE engine, HANDLE enumHandle) : engine_(engine), enum_(enumHandle) {}
    ~WinFilterEnumeration() override { Api().enumDestroy(engine_, enum_); }

    std::uint32_t Next(std::uint32_t maxEntries, std::vector<FilterSummary>& out) override {
        out.clear();
        FWPM_FILTER0** entries = nullptr;
        UINT32 returned = 0;
        // The engine allocates the returned array; its entries are copied into summaries and the
        // array is freed with FwpmFreeMemory0.
        DWORD rc = Api().enumNext(engine_, enum_, maxEntries, &entries, &returned);
        if (rc != ERROR_SUCCESS) return rc;
        if (entries) {
            for (UINT32 i = 0; i < returned; ++i) {
                const FWPM_FILTER0* f = entries[i];
                // Null entries are skipped, so out can hold fewer summaries than returned.
                if (!f) continue;
                FilterSummary s;
                s.id = f->filterId;
                s.key = FromGuid(f->filterKey);
                s.layerKey = FromGuid(f->layerKey);
                s.subLayerKey = FromGuid(f->subLayerKey);
                // The provider key is a pointer in FWPM_FILTER0 and is null for filters without a
                // provider, which leaves the optional empty.
                if (f->providerKey) s.providerKey = FromGuid(*f->providerKey);
                if (f->displayData.name) s.name = WideToUtf8(f->displayData.name);
                out.push_back(std::move(s));
            }
            Api().freeMemory(reinterpret_cast<void**>(&entries));
        }
        // A short or empty batch with a zero code is how the caller learns the enumeration has
        // ended.
        return 0;
    }

private:
    HANDLE engine_;
    HANDLE enum_;
};

class WinFilterSession final : public FilterSession {
public:
    explicit WinFilterSession(HANDLE engine) : engine_(engine) {}
    // Closing the engine handle ends the session; for a dynamic session the platform deletes
    // everything added through it.
    ~WinFilterSession() override { Api().engineClose(engine_); }

    // A flags value of zero asks for a read-write transaction.
    std::uint32_t BeginTransaction() override { return Api().txnBegin(engine_, 0); }
    std::uint32_t CommitTransaction() override { return Api().txnCommit(engine_); }
    std::uint32_t AbortTransaction() override { return Api().txnAbort(engine_); }

    // The wide name lives in a local string that outlasts the call; the provider is added without
    // a security descriptor.
    std::uint32_t AddProvider(const ProviderDefinition& p) override {
        std::wstring name = Utf8ToWide(p.name);
        FWPM_PROVIDER0 provider;
        std::memset(&provider, 0, sizeof provider);
        provider.providerKey = ToGuid(p.key);
        provider.displayData.name = name.data();
        return Api().providerAdd(engine_, &provider, nullptr);
    }
    std::uint32_t DeleteProvider(const Guid& key) override {
        GUID k = ToGuid(key);
        return Api().providerDelete(engine_, &k);
    }
    std::uint32_t AddSubLayer(const SubLayerDefinition& s) override {
        std::wstring name = Utf8ToWide(s.name);
        // Declared outside the if, so the pointer stored in sub stays valid until subLayerAdd
        // returns.
        GUID providerKey{};
        FWPM_SUBLAYER0 sub;
        std::memset(&sub, 0, sizeof sub);
        sub.subLayerKey = ToGuid(s.key);
        sub.displayData.name = name.data();
        if (s.providerKey) {
            providerKey = ToGuid(*s.providerKey);
            sub.providerKey = &providerKey;
        }
        sub.weight = s.weight;
        return Api().subLayerAdd(engine_, &sub, nullptr);
    }
    std::uint32_t DeleteSubLayer(const Guid& key) override {
        GUID k = ToGuid(key);
        return Api().subLayerDelete(engine_, &k);
    }

    // id is zeroed first and set only on success, so a failed add never leaves a stale id for the
    // caller to record.
    std::uint32_t AddFilter(const FilterDefinition& wanted, std::uint64_t& id) override {
        id = 0;
        FilterBuffers buf;
        buf.name = Utf8ToWide(wanted.name);
        std::size_t n = wanted.conditions.size();
        // All buffers are sized to the condition count before any pointer into them is taken, so
        // nothing reallocates afterwards.
        buf.conditions.resize(n);
        buf.uint64s.resize(n);
        buf.blobData.resize(n);
        buf.blobs.resize(n);
        std::size_t u64Slot = 0;
        std::size_t blobSlot = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const FilterCondition& c = wanted.conditions[i];
            FWPM_FILTER_CONDITION0& out = buf.conditions[i];
            out.fieldKey = ToGuid(c.field);
            // The cast relies on MatchType carrying the same numeric values as FWP_MATCH_TYPE.
            out.matchType = static_cast<FWP_MATCH_TYPE>(static_cast<std::uint32_t>(c.match));
            // An unsupported value type ends the call before the engine is touched.
            if (!ToConditionValue(c.value, buf, u64Slot, blobSlot, out.conditionValue)) return ERROR_INVALID_PARAMETER;
        }

        FWPM_FILTER0 filter;
        std::memset(&filter, 0, sizeof filter);
        // A zero key is passed through as is, for the engine to assign one.
        filter.filterKey = ToGuid(wanted.key);
        filter.displayData.name = buf.name.data();
        if (wanted.providerKey) {
            buf.providerKey = ToGuid(*wanted.providerKey);
            filter.providerKey = &buf.providerKey;
        }
        filter.layerKey = ToGuid(wanted.layerKey);
        filter.subLayerKey = ToGuid(wanted.subLayerKey);
        // Uint8 is stored inline and Uint64 through buf.weight64; any other type, Uint16 and
        // Uint32 included, is sent as FWP_EMPTY.
        switch (wanted.weight.type) {
            case ValueType::Uint8:
                filter.weight.type = FWP_UINT8;
                filter.weight.uint8 = static_cast<UINT8>(wanted.weight.number);
                break;
            case ValueType::Uint64:
                buf.weight64 = wanted.weight.number;
                filter.weight.type = FWP_UINT64;
                filter.weight.uint64 = &buf.weight64;
                break;
            default: filter.weight.type = FWP_EMPTY; break;
        }
        filter.numFilterConditions = static_cast<UINT32>(n);
        // A filter with no conditions gets a null array rather than a pointer into an empty
        // vector.
        filter.filterCondition = n ? buf.conditions.data() : nullptr;
        // FilterAction holds the platform's numeric action values, so the cast passes them through
        // unchanged.
        filter.action.type = static_cast<FWP_ACTION_TYPE>(static_cast<std::uint32_t>(wanted.action));
        UINT64 newId = 0;
        // The filter is added without a security descriptor; the engine writes the new id into
        // newId.
        DWORD rc = Api().filterAdd(engine_, &filter, nullptr, &newId);
        if (rc == ERROR_SUCCESS) id = newId;
        return rc;
    }
    std::uint32_t DeleteFilter(std::uint64_t id) override { return Api().filterDelete(engine_, id); }

    std::uint32_t EnumerateFilters(std::unique_ptr<FilterEnumeration>& out) override {
        out.reset();
        HANDLE enumHandle = nullptr;
        // A null template enumerates every filter the session can see.
        DWORD rc = Api().enumCreate(engine_, nullptr, &enumHandle);
        if (rc != ERROR_SUCCESS) return rc;
        out = std::make_unique<WinFilterEnumeration>(engine_, enumHandle);
        return 0;
    }

private:
    HANDLE engine_;
};

class WinFilterEngine final : public FilterEngine {
public:
    // Checks run in order: module loaded, open entry point present, open succeeded, handle
    // non-null, every session entry point present; each failure returns its own code with out left
    // empty.
    std::uint32_t Open(SessionKind kind, std::unique_ptr<FilterSession>& out) override {
        out.reset();
        const FwpmApi& api = Api();
        if (!api.loaded) return kErrorModNotFound;
        if (!api.engineOpen) return kErrorProcNotFound;
        FWPM_SESSION0 session;
        std::memset(&session, 0, sizeof session);
        // The dynamic flag is prepared here, but the session structure is passed only for
        // SessionKind::Dynamic; an ordinary session opens with none, so its objects persist after
        // it closes.
        session.flags = kSessionFlagDynamic;
        HANDLE engine = nullptr;
        DWORD rc = api.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr,
                                  kind == SessionKind::Dynamic ? &session : nullptr, &engine);
        if (rc != ERROR_SUCCESS) return rc;
        // A success code with a null handle is still refused, since a session could not be built
        // on it.
        if (!engine) return kErrorInvalidHandle;
        // Completeness is checked after opening, so the engine handle has to be closed again
        // before returning failure.
        if (!api.SessionComplete()) {
            // A session we could not drive is closed again when that is possible.
            if (api.engineClose) api.engineClose(engine);
            return kErrorProcNotFound;
        }
        out = std::make_unique<WinFilterSession>(engine);
        return 0;
    }

    std::uint32_t AppIdFromFileName(const std::string& path, std::vector<std::uint8_t>& appId) override {
        appId.clear();
        const FwpmApi& api = Api();
        if (!api.loaded) return kErrorModNotFound;
        // Needs only the two entry points it calls, so it works when the session set is
        // incomplete.
        if (!api.appId || !api.freeMemory) return kErrorProcNotFound;
        std::wstring wide = Utf8ToWide(path);
        FWP_BYTE_BLOB* blob = nullptr;
        DWORD rc = api.appId(wide.c_str(), &blob);
        if (rc != ERROR_SUCCESS) return rc;
        if (blob) {
            // The blob is copied out before the engine's buffer is freed; an empty or null blob
            // still returns 0 with appId left empty.
            if (blob->data && blob->size) appId.assign(blob->data, blob->data + blob->size);
            api.freeMemory(reinterpret_cast<void**>(&blob));
        }
        return 0;
    }
};

}  // namespace

std::unique_ptr<FilterEngine> CreateSystemFilterEngine() {
    return std::make_unique<WinFilterEngine>();
}

}  // namespace qt::wfp

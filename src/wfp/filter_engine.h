#pragma once
// The Windows Filtering Platform as the guards use it, behind one narrow seam.
// The service wires the fwpuclnt implementation (CreateSystemFilterEngine);
// tests wire the in-memory model of the filtering platform. Every operation
// returns the platform's code: 0 for success, a Win32 or FWP_E_* value
// otherwise. Nothing here throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wfp/filter_guid.h"

namespace qt::wfp {

// The subset of FWP_DATA_TYPE the guards use.
enum class ValueType : std::uint8_t { Empty, Uint8, Uint16, Uint32, Uint64, ByteBlob };

struct FilterValue {
    ValueType type = ValueType::Empty;
    std::uint64_t number = 0;          // the integer types
    std::vector<std::uint8_t> bytes;   // ByteBlob

    static FilterValue U8(std::uint8_t v) { return {ValueType::Uint8, v, {}}; }
    static FilterValue U16(std::uint16_t v) { return {ValueType::Uint16, v, {}}; }
    static FilterValue U32(std::uint32_t v) { return {ValueType::Uint32, v, {}}; }
    static FilterValue U64(std::uint64_t v) { return {ValueType::Uint64, v, {}}; }
    static FilterValue Blob(std::vector<std::uint8_t> b) { return {ValueType::ByteBlob, 0, std::move(b)}; }
    bool operator==(const FilterValue&) const = default;
};

// FWP_MATCH_TYPE, with the documented numeric values.
enum class MatchType : std::uint32_t { Equal = 0, FlagsAllSet = 6, FlagsAnySet = 7, FlagsNoneSet = 8, NotEqual = 10 };

// FWP_ACTION_BLOCK and FWP_ACTION_PERMIT.
enum class FilterAction : std::uint32_t { Block = 0x1001, Permit = 0x1002 };

struct FilterCondition {
    Guid field;
    MatchType match = MatchType::Equal;
    FilterValue value;
    bool operator==(const FilterCondition&) const = default;
};

struct ProviderDefinition {
    Guid key;
    std::string name;  // UTF-8 display name
};

struct SubLayerDefinition {
    Guid key;
    std::string name;
    std::optional<Guid> providerKey;
    std::uint16_t weight = 0;
};

struct FilterDefinition {
    Guid key;  // zero: the engine assigns one
    std::string name;
    std::optional<Guid> providerKey;
    Guid layerKey;
    Guid subLayerKey;
    FilterValue weight;  // Empty, Uint8 (a weight range 0..15) or Uint64
    std::vector<FilterCondition> conditions;
    FilterAction action = FilterAction::Block;
};

// What an enumeration reports per filter: enough to decide whether it is ours.
struct FilterSummary {
    std::uint64_t id = 0;
    Guid key;
    Guid layerKey;
    Guid subLayerKey;
    std::optional<Guid> providerKey;
    std::string name;
};

// One filter enumeration; destroying it destroys the enumeration handle. It
// must not outlive the session that created it. The platform's enumerations
// are snapshots: changes made after creation do not show.
class FilterEnumeration {
public:
    virtual ~FilterEnumeration() = default;
    // Up to maxEntries further filters; fewer (or none) at the end.
    virtual std::uint32_t Next(std::uint32_t maxEntries, std::vector<FilterSummary>& out) = 0;
};

// One open engine session; destroying it closes the session (and, for a
// dynamic session, the platform deletes everything added through it).
class FilterSession {
public:
    virtual ~FilterSession() = default;
    virtual std::uint32_t BeginTransaction() = 0;
    virtual std::uint32_t CommitTransaction() = 0;
    virtual std::uint32_t AbortTransaction() = 0;
    virtual std::uint32_t AddProvider(const ProviderDefinition& provider) = 0;
    virtual std::uint32_t DeleteProvider(const Guid& key) = 0;
    virtual std::uint32_t AddSubLayer(const SubLayerDefinition& subLayer) = 0;
    virtual std::uint32_t DeleteSubLayer(const Guid& key) = 0;
    virtual std::uint32_t AddFilter(const FilterDefinition& filter, std::uint64_t& id) = 0;
    virtual std::uint32_t DeleteFilter(std::uint64_t id) = 0;
    // All filters, no template.
    virtual std::uint32_t EnumerateFilters(std::unique_ptr<FilterEnumeration>& out) = 0;
};

enum class SessionKind {
    Dynamic,  // objects vanish when the session closes or the process ends
    Ordinary  // no session options: objects stay until deleted (or reboot)
};

class FilterEngine {
public:
    virtual ~FilterEngine() = default;
    // Opens a session on the local machine with Windows NT authentication.
    virtual std::uint32_t Open(SessionKind kind, std::unique_ptr<FilterSession>& out) = 0;
    // The application id the platform matches FWPM_CONDITION_ALE_APP_ID
    // against, for an executable's full path (passed unchanged).
    virtual std::uint32_t AppIdFromFileName(const std::string& path, std::vector<std::uint8_t>& appId) = 0;
};

// The machine's filtering engine (fwpuclnt.dll, resolved at run time so the
// executable loads where it is missing). Builds without a filtering platform
// get an engine whose Open reports ERROR_NOT_SUPPORTED.
std::unique_ptr<FilterEngine> CreateSystemFilterEngine();

}  // namespace qt::wfp

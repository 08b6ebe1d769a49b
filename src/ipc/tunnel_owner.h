#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// The UI process that started the running tunnel. Process handles are opaque
// values here; the operations on them come from the platform.
namespace qt::ipc {

using ProcessRef = std::uintptr_t;  // 0: none

class OwnerProcessOps {
public:
    enum class State { Exited, Running, WaitFailed };
    virtual ~OwnerProcessOps() = default;
    // A copy of the caller's handle that the record owns; false on failure.
    virtual bool Duplicate(ProcessRef caller, ProcessRef& copy) = 0;
    virtual State Poll(ProcessRef process) = 0;
    virtual void Close(ProcessRef process) = 0;
};

inline constexpr char kOrphanedTunnelLine[] = "UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel";

class TunnelOwner {
public:
    explicit TunnelOwner(OwnerProcessOps& ops) : ops_(ops) {}
    ~TunnelOwner();
    TunnelOwner(const TunnelOwner&) = delete;
    TunnelOwner& operator=(const TunnelOwner&) = delete;

    // After an accepted start: the caller becomes the owner of that start.
    void Set(ProcessRef caller, std::string sid, std::uint64_t startGeneration);
    // After a stop request.
    void Clear();

    // One watchdog look: when the owner has exited, forgets it and returns the
    // start it owned, unless a newer owner was recorded in the meantime.
    std::optional<std::uint64_t> TakeExitedOwner();

    std::uint64_t Generation() const;
    bool HasOwner() const;
    std::string Sid() const;

private:
    void ForgetLocked();

    OwnerProcessOps& ops_;
    mutable std::mutex mutex_;
    ProcessRef process_ = 0;
    std::string sid_;
    std::uint64_t generation_ = 0;
    std::uint64_t ownedStart_ = 0;
};

// One pass of the watchdog: an exited owner's tunnel is stopped through
// `stopIfStartedBy`, which must leave any newer start alone.
void OwnerWatchdogPass(TunnelOwner& owner, const std::function<bool(std::uint64_t)>& stopIfStartedBy);

}  // namespace qt::ipc

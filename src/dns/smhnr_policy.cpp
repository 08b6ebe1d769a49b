/*
 * Switches off smart multi-homed name resolution and parallel A/AAAA queries for a tunnel session
 * by writing 1 to two policy DWORDs, and later puts back what was there before. DisableForSession
 * saves the earlier state to a backup file and writes a marker file before changing anything.
 * Restore puts the state back from memory, or from the backup when this process holds no session.
 * Recover runs at start-up and uses the backup, or failing that the marker alone. active_ and
 * saved_ hold the in-process session, and the files are removed only once both values were put
 * back.
 */
#include "dns/smhnr_policy.h"

#include "log/tunnel_log.h"

namespace qt::dns {

void SmhnrPolicy::DisableForSession() {
    if (!active_) {
        // A session whose values could not all be put back keeps its record:
        // what it saved is still the state to return to.
        SmhnrSaved s;
        // An absent value leaves its had flag false, so PutBack later deletes the value instead of
        // writing one.
        if (auto v = registry_.ReadDword(kSmhnrKey, kSmhnrValue)) s.hadSmhnr = true, s.smhnr = *v;
        if (auto v = registry_.ReadDword(kParallelKey, kParallelValue)) s.hadParallel = true, s.parallel = *v;
        // The previous values reach the disk before anything changes, or
        // nothing changes: a crash must never leave values nobody can undo.
        if (!store_.Write(kSmhnrBackupFile, FormatSmhnrBackup(s))) {
            TunnelLog("dns-guard: SMHNR backup not written \xE2\x80\x94 policy left unchanged");
            return;
        }
        // The marker is what ForceClear relies on when the backup is missing or damaged.
        store_.Write(kSmhnrMarkerFile, "1");
        saved_ = s;
        active_ = true;
    }
    // Both values are written on every call, even when a session is already active; a repeated
    // call re-applies 1 and leaves the saved state as it was.
    registry_.WriteDword(kSmhnrKey, kSmhnrValue, 1);
    registry_.WriteDword(kParallelKey, kParallelValue, 1);
    TunnelLog("dns-guard: SMHNR / parallel DNS disabled for tunnel session");
}

bool SmhnrPolicy::PutBack(const SmhnrSaved& s) {
    // A value that existed gets its old data back; one that did not exist is deleted, so the
    // registry returns to its earlier shape.
    auto one = [&](const char* key, const char* value, bool had, std::uint32_t data) {
        return had ? registry_.WriteDword(key, value, data) : registry_.DeleteValue(key, value);
    };
    // Both values are always attempted, and the result is true only when both succeed.
    const bool a = one(kSmhnrKey, kSmhnrValue, s.hadSmhnr, s.smhnr);
    const bool b = one(kParallelKey, kParallelValue, s.hadParallel, s.parallel);
    return a && b;
}

bool SmhnrPolicy::RemoveFiles() {
    // Both removals are always attempted, as in PutBack.
    const bool a = store_.Remove(kSmhnrBackupFile);
    const bool b = store_.Remove(kSmhnrMarkerFile);
    return a && b;
}

SmhnrPolicy::Load SmhnrPolicy::LoadBackup(SmhnrSaved& out) {
    std::string text;
    // Reads at most 4096 bytes of the backup file.
    switch (store_.Read(kSmhnrBackupFile, text, 4096)) {
        case FileRead::Missing: return Load::Missing;
        case FileRead::Ok:
            // A file that reads but does not parse falls through to Refused, like any other read
            // failure, and stays on disk for another attempt.
            if (ParseSmhnrBackup(text, out)) return Load::Ok;
            [[fallthrough]];
        default:
            TunnelLog("dns-guard: SMHNR backup unreadable or damaged \xE2\x80\x94 left in place");
            return Load::Refused;
    }
}

void SmhnrPolicy::Restore() {
    if (active_) {
        // On failure, active_ and saved_ are kept, so a later Restore retries from memory.
        if (!PutBack(saved_)) {
            TunnelLog("dns-guard: SMHNR policy restore incomplete \xE2\x80\x94 backup kept");
            return;
        }
        active_ = false;
        saved_ = {};
        RemoveFiles();
        TunnelLog("dns-guard: SMHNR policy restored");
        return;
    }
    SmhnrSaved s;
    // A missing or refused backup changes nothing.
    if (LoadBackup(s) != Load::Ok) return;
    if (!PutBack(s)) {
        TunnelLog("dns-guard: SMHNR policy restore incomplete \xE2\x80\x94 backup kept");
        return;
    }
    RemoveFiles();
    TunnelLog("dns-guard: SMHNR policy restored from disk backup");
}

void SmhnrPolicy::Recover() {
    SmhnrSaved s;
    const Load load = LoadBackup(s);
    if (load == Load::Ok) {
        if (!PutBack(s)) {
            TunnelLog("dns-guard: SMHNR policy restore incomplete \xE2\x80\x94 backup kept");
            return;
        }
        RemoveFiles();
        active_ = false;
        saved_ = {};
        TunnelLog("dns-guard: recovered orphaned SMHNR from disk backup");
        return;
    }
    // With no usable backup, whether missing or damaged, the marker alone decides what is cleared.
    ForceClear();
}

void SmhnrPolicy::ForceClear() {
    // Without the marker nothing shows this program set the values, so none are touched.
    if (!store_.Exists(kSmhnrMarkerFile)) {
        TunnelLog("dns-guard: skip force-clear SMHNR \xE2\x80\x94 no Quarnet session marker");
        return;
    }
    // Only what still reads as our session value goes; an administrator's
    // change since then is left alone.
    auto clear = [&](const char* key, const char* value) {
        auto v = registry_.ReadDword(key, value);
        // An absent value, or one other than 1, counts as cleared and is kept; only 1 is deleted.
        // For example, a value since set to 0 stays and yields true.
        return !(v && *v == 1) || registry_.DeleteValue(key, value);
    };
    const bool a = clear(kSmhnrKey, kSmhnrValue);
    const bool b = clear(kParallelKey, kParallelValue);
    if (!(a && b)) {
        TunnelLog("dns-guard: force-clear SMHNR incomplete \xE2\x80\x94 marker kept");
        return;
    }
    // The marker goes only after both values are dealt with; otherwise it stays so the next start
    // can try again.
    store_.Remove(kSmhnrMarkerFile);
    TunnelLog("dns-guard: force-cleared orphaned SMHNR session keys");
}

}  // namespace qt::dns

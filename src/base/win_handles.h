/*
 * Move-only owners for Windows handles, each parameterised by a traits struct that supplies the
 * empty value, the validity test and the closing call, plus a scoped mutex wait. Ownership passes
 * only by move or release(). The destructor and reset() close whatever is held, and put() empties
 * the owner before a Windows call writes into it.
 */
#pragma once
// Typed owners for Windows handles. Include only from *_win.cpp files.
#include <windows.h>

#include <utility>

namespace qt {

// One owner per handle; the traits say what "none" is and what closes it.
template <typename Traits>
class UniqueResource {
public:
    using Type = typename Traits::Type;
    UniqueResource() noexcept : value_(Traits::Invalid()) {}
    explicit UniqueResource(Type v) noexcept : value_(v) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    // The source is left holding its empty value, so only one owner ever closes the handle.
    UniqueResource(UniqueResource&& o) noexcept : value_(o.release()) {}
    UniqueResource& operator=(UniqueResource&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueResource() { reset(); }

    Type get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return Traits::IsValid(value_); }
    Type release() noexcept { return std::exchange(value_, Traits::Invalid()); }
    void reset(Type v = Traits::Invalid()) noexcept {
        // The new value is stored before the old one is closed, and an invalid old value never
        // reaches the closing call.
        Type old = std::exchange(value_, v);
        if (Traits::IsValid(old)) Traits::Close(old);
    }
    // For out-parameters of Windows calls: frees the current value first.
    Type* put() noexcept {
        reset();
        return &value_;
    }

private:
    Type value_;
};

struct KernelHandleTraits {  // events, processes, threads, pipes opened by CreateNamedPipe
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    // Both null and INVALID_HANDLE_VALUE count as no handle, because different Windows calls
    // report failure with one or the other.
    static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { ::CloseHandle(h); }
};
// Differs only in the empty value, matching the INVALID_HANDLE_VALUE that CreateFile returns on
// failure; the validity test and closing are inherited.
struct FileHandleTraits : KernelHandleTraits {  // CreateFile / CreateNamedPipe / snapshots
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
};
struct LocalMemTraits {
    using Type = HLOCAL;
    static Type Invalid() { return nullptr; }
    static bool IsValid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::LocalFree(h); }
};
struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() { return nullptr; }
    static bool IsValid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::RegCloseKey(h); }
};
struct LibraryTraits {
    using Type = HMODULE;
    static Type Invalid() { return nullptr; }
    static bool IsValid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::FreeLibrary(h); }
};
struct ServiceHandleTraits {
    using Type = SC_HANDLE;
    static Type Invalid() { return nullptr; }
    static bool IsValid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::CloseServiceHandle(h); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueFile = UniqueResource<FileHandleTraits>;
using UniqueLocal = UniqueResource<LocalMemTraits>;
using UniqueHKey = UniqueResource<RegKeyTraits>;
using UniqueLibrary = UniqueResource<LibraryTraits>;
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;

// A mutex wait that is released on scope exit (only if it was taken).
class MutexLock {
public:
    MutexLock(HANDLE mutex, DWORD timeoutMs) : mutex_(mutex) {
        if (mutex_) {
            DWORD w = ::WaitForSingleObject(mutex_, timeoutMs);
            // WAIT_ABANDONED still gives this thread ownership, so it counts as held; a time-out
            // or a null mutex leaves the lock unheld, and the destructor then releases nothing.
            held_ = (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() {
        if (held_) ::ReleaseMutex(mutex_);
    }
    bool held() const { return held_; }

private:
    HANDLE mutex_;
    bool held_ = false;
};

}  // namespace qt

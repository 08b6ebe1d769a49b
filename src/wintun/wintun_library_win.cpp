// wintun.dll, loaded at run time from the installation folder.
#include <windows.h>

#include <mutex>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "log/tunnel_log.h"
#include "wintun/system_wintun.h"

namespace qt::wintun {

namespace {

// The library's documented entry points.
using CreateAdapterFn = void*(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using OpenAdapterFn = void*(WINAPI*)(LPCWSTR name);
using CloseAdapterFn = void(WINAPI*)(void* adapter);

// GetProcAddress returns a generic function pointer; go through void(*)() to
// state that the cast to the documented signature is intended.
template <typename Fn>
Fn Resolve(HMODULE module, const char* name) {
    // GetProcAddress returns null for a missing export, and the cast keeps that null. Load checks
    // for it.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

std::optional<std::filesystem::path> RunningExecutableFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when it truncates, so n >= MAX_PATH is treated as
    // unusable and no folder is returned.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;  // unreadable or truncated
    buffer[n] = L'\0';
    return std::filesystem::path(buffer).parent_path();
}

// Accepts only the braced form with nothing after the closing brace. A trailing character fills
// `tail` and brings the count to 12, a malformed field stops it short of 11, and either way out is
// left unchanged.
bool ParseGuid(const std::string& text, GUID& out) {
    std::wstring wide = Utf8ToWide(text);
    unsigned long d1 = 0;
    unsigned int d2 = 0, d3 = 0, b[8] = {};
    wchar_t tail = 0;
    int got = swscanf(wide.c_str(), L"{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%lc", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                      &b[3], &b[4], &b[5], &b[6], &b[7], &tail);
    if (got != 11) return false;
    out.Data1 = d1;
    out.Data2 = static_cast<unsigned short>(d2);
    out.Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// Owns the loaded module and its three entry points, under mutex_. The entry points are set
// together and cleared together, and the class never keeps a loaded module without all three of
// them.
class SystemWintunLibrary final : public WintunLibrary {
public:
    explicit SystemWintunLibrary(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
    ~SystemWintunLibrary() override { Unload(); }

    bool Load() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A module kept from an earlier call always has all three exports, because a load missing
        // any of them unloads again. So this returns true without retrying.
        if (module_) return create_ && open_ && close_;
        // An explicit folder given at construction wins over the running executable's folder.
        const auto folder = folder_ ? folder_ : RunningExecutableFolder();
        const std::filesystem::path path = FindWintunDll(folder);
        if (path.empty()) {
            TunnelLog("WintunHolder: wintun.dll not found");
            return false;
        }
        // An absolute path with the search limited to the library's own folder
        // and System32: neither the current directory nor PATH can supply
        // wintun.dll or anything it imports.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires a fully qualified path. If making the path
        // absolute fails, the path is passed as found.
        module_.reset(::LoadLibraryExW((ec ? path : absolute).c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
        if (!module_) {
            TunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(::GetLastError()));
            return false;
        }
        create_ = Resolve<CreateAdapterFn>(module_.get(), "WintunCreateAdapter");
        open_ = Resolve<OpenAdapterFn>(module_.get(), "WintunOpenAdapter");
        close_ = Resolve<CloseAdapterFn>(module_.get(), "WintunCloseAdapter");
        if (!create_ || !open_ || !close_) {
            TunnelLog("WintunHolder: missing Wintun exports");
            // The module is dropped so that the next Load starts from scratch rather than
            // returning false forever.
            UnloadLocked();
            return false;
        }
        TunnelLog("WintunHolder: loaded " + WideToUtf8(path.wstring()));
        return true;
    }

    AdapterHandle OpenAdapter(const std::string& name) override {
        OpenAdapterFn fn = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The function pointer is copied under the lock and called after it is released, so a
            // slow library call doesn't block Load or the other calls.
            fn = open_;
        }
        if (!fn) return nullptr;
        AdapterHandle h = fn(Utf8ToWide(name).c_str());
        // The error is read straight after the failing call, before anything else can overwrite
        // it.
        if (!h) lastError_ = ::GetLastError();
        return h;
    }

    AdapterHandle CreateAdapter(const std::string& name, const std::string& tunnelType,
                                const std::string& guid) override {
        CreateAdapterFn fn = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn = create_;
        }
        if (!fn) return nullptr;
        GUID requested{};
        const bool haveGuid = ParseGuid(guid, requested);
        // When the GUID text doesn't parse, null is passed as the requested GUID.
        AdapterHandle h = fn(Utf8ToWide(name).c_str(), Utf8ToWide(tunnelType).c_str(), haveGuid ? &requested : nullptr);
        if (!h) lastError_ = ::GetLastError();
        return h;
    }

    void CloseAdapter(AdapterHandle adapter) override {
        CloseAdapterFn fn = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn = close_;
        }
        // A null handle, or a library that is not loaded, makes this a no-op.
        if (fn && adapter) fn(adapter);
    }

    std::uint32_t LastError() override { return lastError_; }

private:
    void Unload() {
        std::lock_guard<std::mutex> lock(mutex_);
        UnloadLocked();
    }
    // Clears the entry points before releasing the module, so none of them remain pointing into
    // unloaded code.
    void UnloadLocked() {
        create_ = nullptr;
        open_ = nullptr;
        close_ = nullptr;
        module_.reset();
    }

    std::optional<std::filesystem::path> folder_;
    std::mutex mutex_;
    UniqueLibrary module_;
    CreateAdapterFn create_ = nullptr;
    OpenAdapterFn open_ = nullptr;
    CloseAdapterFn close_ = nullptr;
    std::uint32_t lastError_ = 0;
};

}  // namespace

std::unique_ptr<WintunLibrary> MakeSystemWintunLibrary(std::optional<std::filesystem::path> executableFolder) {
    return std::make_unique<SystemWintunLibrary>(std::move(executableFolder));
}

}  // namespace qt::wintun

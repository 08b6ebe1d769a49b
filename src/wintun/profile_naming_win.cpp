// Network profile names through the Network List Manager (COM) and the
// stored profiles in the registry.
#include <windows.h>
// windows.h first.
#include <netlistmgr.h>
#include <objbase.h>
#include <oleauto.h>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "wintun/system_wintun.h"

namespace qt::wintun {

namespace {

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B} and {DCB00000-570F-4A9B-8D69-199FDBA5723B}.
constexpr CLSID kClsidNetworkListManager = {0xDCB00C01, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
constexpr IID kIidNetworkListManager = {0xDCB00000, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};

// Owns one COM reference and releases it on destruction. It can be moved but not copied, so each
// reference is released exactly once.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~ComPtr() {
        if (p) p->Release();
    }
    // Hands out the raw slot for COM out-parameters. It does not release a pointer already held
    // there.
    T** put() { return &p; }
};

// Frees the owned BSTR at scope exit, so every return path in the callers releases the string from
// GetName or SysAllocString.
struct BstrOwner {
    BSTR s = nullptr;
    ~BstrOwner() {
        if (s) ::SysFreeString(s);
    }
};

// Ids it hands out are positions in networks_, as decimal text. SetName works only with ids from
// the most recent Networks() on the same object, because each Networks() call clears and rebuilds
// that vector.
class SystemNetworkList final : public NetworkList {
public:
    std::optional<std::vector<Network>> Networks() override {
        networks_.clear();
        if (FAILED(::CoCreateInstance(kClsidNetworkListManager, nullptr, CLSCTX_ALL, kIidNetworkListManager,
                                      reinterpret_cast<void**>(manager_.put()))) ||
            !manager_.p)
            return std::nullopt;
        ComPtr<IEnumNetworks> all;
        // NLM_ENUM_NETWORK_ALL lists connected and disconnected networks alike, so a profile of an
        // adapter that is currently down is also offered for renaming.
        if (FAILED(manager_.p->GetNetworks(NLM_ENUM_NETWORK_ALL, all.put())) || !all.p) return std::nullopt;
        std::vector<Network> out;
        while (true) {
            ComPtr<INetwork> network;
            ULONG fetched = 0;
            // The enumerator returns S_FALSE once it is exhausted, so any result other than S_OK
            // with exactly one network ends the listing.
            if (all.p->Next(1, network.put(), &fetched) != S_OK || fetched != 1 || !network.p) break;
            BstrOwner name;
            std::string text;
            if (SUCCEEDED(network.p->GetName(&name.s)) && name.s) text = WideToUtf8(std::wstring(name.s, ::SysStringLen(name.s)));
            // A network whose name can't be read is still listed, with empty text. That keeps
            // out[i] and networks_[i] on the same index, which SetName relies on.
            out.push_back(Network{std::to_string(networks_.size()), text});
            networks_.push_back(std::move(network));
        }
        return out;
    }

    // The id must parse as a number and fall inside the last listing. Non-numeric text makes
    // std::stoul throw and yields false. An index at or past the end is also false.
    bool SetName(const std::string& id, const std::string& name) override {
        std::size_t index = 0;
        try {
            index = std::stoul(id);
        } catch (...) {
            return false;
        }
        if (index >= networks_.size() || !networks_[index].p) return false;
        BstrOwner text;
        text.s = ::SysAllocString(Utf8ToWide(name).c_str());
        return text.s && SUCCEEDED(networks_[index].p->SetName(text.s));
    }

private:
    ComPtr<INetworkListManager> manager_;
    std::vector<ComPtr<INetwork>> networks_;
};

class SystemProfileStore final : public ProfileStore {
public:
    explicit SystemProfileStore(std::wstring subkey) : subkey_(std::move(subkey)) {}

    std::optional<std::vector<std::string>> ProfileKeys() override {
        UniqueHKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey_.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
            return std::nullopt;
        std::vector<std::string> out;
        // Each index is tried until ERROR_NO_MORE_ITEMS. Any other failure, such as a name too
        // long for the 256-character buffer, skips only that subkey.
        for (DWORD i = 0;; ++i) {
            wchar_t name[257] = {};
            DWORD chars = 256;
            LONG r = ::RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS) continue;
            // On success chars holds the name length without its terminator, at most 256. The
            // clamp keeps the index inside the 257-slot buffer.
            name[chars < 256 ? chars : 256] = L'\0';
            out.push_back(WideToUtf8(name));
        }
        return out;
    }

    std::optional<std::string> ReadName(const std::string& profile) override {
        UniqueHKey key;
        if (!OpenProfile(profile, KEY_QUERY_VALUE, key)) return std::nullopt;
        // 512 bytes of data plus room for a terminator the value may lack.
        constexpr DWORD kBytes = 512;
        wchar_t buffer[kBytes / sizeof(wchar_t) + 1] = {};
        DWORD type = 0;
        DWORD bytes = kBytes;
        // A value longer than 512 bytes does not fit, and the query then fails, so such names come
        // back as nullopt.
        if (::RegQueryValueExW(key.get(), L"ProfileName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
                ERROR_SUCCESS ||
            type != REG_SZ)
            return std::nullopt;
        // A byte count is turned into characters, and the terminator is placed right after them.
        // Example: "Quarnet" stored with its terminator is 16 bytes, so chars = 8 and buffer[8] =
        // 0. An odd byte count drops the half character.
        std::size_t chars = (bytes > kBytes ? kBytes : bytes) / sizeof(wchar_t);
        buffer[chars] = L'\0';
        return WideToUtf8(buffer);  // stops at the first terminator inside the data
    }

    bool WriteName(const std::string& profile, const std::string& name) override {
        UniqueHKey key;
        if (!OpenProfile(profile, KEY_SET_VALUE, key)) return false;
        const std::wstring wide = Utf8ToWide(name);
        // The size counts the terminator, as REG_SZ data should. Example: "Quarnet Network" is 15
        // characters, so 32 bytes.
        const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
        return ::RegSetValueExW(key.get(), L"ProfileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                bytes) == ERROR_SUCCESS;
    }

private:
    bool OpenProfile(const std::string& profile, REGSAM access, UniqueHKey& key) {
        // The profile key is opened as HKEY_LOCAL_MACHINE\<subkey>\<profile>, with only the access
        // the caller asks for.
        const std::wstring path = subkey_ + L"\\" + Utf8ToWide(profile);
        return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key.put()) == ERROR_SUCCESS;
    }

    std::wstring subkey_;
};

}  // namespace

std::unique_ptr<ProfileStore> MakeSystemProfileStore(const std::wstring& subkey) {
    return std::make_unique<SystemProfileStore>(subkey);
}

// Runs the shared rename logic with the live Network List Manager and the given store.
void RenameSystemTunnelNetworkProfile(ProfileStore& profiles) {
    // The caller's thread may already live in another apartment; then COM is
    // left as it was found.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        SystemNetworkList networks;
        RenameTunnelNetworkProfile(networks, profiles);
    }  // COM objects are released before COM is left
    // S_OK and S_FALSE both mean this call joined the thread to COM and must be balanced.
    // RPC_E_CHANGED_MODE, or any other failure, leaves nothing to undo.
    if (init == S_OK || init == S_FALSE) ::CoUninitialize();
}

void RenameSystemTunnelNetworkProfile() {
    // Uses the default kProfilesKey location.
    auto profiles = MakeSystemProfileStore();
    RenameSystemTunnelNetworkProfile(*profiles);
}

}  // namespace qt::wintun

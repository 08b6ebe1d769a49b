// Another account's Internet settings, written below HKEY_USERS.
//
// WinINet changes the settings of the account it runs as: for the service
// that is LocalSystem, not the user who asked for proxy mode. That user is
// logged on (the UI runs), so the hive is loaded under HKEY_USERS\<SID>; the
// values written are the ones the Internet Settings key has always held for
// the LAN connection: ProxyEnable, ProxyServer and ProxyOverride.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "proxy/system_proxy_win.h"

namespace qt::proxy {
namespace {

std::string OwnProcessSid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buf(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
    UniqueLocal owned(text);
    return text;
}

bool SetString(HKEY key, const wchar_t* name, const std::string& utf8) {
    const std::wstring w = Utf8ToWide(utf8);
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                            static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

class RegistryUserProxy final : public UserProxySettings {
public:
    bool Apply(const std::string& sid, const std::vector<PerConnValue>& options) override {
        if (!IsSidText(sid)) return false;
        // The service's own account is already served by WinINet.
        if (sid == ownSid_) return true;
        const std::wstring path = Utf8ToWide(sid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_SET_VALUE, &raw) != ERROR_SUCCESS) return false;
        UniqueHKey key(raw);
        bool ok = true;
        for (const auto& o : options) {
            switch (o.option) {
                case PerConnOption::kFlags: {
                    const DWORD enable = (o.flags & kProxyTypeProxy) ? 1 : 0;
                    ok &= ::RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&enable), sizeof enable) == ERROR_SUCCESS;
                    break;
                }
                case PerConnOption::kProxyServer:
                    ok &= SetString(key.get(), L"ProxyServer", o.text);
                    break;
                case PerConnOption::kProxyBypass:
                    ok &= SetString(key.get(), L"ProxyOverride", o.text);
                    break;
            }
        }
        return ok;
    }

private:
    const std::string ownSid_ = OwnProcessSid();
};

}  // namespace

std::unique_ptr<UserProxySettings> MakeRegistryUserProxy() { return std::make_unique<RegistryUserProxy>(); }

}  // namespace qt::proxy

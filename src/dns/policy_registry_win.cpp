// The two name-resolution policy values, read and written as REG_DWORD under
// HKEY_LOCAL_MACHINE.
#include <windows.h>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "dns/dns_system.h"

namespace qt::dns {

namespace {

// Key paths are taken in UTF-8, relative to HKEY_LOCAL_MACHINE, and converted to UTF-16 on each
// call.
class SystemPolicyRegistry final : public PolicyRegistry {
public:
    std::optional<std::uint32_t> ReadDword(const std::string& key, const std::string& value) override {
        UniqueHKey k;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(key).c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD type = 0, data = 0, size = sizeof data;
        // A missing key or value, a type other than REG_DWORD, or data of another size all read as
        // nullopt. Callers cannot tell an absent value from a malformed one.
        if (::RegQueryValueExW(k.get(), Utf8ToWide(value).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data),
                               &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof data)
            return std::nullopt;
        return data;
    }

    bool WriteDword(const std::string& key, const std::string& value, std::uint32_t data) override {
        UniqueHKey k;
        // Creates any missing part of the key path, so a write also works where the policy key has
        // never existed.
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, k.put(), nullptr) != ERROR_SUCCESS)
            return false;
        const DWORD d = data;
        return ::RegSetValueExW(k.get(), Utf8ToWide(value).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d),
                                sizeof d) == ERROR_SUCCESS;
    }

    bool DeleteValue(const std::string& key, const std::string& value) override {
        UniqueHKey k;
        LONG r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(key).c_str(), 0, KEY_SET_VALUE, k.put());
        // A missing key means the value is already gone, which counts as success. A missing value
        // counts the same way below.
        if (r == ERROR_FILE_NOT_FOUND) return true;
        if (r != ERROR_SUCCESS) return false;
        r = ::RegDeleteValueW(k.get(), Utf8ToWide(value).c_str());
        return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
    }
};

}  // namespace

std::unique_ptr<PolicyRegistry> MakeSystemPolicyRegistry() { return std::make_unique<SystemPolicyRegistry>(); }

}  // namespace qt::dns

// Network-class devices through SetupAPI: enumeration (present and not) and
// global removal.
#include <windows.h>
// windows.h first: setupapi.h and devguid.h need its types.
#include <devguid.h>
#include <setupapi.h>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "wintun/system_wintun.h"

namespace qt::wintun {

namespace {

// Lets UniqueResource own an HDEVINFO and destroy the list when the owner goes out of scope.
// SetupDiGetClassDevsW reports failure as INVALID_HANDLE_VALUE, and null is treated as invalid
// too.
struct DevInfoTraits {
    using Type = HDEVINFO;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { ::SetupDiDestroyDeviceInfoList(h); }
};
using UniqueDevInfo = UniqueResource<DevInfoTraits>;

// {4D36E972-E325-11CE-BFC1-08002BE10318}, the network adapter setup class.
constexpr GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// A string property in a 512-byte buffer; whatever the device stored, the
// text ends inside the buffer.
std::string ReadStringProperty(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    constexpr DWORD kBytes = 512;
    // The buffer has one element beyond the 512 bytes handed to the call, so the terminator
    // written below never lands inside data the call can fill.
    wchar_t buffer[kBytes / sizeof(wchar_t) + 1] = {};
    DWORD type = 0;
    DWORD needed = 0;
    // A value longer than 512 bytes makes the call fail, and the property then reads as empty.
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type, reinterpret_cast<BYTE*>(buffer), kBytes,
                                             &needed))
        return {};
    // Non-string types are treated as unreadable rather than converted.
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return {};
    // Forces a terminator even when the stored value filled all 512 bytes without one.
    buffer[kBytes / sizeof(wchar_t)] = L'\0';
    return WideToUtf8(buffer);
}

std::string ReadInstanceId(HDEVINFO set, SP_DEVINFO_DATA& data) {
    constexpr DWORD kChars = 512;
    // Here kChars counts characters, plus one for the forced terminator.
    wchar_t buffer[kChars + 1] = {};
    // An id longer than the buffer makes the call fail and gives an empty id, which RemoveDevice
    // later reports as NotOpened.
    if (!::SetupDiGetDeviceInstanceIdW(set, &data, buffer, kChars, nullptr)) return {};
    buffer[kChars] = L'\0';
    return WideToUtf8(buffer);
}

class SystemDeviceInstaller final : public NetDeviceInstaller {
public:
    std::optional<std::vector<NetDevice>> ListNetDevices(std::uint32_t& error) override {
        // No DIGCF_PRESENT: devices that are registered but gone are listed too.
        UniqueDevInfo set(::SetupDiGetClassDevsW(&kNetClass, nullptr, nullptr, 0));
        if (!set) {
            error = ::GetLastError();
            return std::nullopt;
        }
        std::vector<NetDevice> out;
        // Counts up from 0 until SetupDiEnumDeviceInfo fails. The end of the list and any other
        // error stop the loop alike, and the devices read so far are still returned.
        for (DWORD i = 0;; ++i) {
            SP_DEVINFO_DATA data{};
            // cbSize must be set on each fresh struct, or the call rejects it.
            data.cbSize = sizeof data;
            if (!::SetupDiEnumDeviceInfo(set.get(), i, &data)) break;
            NetDevice d;
            d.friendlyName = ReadStringProperty(set.get(), data, SPDRP_FRIENDLYNAME);
            d.description = ReadStringProperty(set.get(), data, SPDRP_DEVICEDESC);
            d.instanceId = ReadInstanceId(set.get(), data);
            out.push_back(std::move(d));
        }
        return out;
    }

    RemoveResult RemoveDevice(const std::string& instanceId) override {
        // Each removal works in its own empty set and opens only the one device, by id.
        UniqueDevInfo set(::SetupDiCreateDeviceInfoList(nullptr, nullptr));
        if (!set) return {RemoveOutcome::NotOpened, ::GetLastError()};
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        const std::wstring id = Utf8ToWide(instanceId);
        // An id that converts to empty text is never passed to the open call.
        if (id.empty() || !::SetupDiOpenDeviceInfoW(set.get(), id.c_str(), nullptr, 0, &data))
            return {RemoveOutcome::NotOpened, ::GetLastError()};

        SP_REMOVEDEVICE_PARAMS params{};
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        // Global scope removes the device from every hardware profile, so HwProfile stays 0.
        params.Scope = DI_REMOVEDEVICE_GLOBAL;
        params.HwProfile = 0;
        // The parameters must be attached before the class installer is called with DIF_REMOVE.
        if (!::SetupDiSetClassInstallParamsW(set.get(), &data, &params.ClassInstallHeader, sizeof params))
            return {RemoveOutcome::SetParamsFailed, ::GetLastError()};
        if (::SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &data)) return {RemoveOutcome::Removed, 0};
        const DWORD err = ::GetLastError();
        // A device that no longer exists counts as removed, and the error code is kept for the
        // caller.
        if (err == static_cast<DWORD>(ERROR_NO_SUCH_DEVINST)) return {RemoveOutcome::Removed, err};
        return {RemoveOutcome::RemoveFailed, err};
    }
};

}  // namespace

// Each call returns a new installer that holds no state; every method opens and releases its own
// device info set.
std::unique_ptr<NetDeviceInstaller> MakeSystemDeviceInstaller() { return std::make_unique<SystemDeviceInstaller>(); }

}  // namespace qt::wintun

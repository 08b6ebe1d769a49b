#include "wintun/system_wintun.h"
#include "wintun/wintun_holder.h"

namespace qt::wintun {

namespace {
// The system seams first, so the holder (declared after them) is destroyed
// first and closes its adapter while the library is still loaded.
struct SystemHolder {
    std::unique_ptr<WintunLibrary> library = MakeSystemWintunLibrary();
    std::unique_ptr<NetDeviceInstaller> devices = MakeSystemDeviceInstaller();
    WintunHolder holder{*library, *devices};
};
}  // namespace

WintunHolder& WintunHolder::Instance() {
    static SystemHolder system;
    return system.holder;
}

}  // namespace qt::wintun

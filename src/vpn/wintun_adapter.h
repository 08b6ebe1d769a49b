#pragma once
// The VPN's adapter seam over the persistent Wintun adapter holder and the
// network profile naming.
#include <functional>

#include "vpn/vpn_platform.h"
#include "wintun/wintun_holder.h"

namespace qt::vpn {

class WintunAdapter final : public AdapterHolder {
public:
    WintunAdapter(wintun::WintunHolder& holder, std::function<void()> renameProfile)
        : holder_(holder), renameProfile_(std::move(renameProfile)) {}
    void PurgeOrphans() override { holder_.PurgeOrphans(); }
    bool EnsureAdapter() override { return holder_.EnsureAdapter(); }
    void Release() override { holder_.ReleaseForXrayTun(); }
    void ApplyProfileName() override {
        if (renameProfile_) renameProfile_();
    }

private:
    wintun::WintunHolder& holder_;
    std::function<void()> renameProfile_;
};

}  // namespace qt::vpn

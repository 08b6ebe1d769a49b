// Builds for a system without a filtering platform: every open is refused.
#include "wfp/filter_engine.h"
#include "wfp/wfp_constants.h"

namespace qt::wfp {

namespace {
class NoFilterEngine final : public FilterEngine {
public:
    std::uint32_t Open(SessionKind, std::unique_ptr<FilterSession>& out) override {
        out.reset();
        return kErrorNotSupported;
    }
    std::uint32_t AppIdFromFileName(const std::string&, std::vector<std::uint8_t>& appId) override {
        appId.clear();
        return kErrorNotSupported;
    }
};
}  // namespace

std::unique_ptr<FilterEngine> CreateSystemFilterEngine() {
    return std::make_unique<NoFilterEngine>();
}

}  // namespace qt::wfp

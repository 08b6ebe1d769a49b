#include "ctl_render.h"

#include "service/tunnel_controller.h"

bool RenderForStart(const std::string& configText, bool proxyMode, std::string& out, std::string& error) {
    if (!LooksLikeJsonConfig(configText)) {
        error = kInvalidConfigText;
        return false;
    }
    // The configuration rewrite is not part of this build yet.
    (void)proxyMode;
    error = "render is not available in this build";
    return false;
}

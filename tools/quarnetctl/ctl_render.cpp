/*
 * Hands render requests to the same start-config rendering the service uses.
 */
#include "ctl_render.h"

#include "xrayconfig/render.h"

bool RenderForStart(const std::string& configText, bool proxyMode, std::string& out, std::string& error) {
    return qt::xrayconfig::RenderStartConfig(configText, proxyMode, out, error);
}

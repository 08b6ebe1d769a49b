#pragma once
#include <string>

// The exact configuration text the service would write for a start of
// `configText`; false with the service's refusal text otherwise.
bool RenderForStart(const std::string& configText, bool proxyMode, std::string& out, std::string& error);

#include "service/composition.h"
#include "service/tunnel_controller.h"

StartupSteps ComposeProductionService() {
    // The VPN and proxy services are not part of this build yet: the controller
    // then answers accepted starts with its "unavailable" texts.
    TunnelController::SetProcessFactory(ModeServiceFactory{});
    return StartupSteps{};
}

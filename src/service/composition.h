#pragma once
#include <functional>

// What the service host runs at start-up besides the pipe. The composition
// root fills these with the real subsystems; absent steps are skipped.
struct StartupSteps {
    std::function<void()> purgeOrphanAdapters;
    std::function<bool()> ensurePersistentAdapter;
    std::function<void()> recoverOrphanedState;
};

// Wires the real Windows implementations: the mode services the controller
// creates on first use, and the start-up steps.
StartupSteps ComposeProductionService();

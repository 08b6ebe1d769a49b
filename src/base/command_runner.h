#pragma once
#include <string>

namespace qt {

// Runs one system command line hidden and waits for it (netsh, route, ...).
// True only for exit code 0 within the time-out. The service wires the real
// hidden-command runner; tests wire a model that interprets the lines.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual bool Run(const std::string& commandLine, unsigned timeoutMs, bool logFailure) = 0;
};

}  // namespace qt

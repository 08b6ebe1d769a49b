#pragma once
#include <filesystem>
#include <string>

#include "process/diagnostics.h"
#include "process/xray_command.h"

namespace qt::process {

// Xray's own configuration test ("run -test -config"), hidden, waited for up
// to 15 s (then terminated). True exactly for exit code 0; failures are
// reported with the exit code on standard error and in the tunnel log.
// Windows only.
bool ValidateXrayConfig(const std::filesystem::path& xrayPath, const std::filesystem::path& configPath,
                        const DiagnosticSink& sink = DefaultDiagnostics());

// Runs xray.exe with the given arguments and collects its combined output,
// reading while the child runs so that an answer larger than the pipe buffer
// cannot stall it. True exactly when the child ended within the time limit;
// the output holds whatever was read either way. Windows only.
bool RunXrayCapture(const std::filesystem::path& xrayPath, const std::string& arguments, std::string& output,
                    unsigned timeoutMs = kCaptureTimeoutMs);

}  // namespace qt::process

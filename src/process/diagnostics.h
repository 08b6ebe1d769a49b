#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace qt::process {

// Where the child-process code reports: the service's standard error stream
// (text written as given, callers add line breaks) and the tunnel log (one
// line per call). Copied into detached pump threads, so whatever the two
// callables capture must stay valid on its own.
struct DiagnosticSink {
    std::function<void(std::string_view)> stderrText;
    std::function<void(std::string_view)> logLine;

    void Err(std::string_view text) const;
    void Log(std::string_view line) const;
};

// Standard error and TunnelLog.
DiagnosticSink DefaultDiagnostics();

}  // namespace qt::process

/*
 * Wraps the two report callables so that a missing one is skipped and any exception one throws is
 * swallowed. The default sink writes raw text to standard error, flushing each time, and sends
 * lines to TunnelLog.
 */
#include "process/diagnostics.h"

#include <cstdio>

#include "log/tunnel_log.h"

namespace qt::process {

void DiagnosticSink::Err(std::string_view text) const {
    try {
        if (stderrText) stderrText(text);
    } catch (...) {
    }
}

void DiagnosticSink::Log(std::string_view line) const {
    try {
        if (logLine) logLine(line);
    } catch (...) {
    }
}

DiagnosticSink DefaultDiagnostics() {
    DiagnosticSink sink;
    sink.stderrText = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    sink.logLine = [](std::string_view line) { TunnelLog(line); };
    return sink;
}

}  // namespace qt::process

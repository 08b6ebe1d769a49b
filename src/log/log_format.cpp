/*
 * Builds the log's text with no file or clock access: timestamped lines, the rotation test, the
 * support note, the banner and support lines, and the version text. Text destined for the log file
 * or the support note ends each line with CRLF.
 */
#include "log/log_format.h"

#include <cstdio>

namespace qt::log {

bool ShouldRotate(std::uint64_t currentSize) { return currentSize > kRotateThresholdBytes; }

std::string FormatLogLine(const std::tm& t, std::string_view message) {
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the added offsets. The stamp with its
    // trailing space is 20 characters, inside the 32-byte buffer; snprintf truncates rather than
    // overflows on out-of-range fields.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::string line(stamp);
    line.append(message);
    line.append("\r\n");
    return line;
}

std::string SupportNoteText() {
    static const char* const kLines[] = {
        "Quarnet Windows support logs",
        "============================",
        "",
        "If Quarnet has a problem (connect fail, disconnect, DNS, update),",
        "send these files from the logs folder to support:",
        "",
        "  1) logs\\tunnel.log      (current session / recent events)",
        "  2) logs\\tunnel.log.old  (previous rotated log, if present)",
        "",
        "Folder:",
        "  C:\\ProgramData\\Quarnet\\logs",
        "",
        "In the app: Settings \xE2\x86\x92 Logs (opens the logs folder).",
        "Do not send VPN account passwords or full server configs.",
        "Also disconnect other VPNs before testing Quarnet.",
    };
    std::string text;
    // Each entry, including the empty ones, becomes its own CRLF-terminated line, so the empty
    // entries give blank lines.
    for (const char* line : kLines) {
        text.append(line);
        text.append("\r\n");
    }
    return text;
}

std::string SessionBannerLine(std::string_view role, std::string_view os, unsigned long pid) {
    std::string s = "=== session banner role=";
    s.append(role);
    s.append(" os=");
    s.append(os);
    s.append(" pid=");
    s.append(std::to_string(pid));
    s.append(" ===");
    return s;
}

std::string SupportLine() {
    return "Support: if something fails, send C:\\ProgramData\\Quarnet\\logs\\tunnel.log to Quarnet support "
           "(see C:\\ProgramData\\Quarnet\\SUPPORT.txt)";
}

std::string DescribeVersion(bool known, unsigned long major, unsigned long minor, unsigned long build) {
    if (!known) return "Windows(unknown)";
    // For example major 1, minor 2, build 3 gives "Windows 1.2.3".
    return "Windows " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

}  // namespace qt::log

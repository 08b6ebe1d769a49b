/*
 * Turns raw chunks read from the children's pipes into diagnostic text. The launcher's pump
 * threads call these functions on every chunk; only tunnel helper output is filtered, and Xray
 * output passes unchanged apart from the cut at a zero byte.
 */
#include "process/child_output.h"

namespace qt::process {

std::string_view TextBeforeNul(std::string_view chunk) {
    const auto nul = chunk.find('\0');
    return nul == std::string_view::npos ? chunk : chunk.substr(0, nul);
}

std::string XrayPumpText(std::string_view stream, std::string_view chunk) {
    return "[Xray " + std::string(stream) + "] " + std::string(TextBeforeNul(chunk));
}

std::optional<std::string> Tun2SocksChunkText(std::string_view chunk) {
    std::string_view text = TextBeforeNul(chunk);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // The marker must match exactly, with no blanks around the colon.
    if (text.find("\"level\":\"info\"") != std::string_view::npos) return std::nullopt;
    if (text.find("\"level\":\"debug\"") != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

std::string Tun2SocksStderrLine(std::string_view stream, std::string_view text) {
    return "[Tun2Socks " + std::string(stream) + "] " + std::string(text) + "\n";
}

std::string Tun2SocksLogLine(std::string_view stream, std::string_view text) {
    return "[tun2socks " + std::string(stream) + "] " + std::string(text);
}

}  // namespace qt::process

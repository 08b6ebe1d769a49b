#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qt::process {

// Pumps read at most this much per chunk.
inline constexpr std::size_t kPumpChunkBytes = 4096;

// The chunk's text as C code would see it: up to the first zero byte.
std::string_view TextBeforeNul(std::string_view chunk);

// Xray output goes to standard error only: "[Xray <stream>] " + text, no line
// break added.
std::string XrayPumpText(std::string_view stream, std::string_view chunk);

// tun2socks output: trailing CR/LF removed; empty chunks and chunks carrying
// an info or debug level marker anywhere are dropped (nullopt). A chunk with
// several lines stays one entry.
std::optional<std::string> Tun2SocksChunkText(std::string_view chunk);

// What a kept tun2socks chunk becomes on standard error and in the tunnel log.
std::string Tun2SocksStderrLine(std::string_view stream, std::string_view text);
std::string Tun2SocksLogLine(std::string_view stream, std::string_view text);

}  // namespace qt::process

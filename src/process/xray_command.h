#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qt::process {

// tun2socks always opens the adapter under its fixed name, whatever name
// Windows shows for it.
inline constexpr char kTunDeviceName[] = "Quarnet";
inline constexpr unsigned kValidationTimeoutMs = 15000;
inline constexpr unsigned kCaptureTimeoutMs = 800;

// Command lines as CreateProcessA receives them; paths are already in the
// system ANSI code page.
std::string XrayRunCommandLine(std::string_view xrayPath, std::string_view configPath);
std::string XrayTestCommandLine(std::string_view xrayPath, std::string_view configPath);
std::string XrayCaptureCommandLine(std::string_view xrayPath, std::string_view arguments);
std::string Tun2SocksCommandLine(std::string_view tun2socksPath, std::uint16_t socksPort);

}  // namespace qt::process

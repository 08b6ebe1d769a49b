#include "process/xray_command.h"

namespace qt::process {

namespace {
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
}  // namespace

std::string XrayRunCommandLine(std::string_view xrayPath, std::string_view configPath) {
    return Quoted(xrayPath) + " -config " + Quoted(configPath);
}

std::string XrayTestCommandLine(std::string_view xrayPath, std::string_view configPath) {
    return Quoted(xrayPath) + " run -test -config " + Quoted(configPath);
}

std::string XrayCaptureCommandLine(std::string_view xrayPath, std::string_view arguments) {
    return Quoted(xrayPath) + " " + std::string(arguments);
}

std::string Tun2SocksCommandLine(std::string_view tun2socksPath, std::uint16_t socksPort) {
    return Quoted(tun2socksPath) + " -device tun://" + kTunDeviceName + " -proxy socks5://127.0.0.1:" +
           std::to_string(socksPort) + " -loglevel warn";
}

}  // namespace qt::process

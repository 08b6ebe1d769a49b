// Stand-in for tun2socks.exe: accepts exactly
//   -device tun://NAME -proxy socks5://127.0.0.1:PORT -loglevel warn
// greets the SOCKS inbound, writes an info line (stdout) and warn lines
// (stderr) in the JSON shape of the real program, then runs until killed.
// Carries no packets. Faults: exit-after-ms, exit-code, flood-stdout.
#include "standin_common.h"

#include <string>
#include <vector>

using namespace standin;

namespace {

bool Greet(std::uint16_t port) {
    SOCKET s = ConnectTcp("127.0.0.1", port);
    if (s == INVALID_SOCKET) return false;
    const char hello[3] = {5, 1, 0};
    char answer[2] = {};
    const bool ok = SendAll(s, hello, 3) && RecvExact(s, answer, 2) && answer[0] == 5 && answer[1] == 0;
    ::closesocket(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    BinaryStdio();
    const Faults f = ReadFaults();
    const std::vector<std::string> a(argv + 1, argv + argc);
    const std::string tunPrefix = "tun://";
    const std::string proxyPrefix = "socks5://127.0.0.1:";
    std::uint16_t port = 0;
    std::string device;
    bool ok = a.size() == 6 && a[0] == "-device" && a[1].rfind(tunPrefix, 0) == 0 && a[1].size() > tunPrefix.size() &&
              a[2] == "-proxy" && a[3].rfind(proxyPrefix, 0) == 0 && a[4] == "-loglevel" && a[5] == "warn";
    if (ok) {
        device = a[1].substr(tunPrefix.size());
        std::string host;
        ok = ParseHostPort(a[3].substr(std::string("socks5://").size()), host, port);
    }
    if (!ok) {
        WriteErr("{\"level\":\"fatal\",\"msg\":\"invalid arguments\"}\n");
        return 2;
    }
    if (!StartWinsock()) return 1;
    ApplyCommonFaults(f);
    WriteOut("{\"level\":\"info\",\"msg\":\"[STACK] tun://" + device + " <-> socks5://127.0.0.1:" +
             std::to_string(port) + "\"}\n");
    for (;;) {
        if (Greet(port)) {
            WriteErr("{\"level\":\"warn\",\"msg\":\"[TUN] " + device + ": stand-in carries no packets\"}\n");
            break;
        }
        WriteErr("{\"level\":\"warn\",\"msg\":\"[SOCKS] 127.0.0.1:" + std::to_string(port) + " unreachable, retrying\"}\n");
        ::Sleep(500);
    }
    SleepForever();
}

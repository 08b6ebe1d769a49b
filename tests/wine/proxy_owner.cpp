// A UI stand-in for the owner watchdog tests: it starts proxy mode with the
// given file (and stops it again with "stop"), then stays alive until its
// standard input ends. Exit code 0 when every reply was "OK".
//   proxy_owner FILE [stop]
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ipc/frame.h"
#include "ipc/pipe_client.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int code = 0;
    std::string reply;
    if (qt::ipc::SendRequest(qt::ipc::kStart, qt::ipc::MakeStartPayload(true, config), reply, 10000) !=
            qt::ipc::ClientResult::Replied ||
        reply != "OK")
        code = 3;
    if (argc > 2 && std::string(argv[2]) == "stop") {
        if (qt::ipc::SendRequest(qt::ipc::kStop, "", reply, 10000) != qt::ipc::ClientResult::Replied || reply != "OK")
            code = 4;
    }
    while (std::getchar() != EOF) {
    }
    return code;
}

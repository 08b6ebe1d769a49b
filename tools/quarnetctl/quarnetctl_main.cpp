/*
 * Runs quarnetctl: it parses the arguments and reads the config file for start and render. For
 * render it renders locally; otherwise it sends one request to the service and reports the reply.
 * Exit codes are 64 for usage errors or unreadable files, 1 for a render refusal or a non-OK
 * reply, and 2 when the service cannot be reached or drops the connection.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ctl_args.h"
#include "ctl_render.h"
#include "ctl_transport.h"
#include "ipc/frame.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that opens but fails mid-read counts as unreadable; reaching end of file does not.
    return !in.bad();
}

// Unformatted write plus flush, so the text reaches stdout byte for byte.
void WriteExactStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Exact bytes on stdout: no "\n" to "\r\n" translation.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto request = ParseCtlArgs(args, error);
    if (!request) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 64;
    }

    // Stays empty for ping, status and stop.
    std::string payload;
    if (request->verb == CtlRequest::Verb::Start || request->verb == CtlRequest::Verb::Render) {
        std::string config;
        if (!ReadWholeFile(request->file, config)) {
            std::fprintf(stderr, "quarnetctl: cannot read %s\n", request->file.c_str());
            return 64;
        }
        // render never contacts the service; it prints what a start would write.
        if (request->verb == CtlRequest::Verb::Render) {
            std::string out;
            if (!RenderForStart(config, request->proxyMode, out, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            WriteExactStdout(out);
            return 0;
        }
        payload = qt::ipc::MakeStartPayload(request->proxyMode, config);
    }

    std::string reply;
    switch (CtlSend(CommandFor(request->verb), payload, reply)) {
        case qt::ipc::ClientResult::Unreachable:
            std::fputs("quarnetctl: the service is not reachable on \\\\.\\pipe\\QuarnetTunnel\n", stderr);
            return kExitUnreachable;
        case qt::ipc::ClientResult::Dropped:
            std::fputs("quarnetctl: the service dropped the connection without a reply\n", stderr);
            return kExitUnreachable;
        case qt::ipc::ClientResult::Replied:
            break;
    }
    // OK replies go to stdout with a newline added, and anything else goes to stderr as the error.
    int code = ExitCodeForReply(reply);
    if (code == 0) {
        WriteExactStdout(reply + "\n");
    } else {
        std::fprintf(stderr, "%s\n", reply.c_str());
    }
    return code;
}

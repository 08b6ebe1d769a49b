/*
 * Turns quarnetctl's command-line words into a CtlRequest, maps its verb to an IPC command code,
 * and turns the service's reply into an exit code. ParseCtlArgs runs first and, on failure, fills
 * the error text and returns nothing.
 */
#include "ctl_args.h"

#include "base/text.h"
#include "ipc/frame.h"

std::string CtlUsage() {
    return "usage: quarnetctl ping | status | stop | start [--proxy] FILE | render [--proxy] FILE";
}

std::optional<CtlRequest> ParseCtlArgs(const std::vector<std::string>& args, std::string& error) {
    if (args.empty()) {
        error = CtlUsage();
        return std::nullopt;
    }
    CtlRequest r;
    const std::string& verb = args[0];
    // These three verbs take no further words, so anything extra is a usage error.
    if (verb == "ping" || verb == "status" || verb == "stop") {
        if (args.size() != 1) {
            error = CtlUsage();
            return std::nullopt;
        }
        r.verb = verb == "ping" ? CtlRequest::Verb::Ping
                 : verb == "status" ? CtlRequest::Verb::Status
                                    : CtlRequest::Verb::Stop;
        return r;
    }
    if (verb == "start" || verb == "render") {
        r.verb = verb == "start" ? CtlRequest::Verb::Start : CtlRequest::Verb::Render;
        size_t i = 1;
        // --proxy is recognised only directly after the verb.
        if (i < args.size() && args[i] == "--proxy") {
            r.proxyMode = true;
            ++i;
        }
        // Exactly one FILE must remain. For start --proxy a.json, i is 2 and the size is 3, so it
        // passes; a bare start gives i + 1 = 2 against size 1 and fails.
        if (i + 1 != args.size()) {
            error = CtlUsage();
            return std::nullopt;
        }
        r.file = args[i];
        return r;
    }
    error = "unknown command: " + verb + "\n" + CtlUsage();
    return std::nullopt;
}

int ExitCodeForReply(const std::string& reply) { return qt::StartsWith(reply, "OK") ? 0 : 1; }

std::uint32_t CommandFor(CtlRequest::Verb verb) {
    switch (verb) {
        case CtlRequest::Verb::Ping: return qt::ipc::kPing;
        case CtlRequest::Verb::Status: return qt::ipc::kStatus;
        case CtlRequest::Verb::Stop: return qt::ipc::kStop;
        // Start and Render both land here; main never sends Render.
        default: return qt::ipc::kStart;
    }
}

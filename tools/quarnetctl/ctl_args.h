#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// quarnetctl ping | status | stop | start [--proxy] FILE | render [--proxy] FILE
struct CtlRequest {
    enum class Verb { Ping, Status, Stop, Start, Render } verb = Verb::Ping;
    bool proxyMode = false;
    std::string file;
};

std::optional<CtlRequest> ParseCtlArgs(const std::vector<std::string>& args, std::string& error);
std::string CtlUsage();

// 0 for an "OK..." reply, 1 for "ERR:..." (and anything else the service says).
int ExitCodeForReply(const std::string& reply);
inline constexpr int kExitUnreachable = 2;

std::uint32_t CommandFor(CtlRequest::Verb verb);

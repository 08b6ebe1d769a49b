/*
 * Maps each control-pipe command to a call on TunnelController and writes the reply text. Every
 * path, including unknown commands and failed starts, sets a reply and returns true, so the pipe
 * side always has something to send. Replies begin with "OK" on success and "ERR:" on failure.
 */
#include "ipc/command_handler.h"

#include "ipc/frame.h"
#include "log/tunnel_log.h"
#include "service/tunnel_controller.h"

using namespace qt::ipc;

// For example, running, tunnel up, 10 bytes up and 20 down give "OK running=1 tunnel=1 up=10
// down=20".
std::string FormatStatusReply(bool running, bool tunnelUp, std::int64_t up, std::int64_t down) {
    return "OK running=" + std::string(running ? "1" : "0") + " tunnel=" + (tunnelUp ? "1" : "0") +
           " up=" + std::to_string(up) + " down=" + std::to_string(down);
}

bool HandleCommand(TunnelController& controller, std::uint32_t command, const std::string& payload,
                   std::string& reply) {
    switch (command) {
        case kPing:
            TunnelLog("IPC ping");
            reply = "OK";
            return true;
        case kStop:
            TunnelLog("IPC stop");
            controller.Stop();
            reply = "OK";
            return true;
        case kStatus: {
            bool running = controller.IsRunning();
            bool up = controller.IsTunnelUp();
            std::int64_t upBytes = 0, downBytes = 0;
            controller.GetTrafficStats(upBytes, downBytes);
            reply = FormatStatusReply(running, up, upBytes, downBytes);
            return true;
        }
        case kStart: {
            TunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
            // An empty payload gets an error reply, yet still returns true like every other case.
            if (payload.empty()) {
                reply = "ERR:Missing VPN config.";
                TunnelLog("IPC start failed: missing config");
                return true;
            }
            // Only '1' selects proxy mode; any other first byte means VPN mode.
            bool proxyMode = payload[0] == '1';
            // Skips the mode byte and the separator byte by position, as MakeStartPayload lays
            // them out. The separator's value is not checked, and a 1- or 2-byte payload passes an
            // empty configuration to Start.
            std::string config = payload.size() >= 3 ? payload.substr(2) : std::string();
            std::string error;
            if (controller.Start(config, proxyMode, &error)) {
                TunnelLog("IPC start accepted");
                reply = "OK";
            } else {
                // The controller's own error text is passed through; an empty one is replaced by a
                // generic message.
                reply = "ERR:" + (error.empty() ? std::string("Could not start VPN.") : error);
                TunnelLog("IPC start failed: " + error);
            }
            return true;
        }
        default:
            reply = "ERR:Unknown command.";
            return true;
    }
}

bool HandleCommand(std::uint32_t command, const std::string& payload, std::string& reply) {
    return HandleCommand(TunnelController::Instance(), command, payload, reply);
}

#pragma once
#include <cstdint>
#include <string>

class TunnelController;

// Turns one request into an action on the controller and a reply text.
// Always produces a reply and returns true.
bool HandleCommand(TunnelController& controller, std::uint32_t command, const std::string& payload,
                   std::string& reply);
// The same on the process-wide controller (created by the first request).
bool HandleCommand(std::uint32_t command, const std::string& payload, std::string& reply);

std::string FormatStatusReply(bool running, bool tunnelUp, std::int64_t up, std::int64_t down);

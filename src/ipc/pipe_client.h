#pragma once
#include <cstdint>
#include <string>

// The client side of the control pipe, as the UI speaks it.
namespace qt::ipc {

enum class ClientResult { Replied, Unreachable, Dropped };

// Connects (retrying while the pipe is busy or between instances for up to
// `connectWindowMs`), sends one framed request and reads the reply.
ClientResult SendRequest(std::uint32_t command, const std::string& payload, std::string& reply,
                         unsigned connectWindowMs = 5000);

}  // namespace qt::ipc

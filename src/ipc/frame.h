#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// One request and one reply per connection, little-endian, no padding:
//   request: command u32, payload length u32, payload
//   reply:   length u32, text (no terminator)
namespace qt::ipc {

inline constexpr char kPipeName[] = "\\\\.\\pipe\\QuarnetTunnel";
inline constexpr std::uint32_t kMaxPayloadBytes = 16777216;
inline constexpr std::uint32_t kPipeBufferBytes = 0x100000;

inline constexpr unsigned kCommandTimeoutMs = 1500;
inline constexpr unsigned kPayloadTimeoutMs = 8000;
inline constexpr unsigned kReplyTimeoutMs = 8000;
inline constexpr unsigned kCancelSettleMs = 5000;
inline constexpr unsigned kIdlePollMs = 400;

enum CommandId : std::uint32_t { kPing = 1, kStart = 2, kStop = 3, kStatus = 4 };

inline constexpr char kPipeSddl[] = "O:SYG:SYD:(A;;GA;;;SY)(A;;0x12019f;;;BU)(A;;0x12019f;;;AU)";

std::string EncodeRequest(std::uint32_t command, std::string_view payload);
std::string EncodeReply(std::string_view text);

// Start payload as the UI frames it: mode byte ('1' proxy, '0' VPN), one
// separator byte, then the configuration.
std::string MakeStartPayload(bool proxyMode, std::string_view configText);

}  // namespace qt::ipc

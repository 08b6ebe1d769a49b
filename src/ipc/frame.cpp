/*
 * Builds the byte layouts of the control pipe. A request is a command word and a length word
 * followed by the payload; a reply is a length word followed by its text; the start payload is a
 * mode byte, a separator and the configuration.
 */
#include "ipc/frame.h"

#include "base/text.h"

namespace qt::ipc {

std::string EncodeRequest(std::uint32_t command, std::string_view payload) {
    std::string out;
    out.reserve(8 + payload.size());
    AppendU32Le(out, command);
    // For example, command 4 with an empty payload encodes as the eight bytes 04 00 00 00 00 00 00
    // 00.
    AppendU32Le(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::string EncodeReply(std::string_view text) {
    std::string out;
    out.reserve(4 + text.size());
    AppendU32Le(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
    return out;
}

std::string MakeStartPayload(bool proxyMode, std::string_view configText) {
    std::string p;
    p.reserve(2 + configText.size());
    p.push_back(proxyMode ? '1' : '0');
    // HandleCommand skips this byte by its position, not by its value.
    p.push_back('\n');
    p.append(configText);
    return p;
}

}  // namespace qt::ipc

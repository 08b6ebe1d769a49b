/*
 * Builds Xray's "tun-in" inbound object from a fixed header and tail with a DNS list spliced
 * between them, and inserts it as the first element of the "inbounds" array. The text is left as
 * it was when it already holds a tun inbound in either of two spellings, or when no inbounds array
 * is found.
 */
#include "xrayconfig/tun_inbound.h"

#include "xrayconfig/json_text.h"

namespace qt::xrayconfig {

namespace {

constexpr std::string_view kHeader =
    "    {\n"
    "      \"tag\": \"tun-in\",\n"
    "      \"protocol\": \"tun\",\n"
    "      \"settings\": {\n"
    "        \"name\": \"Quarnet\",\n"
    "        \"desc\": \"Quarnet\",\n"
    "        \"mtu\": 1500,\n"
    "        \"gateway\": [\"10.0.85.1/24\"],\n"
    "        \"dns\": [";

constexpr std::string_view kTail =
    "],\n"
    "        \"autoSystemRoutingTable\": [\"0.0.0.0/0\", \"::/0\"],\n"
    "        \"autoOutboundsInterface\": \"auto\"\n"
    "      },\n"
    "      \"sniffing\": {\n"
    "        \"enabled\": true,\n"
    "        \"destOverride\": [\"http\", \"tls\", \"quic\"]\n"
    "      }\n"
    "    },";

}  // namespace

std::string InjectTunInbound(std::string_view configText, const std::vector<std::string>& dnsServers) {
    std::string text(configText);
    try {
        // Only these two exact spacings are recognised as an existing tun inbound.
        if (FindLiteral(text, "\"protocol\":\"tun\"") != std::string::npos ||
            FindLiteral(text, "\"protocol\": \"tun\"") != std::string::npos)
            return text;
        std::string dns;
        std::size_t n = 0;
        // At most four servers are taken, each escaped. For example, {"a","b"} gives "a","b".
        for (const auto& s : dnsServers) {
            if (n == 4) break;
            if (n++) dns += ",";
            dns += "\"" + JsonStringContent(s) + "\"";
        }
        // An empty list falls back to the fixed pair.
        if (n == 0) dns = "\"9.9.9.9\",\"149.112.112.112\"";
        const std::string inbound = "\n" + std::string(kHeader) + dns + std::string(kTail);

        if (text.size() < 10) return text;
        const std::size_t inbounds = FindLiteral(text, "\"inbounds\"");
        if (inbounds == std::string::npos) return text;
        const std::size_t bracket = text.find('[', inbounds + 1);
        if (bracket == std::string::npos) return text;
        InsertFirstInContainer(text, bracket, inbound);
        return text;
    } catch (...) {
        // Unlike InjectServiceSections, a failure here returns the untouched input.
        return std::string(configText);
    }
}

}  // namespace qt::xrayconfig

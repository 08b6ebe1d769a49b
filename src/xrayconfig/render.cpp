/*
 * Turns one start request's configuration into the exact file text a service would write. After a
 * shared shape check it takes either the proxy-mode or the VPN-mode pipeline. The port prober and
 * folder lister come from RenderEnvironment and fall back to the machine's own.
 */
#include "xrayconfig/render.h"

#include "base/text.h"
#include "log/tunnel_log.h"
#include "xrayconfig/client_metadata.h"
#include "xrayconfig/port_remap.h"
#include "xrayconfig/proxy_injection.h"
#include "xrayconfig/sanitize.h"
#include "xrayconfig/service_sections.h"
#include "xrayconfig/stderr_line.h"

namespace qt::xrayconfig {

bool LooksLikeJsonConfig(std::string_view configText) {
    const std::string_view t = TrimJsonSpace(configText);
    return !t.empty() && (t.front() == '{' || t.front() == '[');
}

bool RenderStartConfig(std::string_view configText, bool proxyMode, std::string& out, std::string& error) {
    return RenderStartConfig(configText, proxyMode, out, error, RenderEnvironment{});
}

bool RenderStartConfig(std::string_view configText, bool proxyMode, std::string& out, std::string& error,
                       const RenderEnvironment& env) {
    try {
        out.clear();
        error.clear();
        LoopbackPorts& ports = env.ports ? *env.ports : SystemLoopbackPorts();
        const ExecutableLister& lister = env.lister ? *env.lister : SystemExecutableLister();
        if (!LooksLikeJsonConfig(configText)) {
            error = kInvalidConfigError;
            return false;
        }
        if (proxyMode) {
            if (!IsBalancedJson(configText)) {
                StderrLine("Invalid Xray configuration JSON");
                error = kProxyStartError;
                return false;
            }
            std::string written = SanitizeForWrite(configText);
            // The edits run on what a text-mode read of the written file gives.
            ProxyInjection edited = InjectProxyConfigText(TextModeRead(written), ports);
            // When the edits change nothing, the sanitized text keeps its own line endings.
            out = edited.changed ? std::move(edited.text) : std::move(written);
            return true;
        }
        std::string text(configText);
        const ClientMetadata meta = ExtractClientMetadata(text);
        std::vector<std::string> configDnsServers;
        text = InjectServiceSections(text, meta, configDnsServers, lister);
        // Remapping follows injection so inserted inbounds are checked too; sanitizing runs last
        // so its removals hold in the final text.
        text = RemapBusyPorts(std::move(text), ports);
        out = SanitizeForWrite(text);
        return true;
    } catch (...) {
        // Any exception leaves out empty with a fixed error; the inner try keeps a throwing log
        // call inside the no-throw contract.
        out.clear();
        error = "Configuration rewrite failed (out of memory?)";
        try {
            TunnelLog("ERROR: configuration rewrite failed (out of memory?)");
        } catch (...) {
        }
        return false;
    }
}

}  // namespace qt::xrayconfig

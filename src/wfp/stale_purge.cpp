/*
 * Deletes objects an earlier run left behind, found by their fixed keys. One ordinary session
 * enumerates every filter in batches and deletes those tied to the given provider or sublayer,
 * then deletes the sublayer and the provider. The two wrappers apply this to the DNS guard keys
 * and the split-tunnel keys, and they log only when a session opened.
 */
#include "wfp/stale_purge.h"

#include "log/tunnel_log.h"
#include "wfp/wfp_constants.h"

namespace qt::wfp {

namespace {
constexpr std::uint32_t kBatch = 64;
}

bool PurgeObjectsByKeys(FilterEngine& engine, const Guid& providerKey, const Guid& subLayerKey) {
    std::unique_ptr<FilterSession> session;
    // Failing to open is the only false return. Every delete result below is ignored, so true does
    // not mean anything was found.
    if (engine.Open(SessionKind::Ordinary, session) != 0 || !session) return false;

    std::unique_ptr<FilterEnumeration> enumeration;
    if (session->EnumerateFilters(enumeration) == 0 && enumeration) {
        // The enumeration is a snapshot, so deleting while it runs loses nothing.
        for (;;) {
            std::vector<FilterSummary> batch;
            if (enumeration->Next(kBatch, batch) != 0 || batch.empty()) break;
            for (const FilterSummary& f : batch) {
                // A filter counts as ours if either key matches; a filter need not carry a
                // provider key.
                bool ours = f.subLayerKey == subLayerKey || (f.providerKey && *f.providerKey == providerKey);
                if (ours) session->DeleteFilter(f.id);
            }
            // A batch shorter than 64 is the last one, which saves one more Next call.
            if (batch.size() < kBatch) break;
        }
        // The enumeration is closed before the sublayer and provider deletes.
        enumeration.reset();
    }
    session->DeleteSubLayer(subLayerKey);
    session->DeleteProvider(providerKey);
    return true;
}

void PurgeStaleDnsGuard(FilterEngine& engine) {
    if (!PurgeObjectsByKeys(engine, kDnsGuardProviderKey, kDnsGuardSubLayerKey)) return;
    TunnelLog("dns-guard: purged stale filters/provider/sublayer (if present)");
}

void PurgeStaleSplitTunnel(FilterEngine& engine) {
    if (!PurgeObjectsByKeys(engine, kSplitTunnelProviderKey, kSplitTunnelSubLayerKey)) return;
    TunnelLog("split-tunnel: purged stale objects (if present)");
}

}  // namespace qt::wfp

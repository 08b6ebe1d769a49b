#pragma once
// Start-up removal of filtering-platform objects an earlier process left
// behind, found by our fixed keys. Objects of other owners are never touched.
#include "wfp/filter_engine.h"

namespace qt::wfp {

// Deletes every filter whose provider or sublayer is the given key, then the
// sublayer and the provider. False when no session could be opened.
bool PurgeObjectsByKeys(FilterEngine& engine, const Guid& providerKey, const Guid& subLayerKey);

// The DNS guard's objects; logs its line whenever the engine could be opened.
void PurgeStaleDnsGuard(FilterEngine& engine);
// The split-tunnel provider and sublayer and their filters; same rule.
void PurgeStaleSplitTunnel(FilterEngine& engine);

}  // namespace qt::wfp

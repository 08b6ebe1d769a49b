/*
 * Wraps RunXrayCapture on a fixed xray path into the StatsSource shape the poller calls.
 */
#include "process/xray_runs.h"
#include "vpn/stats_poller.h"

namespace qt::vpn {

StatsSource XrayStatsSource(std::filesystem::path xrayPath) {
    return [path = std::move(xrayPath)](const std::string& arguments, std::string& output) {
        return process::RunXrayCapture(path, arguments, output);
    };
}

}  // namespace qt::vpn

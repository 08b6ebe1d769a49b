#pragma once
// What every configuration file the service writes for Xray passes through.
#include <string>
#include <string_view>

namespace qt::xrayconfig {

// Removes every allowInsecure member whose value is true, false, 1 or 0 (a
// whole value; letter case ignored), with one adjoining comma. Never throws.
std::string StripAllowInsecure(std::string_view configText);

// Xray runs as SYSTEM on text any local user can send: the top-level log
// object's "access" and "error" paths would let that text choose where a
// privileged process writes files. Their string values are emptied, so the
// core logs to its standard streams (which the service pumps) instead. Keys
// are matched the way the core's JSON decoder matches them (escapes decoded,
// letter case ignored, every duplicate), and comments the core strips are
// skipped. Logs what it changed. Never throws.
std::string NeutralizeLogFiles(std::string_view configText);

// The text that is written to the file: StripAllowInsecure, then NeutralizeLogFiles.
std::string SanitizeForWrite(std::string_view configText);

}  // namespace qt::xrayconfig

#pragma once
// Unit tests (both builds) and the native build: TunnelLog keeps every message here
// so portable code's log lines can be asserted.
#include <string>
#include <vector>

namespace qt::log {

std::vector<std::string> CapturedLogLines();
void ClearCapturedLog();
bool CapturedLogContains(const std::string& needle);

}  // namespace qt::log

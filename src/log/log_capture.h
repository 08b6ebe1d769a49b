#pragma once
// Unit tests (both builds) and the native build: TunnelLog keeps every message here
// so portable code's log lines can be asserted.
#include <functional>
#include <string>
#include <vector>

namespace qt::log {

std::vector<std::string> CapturedLogLines();
void ClearCapturedLog();
bool CapturedLogContains(const std::string& needle);
// How many captured lines contain the text.
int CountCapturedLines(const std::string& needle);
// Called with every new line, on the logging thread, after it is recorded
// (so a test can act at the moment a step reports). Empty: none.
void SetCaptureHook(std::function<void(const std::string&)> hook);

}  // namespace qt::log

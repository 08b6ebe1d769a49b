#pragma once
#include <string>
#include <vector>

// The first argument "--console" in any letter case selects console mode.
bool IsConsoleModeArgument(const std::vector<std::string>& args);

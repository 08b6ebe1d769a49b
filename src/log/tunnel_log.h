#pragma once
#include <string>
#include <string_view>

// The service's one diagnostic record. Never fails to its caller and never
// throws; safe from any thread and any process at the same time.
void TunnelLog(std::string_view message);

// Writes SUPPORT.txt if it is missing, then the session banner and support line.
void WriteSessionBanner(std::string_view role);

// "Windows <major>.<minor>.<build>" or "Windows(unknown)".
std::string DescribeWindowsVersion();

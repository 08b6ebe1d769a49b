#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qt::log {

inline constexpr std::uint64_t kRotateThresholdBytes = 5242880;  // 5 MiB
// Anyone on the machine can create the log mutex's name, so a holder must not
// freeze the service: after this long the line is written without the lock.
inline constexpr unsigned kMutexWaitMs = 3000;

inline constexpr char kDataFolder[] = "C:\\ProgramData\\Quarnet";
inline constexpr char kLogsFolder[] = "C:\\ProgramData\\Quarnet\\logs";
inline constexpr char kLogFile[] = "C:\\ProgramData\\Quarnet\\logs\\tunnel.log";
inline constexpr char kOldLogFile[] = "C:\\ProgramData\\Quarnet\\logs\\tunnel.log.old";
inline constexpr char kSupportFile[] = "C:\\ProgramData\\Quarnet\\SUPPORT.txt";
inline constexpr char kMutexName[] = "Local\\Quarnet_TunnelLog";
inline constexpr char kLogFileSddl[] = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120185;;;BU)";
inline constexpr char kLogsFolderSddl[] = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a3;;;BU)";

// A log strictly larger than the threshold is rotated before the next line.
bool ShouldRotate(std::uint64_t currentSize);

// "YYYY-MM-DD HH:MM:SS <message>\r\n" for a broken-down local time.
std::string FormatLogLine(const std::tm& localTime, std::string_view message);

std::string SupportNoteText();
std::string SessionBannerLine(std::string_view role, std::string_view os, unsigned long pid);
std::string SupportLine();
std::string DescribeVersion(bool known, unsigned long major, unsigned long minor, unsigned long build);

}  // namespace qt::log

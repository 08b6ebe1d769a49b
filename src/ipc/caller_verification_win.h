#pragma once
// Who is on the other end of the pipe. Include only from *_win.cpp files.
#include <windows.h>

#include <string>

#include "base/win_handles.h"

namespace qt::ipc {

struct CallerInfo {
    UniqueHandle process;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
    std::string userSid;   // "S-1-5-21-...", may be empty
};

bool VerifyCaller(HANDLE pipe, CallerInfo& caller);
bool ReverifyCaller(const CallerInfo& caller);
// Reads the caller's user SID into the record (logs a warning when it cannot).
void FillCallerSid(CallerInfo& caller);
std::wstring GetInstallDirectory();
bool IsInInstallDirectory(const std::wstring& imagePath);
bool QueryProcessImagePath(HANDLE process, std::wstring& path);
bool QueryProcessUserSid(HANDLE process, std::string& sid);

}  // namespace qt::ipc

#pragma once
// Makes C:\ProgramData\Quarnet and its logs folder real folders owned by us.
// Include only from *_win.cpp files.
#include <string>

namespace qt::log {

// A folder that an ordinary user may have created (or replaced by a junction)
// before the service first ran is taken over: a link is removed and replaced
// by a real folder, and a folder owned by someone else gets owner SYSTEM and
// a protected DACL (SYSTEM and Administrators full, Users read). Best effort.
void SecureDataFolders();

// True when the path exists and is a reparse point (junction or symlink).
bool IsReparsePoint(const std::wstring& path);

// Creates the folder; a link in its place is removed first so it is never followed.
void CreateRealFolder(const std::wstring& path);

}  // namespace qt::log

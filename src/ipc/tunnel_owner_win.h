#pragma once
// The process-wide tunnel owner. Include only from *_win.cpp files.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qt::ipc {

void SetTunnelOwner(HANDLE callerProcess, std::string sid, std::uint64_t startGeneration);
void ClearTunnelOwner();
void OwnerWatchdog(std::atomic<bool>* stopFlag);

}  // namespace qt::ipc

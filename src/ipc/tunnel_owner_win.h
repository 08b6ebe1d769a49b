#pragma once
// The process-wide tunnel owner. Include only from *_win.cpp files.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qt::ipc {

void SetTunnelOwner(HANDLE callerProcess, std::string sid, std::uint64_t startGeneration);
void ClearTunnelOwner();
// The SID string of the recorded owner; empty when there is none.
std::string TunnelOwnerSid();
void OwnerWatchdog(std::atomic<bool>* stopFlag);

}  // namespace qt::ipc

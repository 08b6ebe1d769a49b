#pragma once
// Bounded overlapped transfers on a pipe handle. Include only from *_win.cpp files.
#include <windows.h>

#include <string>

namespace qt::ipc {

bool ReadExact(HANDLE pipe, void* buffer, DWORD count, DWORD timeoutMs);
bool WriteExact(HANDLE pipe, const void* buffer, DWORD count, DWORD timeoutMs);
// Waits for one pending operation; after a time-out the operation is cancelled
// and awaited until it has really completed, so its buffer and record are free.
bool WaitOverlappedIo(HANDLE pipe, OVERLAPPED& ov, DWORD timeoutMs, DWORD& transferred, const char* name);
bool ReadPayload(HANDLE pipe, std::string& payload);

}  // namespace qt::ipc

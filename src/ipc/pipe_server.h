#pragma once
#include <atomic>

// The control pipe's accept loop; runs on its own thread until *stopFlag is set.
void PipeServerLoop(std::atomic<bool>* stopFlag);
// Opens and closes one client connection so a pending accept ends at once.
void WakePipeServer();

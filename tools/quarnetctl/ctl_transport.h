#pragma once
#include <cstdint>
#include <string>

#include "ipc/pipe_client.h"

// Sends one request to the service (Windows: the control pipe).
qt::ipc::ClientResult CtlSend(std::uint32_t command, const std::string& payload, std::string& reply);

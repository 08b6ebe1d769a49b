#pragma once
// A raw client connection for tools and tests. Include only from *_win.cpp files
// or Windows-only test code.
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/win_handles.h"

namespace qt::ipc {

class PipeClientConnection {
public:
    // Retries ERROR_PIPE_BUSY and ERROR_FILE_NOT_FOUND (seen between instances) within the window.
    bool Open(unsigned connectWindowMs);
    bool WriteAll(const std::string& bytes);
    // Reads the length word and the text; false if the server dropped us.
    bool ReadReply(std::string& reply);
    void Close() { handle_.reset(); }
    HANDLE handle() const { return handle_.get(); }

private:
    UniqueFile handle_;
};

}  // namespace qt::ipc

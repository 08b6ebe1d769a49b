/*
 * Client side of the control pipe: opens the pipe, writes one framed request and reads one
 * length-prefixed reply. SendRequest runs these steps in order on one PipeClientConnection and
 * maps the step that fails to a result. An open failure gives Unreachable, and a write or read
 * failure gives Dropped.
 */
#include "ipc/pipe_client_win.h"

#include <chrono>

#include "base/text.h"
#include "base/utf_win.h"
#include "ipc/frame.h"
#include "ipc/pipe_client.h"

namespace qt::ipc {

bool PipeClientConnection::Open(unsigned connectWindowMs) {
    const std::wstring name = Utf8ToWide(kPipeName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectWindowMs);
    for (;;) {
        // The pipe is opened synchronously and without sharing.
        handle_.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (handle_) return true;
        DWORD err = ::GetLastError();
        // Only a busy pipe or a missing pipe is retried; any other error, such as access denied,
        // ends the attempt at once.
        if (err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // WaitNamedPipeW waits up to 50 ms and a 10 ms sleep follows. The deadline is checked only
        // between rounds, so the window can be overrun by about one round.
        if (err == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), 50);
        ::Sleep(10);
    }
}

bool PipeClientConnection::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Writes in pieces of at most 1 MiB, so the count fits a DWORD; a short write resumes
        // where it stopped.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD n = 0;
        if (!::WriteFile(handle_.get(), bytes.data() + done, chunk, &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

bool PipeClientConnection::ReadReply(std::string& reply) {
    unsigned char word[4];
    DWORD got = 0;
    while (got < 4) {
        DWORD n = 0;
        // Reads until all four length bytes have arrived; a zero-byte read is treated as a closed
        // connection.
        if (!::ReadFile(handle_.get(), word + got, 4 - got, &n, nullptr) || n == 0) return false;
        got += n;
    }
    const std::uint32_t length = ReadU32Le(word);
    // The reply is sized from the length word before its text is read in place.
    reply.assign(length, '\0');
    DWORD done = 0;
    while (done < length) {
        DWORD n = 0;
        if (!::ReadFile(handle_.get(), reply.data() + done, length - done, &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

ClientResult SendRequest(std::uint32_t command, const std::string& payload, std::string& reply,
                         unsigned connectWindowMs) {
    PipeClientConnection conn;
    if (!conn.Open(connectWindowMs)) return ClientResult::Unreachable;
    if (!conn.WriteAll(EncodeRequest(command, payload))) return ClientResult::Dropped;
    return conn.ReadReply(reply) ? ClientResult::Replied : ClientResult::Dropped;
}

}  // namespace qt::ipc

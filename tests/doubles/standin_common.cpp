#include "standin_common.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace standin {

std::filesystem::path OwnFolder() {
    wchar_t buf[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

// A missing file gives an empty map. Each line splits into a first word and the rest with leading
// blanks stripped, so "exit-code 3" maps "exit-code" to "3". A line holding only a name maps it to
// "". A later duplicate name overwrites the earlier one.
Faults ReadFaults() {
    Faults f;
    std::ifstream in(OwnFolder() / "standin-faults.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name)) continue;
        std::getline(words >> std::ws, value);
        f[name] = value;
    }
    return f;
}

bool Has(const Faults& f, const std::string& name) { return f.count(name) != 0; }

// An absent name, an empty value or a value that does not start with a number gives the fallback,
// because any exception from std::stoll is caught.
long long Number(const Faults& f, const std::string& name, long long fallback) {
    auto it = f.find(name);
    if (it == f.end()) return fallback;
    try {
        return std::stoll(it->second);
    } catch (...) {
        return fallback;
    }
}

void BinaryStdio() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void WriteOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void WriteErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void ApplyCommonFaults(const Faults& f) {
    if (Has(f, "exit-after-ms")) {
        const long long ms = Number(f, "exit-after-ms", 0);
        const UINT code = static_cast<UINT>(Number(f, "exit-code", 0));
        // Zero or a negative delay ends the process at once. Otherwise a detached timer thread
        // ends it later, and flooding and the caller's work go on meanwhile.
        if (ms <= 0) ::ExitProcess(code);
        std::thread([ms, code] {
            ::Sleep(static_cast<DWORD>(ms));
            ::ExitProcess(code);
        }).detach();
    }
    if (Has(f, "flood-stdout")) {
        long long left = Number(f, "flood-stdout", 0);
        const std::string block(8192, 'x');
        while (left > 0) {
            const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
            if (std::fwrite(block.data(), 1, n, stdout) != n) break;
            left -= static_cast<long long>(n);
        }
        std::fflush(stdout);
    }
}

bool StartWinsock() {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
}

// The loop repeats send until every byte is out. A zero or negative return, meaning error or
// closed socket, gives false. A length of 0 returns true at once.
bool SendAll(SOCKET s, const char* data, int len) {
    while (len > 0) {
        int n = ::send(s, data, len, 0);
        if (n <= 0) return false;
        data += n;
        len -= n;
    }
    return true;
}

bool RecvExact(SOCKET s, char* data, int len) {
    while (len > 0) {
        int n = ::recv(s, data, len, 0);
        if (n <= 0) return false;
        data += n;
        len -= n;
    }
    return true;
}

bool ParseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || v == 0 || v > 65535) return false;
        port = static_cast<std::uint16_t>(v);
    } catch (...) {
        return false;
    }
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The result of inet_pton is not checked here. The caller owns the returned socket, and on a
// failed connect the socket is closed and INVALID_SOCKET is returned.
SOCKET ConnectTcp(const std::string& host, std::uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Sleep(INFINITE) is looped so the function keeps its noreturn promise even if Sleep ever returns.
void SleepForever() {
    for (;;) ::Sleep(INFINITE);
}

}  // namespace standin

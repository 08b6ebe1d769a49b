#pragma once
// Shared by the stand-in programs: faults on demand, loopback sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace standin {

// standin-faults.txt beside the program: one "name value" per line. The
// service never writes it; only a test puts it there.
using Faults = std::map<std::string, std::string>;
Faults ReadFaults();
bool Has(const Faults& f, const std::string& name);
long long Number(const Faults& f, const std::string& name, long long fallback);

std::filesystem::path OwnFolder();

// Binary standard streams, so exact bytes reach the pipe.
void BinaryStdio();
void WriteOut(const std::string& text);
void WriteErr(const std::string& text);

// Faults every mode of every stand-in honours: "exit-after-ms N" (with
// "exit-code C", default 0) and "flood-stdout BYTES".
void ApplyCommonFaults(const Faults& f);

bool StartWinsock();
bool SendAll(SOCKET s, const char* data, int len);
bool RecvExact(SOCKET s, char* data, int len);
// Parses "a.b.c.d:port".
bool ParseHostPort(const std::string& text, std::string& host, std::uint16_t& port);
SOCKET ConnectTcp(const std::string& host, std::uint16_t port);

[[noreturn]] void SleepForever();

}  // namespace standin

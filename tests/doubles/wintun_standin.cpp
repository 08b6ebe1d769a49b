// Stand-in wintun.dll (files written with "\n" line ends): the three adapter calls with the library's documented
// signatures, recording what happens in files beside the DLL so a test can
// check it:
//   wintun-standin.log       one line per call: "create NAME TYPE GUID",
//                            "open NAME", "close NAME", "close-unknown"
//   wintun-standin.adapters  the adapters that exist, one "NAME GUID" a line
//   wintun-standin-faults.txt (read) "refuse-create CODE": creation fails
// Closing an adapter that was created removes it; closing an opened one does not.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMagic = 0x57544E31;

struct Adapter {
    DWORD magic = kMagic;
    std::string name;
    bool created = false;
};

std::wstring Folder() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&Folder), &self);
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::string Narrow(LPCWSTR s) {
    if (!s) return "(null)";
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string GuidText(const GUID* g) {
    if (!g) return "(none)";
    char b[64];
    std::snprintf(b, sizeof b, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g->Data1), g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2],
                  g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
    return b;
}

void Record(const std::string& line) { std::ofstream(std::filesystem::path(Folder() + L"wintun-standin.log"), std::ios::app | std::ios::binary) << line << "\n"; }

std::vector<std::string> Adapters() {
    std::vector<std::string> out;
    std::ifstream in(std::filesystem::path(Folder() + L"wintun-standin.adapters"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

void WriteAdapters(const std::vector<std::string>& lines) {
    std::ofstream out(std::filesystem::path(Folder() + L"wintun-standin.adapters"), std::ios::trunc | std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
}

DWORD RefuseCreate() {
    std::ifstream in(std::filesystem::path(Folder() + L"wintun-standin-faults.txt"));
    std::string key;
    unsigned long code = 0;
    while (in >> key >> code)
        if (key == "refuse-create") return code;
    return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
    const std::string n = Narrow(name);
    Record("create " + n + " " + Narrow(tunnelType) + " " + GuidText(requestedGuid));
    if (DWORD code = RefuseCreate()) {
        ::SetLastError(code);
        return nullptr;
    }
    auto list = Adapters();
    list.push_back(n + " " + GuidText(requestedGuid));
    WriteAdapters(list);
    return new Adapter{kMagic, n, true};
}

__declspec(dllexport) void* WINAPI WintunOpenAdapter(LPCWSTR name) {
    const std::string n = Narrow(name);
    Record("open " + n);
    for (const auto& line : Adapters())
        if (line.substr(0, line.find(' ')) == n) return new Adapter{kMagic, n, false};
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

#ifndef QT_WINTUN_STANDIN_WITHOUT_CLOSE
__declspec(dllexport) void WINAPI WintunCloseAdapter(void* handle) {
    auto* adapter = static_cast<Adapter*>(handle);
    if (!adapter || adapter->magic != kMagic) {
        Record("close-unknown");
        return;
    }
    Record("close " + adapter->name);
    if (adapter->created) {
        auto list = Adapters();
        std::erase_if(list, [&](const std::string& l) { return l.substr(0, l.find(' ')) == adapter->name; });
        WriteAdapters(list);
    }
    adapter->magic = 0;
    delete adapter;
}
#endif

}  // extern "C"

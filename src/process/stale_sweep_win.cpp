/*
 * Walks a process snapshot. For each entry named xray.exe or tun2socks.exe, it opens the process,
 * reads its full image path and terminates it when that path lies under the service's own folder.
 * An entry that cannot be opened or queried is skipped, and any exception ends the sweep silently.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "process/stale_sweep.h"

namespace qt::process {
namespace {

std::string LowerUtf8(std::wstring s) {
    // Both the module path and each image path are lower-cased as wide text before conversion, so
    // the two sides are folded the same way, non-ASCII letters included.
    if (!s.empty()) ::CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
    return WideToUtf8(s);
}

}  // namespace

void KillStaleProcesses() {
    try {
        wchar_t module[520] = {};
        const DWORD n = ::GetModuleFileNameW(nullptr, module, 520);
        if (n == 0 || n >= 520) return;
        const auto folder = InstallFolderOf(LowerUtf8(std::wstring(module, n)));
        if (!folder) return;

        UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry)) {
            if (!IsSweptExecutableName(WideToUtf8(entry.szExeFile))) continue;
            UniqueHandle process(
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
            if (!process) continue;
            wchar_t image[520] = {};
            DWORD len = 520;
            if (!::QueryFullProcessImageNameW(process.get(), 0, image, &len)) continue;
            if (IsInsideInstallFolder(*folder, LowerUtf8(std::wstring(image, len))))
                ::TerminateProcess(process.get(), 0);
        }
    } catch (...) {
    }
}

}  // namespace qt::process

// The shell's folders for the Xray search.
#include <windows.h>
#include <shlobj.h>

#include <system_error>

#include "process/component_search.h"
#include "proxy/xray_search.h"

namespace qt::proxy {
namespace {

std::optional<std::filesystem::path> KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(hr) && raw) folder = std::filesystem::path(raw);
    ::CoTaskMemFree(raw);  // owned by the caller even when the call fails
    return folder;
}

}  // namespace

SearchRoots SystemSearchRoots() {
    SearchRoots roots;
    std::error_code ec;
    roots.workDir = std::filesystem::current_path(ec);
    if (ec) roots.workDir.clear();
    roots.exeDir = process::OwnExecutableFolder();
    roots.roamingAppData = KnownFolder(FOLDERID_RoamingAppData);
    roots.programFiles = KnownFolder(FOLDERID_ProgramFiles);
    return roots;
}

}  // namespace qt::proxy

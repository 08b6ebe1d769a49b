/*
 * Returns the folder of this module's path; a failed call, or one that fills the whole MAX_PATH
 * buffer and so may be cut short, gives nullopt.
 */
#include <windows.h>

#include "process/component_search.h"

namespace qt::process {

std::optional<std::filesystem::path> OwnExecutableFolder() {
    wchar_t buf[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

}  // namespace qt::process

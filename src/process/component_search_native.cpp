/*
 * Returns the parent of the /proc/self/exe link; an unreadable or empty link gives nullopt.
 */
#include <system_error>

#include "process/component_search.h"

namespace qt::process {

std::optional<std::filesystem::path> OwnExecutableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace qt::process

/*
 * Builds the search roots from the current working folder, empty when unreadable, and this
 * executable's folder.
 */
#include <system_error>

#include "process/component_search.h"
#include "proxy/xray_search.h"

namespace qt::proxy {

SearchRoots SystemSearchRoots() {
    SearchRoots roots;
    std::error_code ec;
    roots.workDir = std::filesystem::current_path(ec);
    if (ec) roots.workDir.clear();
    roots.exeDir = process::OwnExecutableFolder();
    return roots;
}

}  // namespace qt::proxy

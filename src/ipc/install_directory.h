#pragma once
#include <optional>
#include <string>
#include <string_view>

// Paths here are UTF-16 code units, compared one unit at a time as Windows
// stores them.
namespace qt::ipc {

// Everything before the last '\' or '/', or nothing when there is neither.
std::optional<std::u16string_view> DirectoryPart(std::u16string_view path);

// Lower-cases each unit (towlower) and compares; lengths must match.
bool SameDirectoryIgnoringCase(std::u16string_view a, std::u16string_view b);

// True when imagePath lies directly in installDir (no subfolders, no prefix match).
// An empty install directory admits nobody.
bool IsDirectlyInDirectory(std::u16string_view installDir, std::u16string_view imagePath);

}  // namespace qt::ipc

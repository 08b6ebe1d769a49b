/*
 * Only the first argument is checked, so an empty list never selects console mode.
 */
#include "service/command_line.h"

#include "base/text.h"

bool IsConsoleModeArgument(const std::vector<std::string>& args) {
    return !args.empty() && qt::AsciiLower(args.front()) == "--console";
}

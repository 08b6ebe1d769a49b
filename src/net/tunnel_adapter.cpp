/*
 * Recognises the tunnel adapter by its friendly name and picks it out of the system's adapter
 * list. IsTunnelAdapterName decides which names count as the adapter, TunnelCopyNumber ranks the
 * numbered copies, and FindTunnelAdapterName combines the two over one read of all interfaces,
 * preferring the plain name over any copy.
 */
#include "net/tunnel_adapter.h"

#include <climits>

namespace qt::net {

namespace {
constexpr std::string_view kName = "Quarnet";
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool IsTunnelAdapterName(const char* name) { return name != nullptr && IsTunnelAdapterName(std::string_view(name)); }

bool IsTunnelAdapterName(std::string_view name) {
    // substr clamps to the string's length, so a name shorter than kName compares unequal and
    // fails here.
    if (name.substr(0, kName.size()) != kName) return false;
    std::string_view rest = name.substr(kName.size());
    if (rest.empty()) return true;
    // A lone trailing blank ("Quarnet "), "Quarnet2" and "Quarnet_3" are all rejected, while
    // "Quarnet 12" passes the digit loop below.
    if (rest.size() < 2 || rest[0] != ' ') return false;
    for (char c : rest.substr(1))
        if (!IsDigit(c)) return false;
    return true;
}

bool TunnelCopyNumber(std::string_view name, int& number) {
    if (name.substr(0, kName.size()) != kName) return false;
    std::string_view rest = name.substr(kName.size());
    // The format's blank and %d both skip any white space.
    std::size_t pos = 0;
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t' || rest[pos] == '\n' || rest[pos] == '\r' ||
                                 rest[pos] == '\v' || rest[pos] == '\f'))
        ++pos;
    bool negative = false;
    if (pos < rest.size() && (rest[pos] == '+' || rest[pos] == '-')) {
        negative = rest[pos] == '-';
        ++pos;
    }
    // The plain name leaves rest empty, so it ends here with false.
    if (pos >= rest.size() || !IsDigit(rest[pos])) return false;
    long long value = 0;
    for (; pos < rest.size() && IsDigit(rest[pos]); ++pos) {
        value = value * 10 + (rest[pos] - '0');
        if (value > INT_MAX) value = INT_MAX;  // saturate: a copy numbered past int is simply "large"
    }
    number = static_cast<int>(negative ? -value : value);
    return true;
}

std::string FindTunnelAdapterName(const NetDeps& net) {
    auto adapters = net.os.ReadAdapters(AdapterScope::AllInterfaces);
    if (!adapters) return {};
    std::string exact;
    std::string lowestCopy;
    int lowest = INT_MAX;
    bool haveCopy = false;
    for (const auto& a : *adapters) {
        if (a.friendlyName.empty() || !IsTunnelAdapterName(a.friendlyName)) continue;
        if (a.friendlyName == kName) {
            exact = a.friendlyName;
            continue;
        }
        int n = 0;
        // Only names that passed IsTunnelAdapterName get here, so n is read from the digits after
        // the blank. The strict less-than keeps the first name seen on a tie: with "Quarnet 3",
        // "Quarnet 2" and "Quarnet 02" in that order, the result is "Quarnet 2".
        if (TunnelCopyNumber(a.friendlyName, n) && (!haveCopy || n < lowest)) {
            lowest = n;
            lowestCopy = a.friendlyName;
            haveCopy = true;
        }
    }
    // An exact name wins whatever its position in the list; with no match both strings are empty,
    // and so is the result.
    return !exact.empty() ? exact : lowestCopy;
}

}  // namespace qt::net

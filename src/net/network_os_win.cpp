// IP Helper, Winsock and C-runtime implementation of the networking seam.
// Functions that some Windows-compatible runtimes lack entirely (or carry only
// as aborting stubs) are resolved at run time, so the executable always loads
// and only the call that needs them is affected.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <vector>

#include "base/utf_win.h"
#include "net/network_os.h"

namespace qt::net {

namespace {

using GetIpForwardTable2Fn = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
using FreeMibTableFn = VOID(WINAPI*)(PVOID);
using InitializeUnicastFn = VOID(WINAPI*)(PMIB_UNICASTIPADDRESS_ROW);
using DeleteUnicastFn = DWORD(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*);

// Looks up an iphlpapi export at run time and returns it as Fn, or nullptr when the module or the
// export is missing. The cast goes through void* because a direct cast from the FARPROC type is a
// cast between unrelated function pointer types.
template <typename Fn>
Fn IphlpapiEntry(const char* name) {
    HMODULE module = ::GetModuleHandleW(L"iphlpapi.dll");
    if (!module) module = ::LoadLibraryW(L"iphlpapi.dll");  // stays loaded: the process already imports it
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Reads or changes live system state on every call and keeps no state of its own. Addresses go
// through htonl/ntohl at the API boundary, so callers only ever see host order.
class SystemNetworkOs final : public NetworkOs {
public:
    RouteTableRead ReadIpv4Routes() override {
        RouteTableRead out;
        ULONG size = 0;
        // The first call, with a null buffer, only reports the size it needs. Any answer other
        // than insufficient buffer, or a size of zero, becomes SizeQueryFailed. TRUE asks for
        // sorted rows.
        if (::GetIpForwardTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER || size == 0) {
            out.status = RouteTableRead::Status::SizeQueryFailed;
            return out;
        }
        std::vector<unsigned char> buffer(size, 0);
        auto* table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
        // If the table grows between the two calls, the given size is too small and this call
        // fails, which is reported as ReadFailed.
        if (::GetIpForwardTable(table, &size, TRUE) != NO_ERROR) {
            out.status = RouteTableRead::Status::ReadFailed;
            return out;
        }
        out.rows.reserve(table->dwNumEntries);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_IPFORWARDROW& r = table->table[i];
            Ipv4Route row;
            // Destination, mask and next hop arrive in network order and are turned into host
            // order. Index, metric and protocol are plain numbers and are copied as they are.
            row.destination = ntohl(r.dwForwardDest);
            row.mask = ntohl(r.dwForwardMask);
            row.nextHop = ntohl(r.dwForwardNextHop);
            row.ifIndex = r.dwForwardIfIndex;
            row.metric1 = r.dwForwardMetric1;
            row.protocol = r.dwForwardProto;
            out.rows.push_back(row);
        }
        out.status = RouteTableRead::Status::Ok;
        return out;
    }

    bool DeleteIpv4Route(const Ipv4Route& row) override {
        // The call identifies the row by interface, destination, mask, next hop
        // and protocol; the other members are not used.
        MIB_IPFORWARDROW r{};
        // The conversion back to network order reverses ReadIpv4Routes, so a row read earlier
        // names the same table entry.
        r.dwForwardDest = htonl(row.destination);
        r.dwForwardMask = htonl(row.mask);
        r.dwForwardNextHop = htonl(row.nextHop);
        r.dwForwardIfIndex = row.ifIndex;
        r.dwForwardProto = row.protocol;
        r.dwForwardMetric1 = row.metric1;
        return ::DeleteIpForwardEntry(&r) == NO_ERROR;
    }

    BestRoute FindBestRoute(std::uint32_t destination) override {
        BestRoute out;
        MIB_IPFORWARDROW r{};
        // Source address 0 lets the system choose one. The error code is kept for the caller to
        // log, and on failure the route fields stay zero.
        out.error = ::GetBestRoute(htonl(destination), 0, &r);
        if (out.error == NO_ERROR) {
            out.route.destination = ntohl(r.dwForwardDest);
            out.route.mask = ntohl(r.dwForwardMask);
            out.route.nextHop = ntohl(r.dwForwardNextHop);
            out.route.ifIndex = r.dwForwardIfIndex;
            out.route.metric1 = r.dwForwardMetric1;
            out.route.protocol = r.dwForwardProto;
        }
        return out;
    }

    bool Ipv6DefaultRoutePresent() override {
        // Both exports are required, because the table the first one returns is released with the
        // second.
        auto getTable = IphlpapiEntry<GetIpForwardTable2Fn>("GetIpForwardTable2");
        auto freeTable = IphlpapiEntry<FreeMibTableFn>("FreeMibTable");
        if (!getTable || !freeTable) return false;
        PMIB_IPFORWARD_TABLE2 table = nullptr;
        if (getTable(AF_INET6, &table) != NO_ERROR || !table) return false;
        bool found = false;
        for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
            const IP_ADDRESS_PREFIX& p = table->Table[i].DestinationPrefix;
            // Any IPv6 row with prefix length 0 is the ::/0 route, and the loop stops at the first
            // one found.
            found = p.Prefix.si_family == AF_INET6 && p.PrefixLength == 0;
        }
        freeTable(table);
        return found;
    }

    std::optional<std::vector<AdapterInfo>> ReadAdapters(AdapterScope scope) override {
        // The IPv4 scope reads AF_INET adapters with prefixes; the other scope reads every family
        // and includes hidden interfaces. Both skip DNS server and multicast lists.
        ULONG family = scope == AdapterScope::Ipv4 ? AF_INET : AF_UNSPEC;
        ULONG flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST;
        flags |= scope == AdapterScope::Ipv4 ? GAA_FLAG_INCLUDE_PREFIX : GAA_FLAG_INCLUDE_ALL_INTERFACES;
        ULONG size = 0;
        // Same two-call pattern as the route table: the null-buffer call must answer buffer
        // overflow with a nonzero size.
        if (::GetAdaptersAddresses(family, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0)
            return std::nullopt;
        std::vector<unsigned char> buffer(size, 0);
        auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
        if (::GetAdaptersAddresses(family, flags, nullptr, first, &size) != NO_ERROR) return std::nullopt;
        std::vector<AdapterInfo> out;
        // Walks the linked list held inside the buffer. Every adapter is returned, even one with
        // no IPv4 address, and only AF_INET unicast entries are kept.
        for (auto* a = first; a; a = a->Next) {
            AdapterInfo info;
            if (a->FriendlyName) info.friendlyName = WideToUtf8(a->FriendlyName);
            info.ifIndex = a->IfIndex;
            info.luid = a->Luid.Value;
            for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
                const SOCKADDR* sa = u->Address.lpSockaddr;
                if (sa && sa->sa_family == AF_INET)
                    info.ipv4Addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
            }
            out.push_back(std::move(info));
        }
        return out;
    }

    bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t ifIndex, std::uint32_t address) override {
        auto initialize = IphlpapiEntry<InitializeUnicastFn>("InitializeUnicastIpAddressEntry");
        auto remove = IphlpapiEntry<DeleteUnicastFn>("DeleteUnicastIpAddressEntry");
        if (!initialize || !remove) return false;
        // The initializer fills default values first; the interface and the address then name the
        // entry to delete.
        MIB_UNICASTIPADDRESS_ROW row;
        initialize(&row);
        row.InterfaceLuid.Value = luid;
        row.InterfaceIndex = ifIndex;
        row.Address.Ipv4.sin_family = AF_INET;
        row.Address.Ipv4.sin_addr.s_addr = htonl(address);
        return remove(&row) == NO_ERROR;
    }

    std::optional<std::string> RunIpconfig() override {
        // Reads ipconfig's standard output through a pipe until end of file. The status _pclose
        // returns is not used.
        FILE* pipe = ::_popen("ipconfig", "r");
        if (!pipe) return std::nullopt;
        std::string output;
        // Reads 255 bytes per fread.
        char chunk[256];
        std::size_t n;
        while ((n = std::fread(chunk, 1, 255, pipe)) > 0) output.append(chunk, n);
        ::_pclose(pipe);
        return output;
    }

    std::vector<std::uint32_t> ResolveHostIpv4(const std::string& host) override {
        std::vector<std::uint32_t> out;
        WSADATA wsa;
        // Winsock is started and cleaned up around every lookup. A failed start gives an empty
        // list.
        if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return out;
        ADDRINFOW hints{};
        // With only stream sockets requested, each address comes back once per resolver entry
        // instead of once per socket type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        ADDRINFOW* result = nullptr;
        // The UTF-8 host is widened for the wide-character resolver call.
        std::wstring wideHost = Utf8ToWide(host);
        if (::GetAddrInfoW(wideHost.c_str(), nullptr, &hints, &result) == 0) {
            for (auto* p = result; p; p = p->ai_next)
                if (p->ai_family == AF_INET && p->ai_addr)
                    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
            ::FreeAddrInfoW(result);
        }
        ::WSACleanup();
        return out;
    }
};

}  // namespace

// Returns a new instance.
std::unique_ptr<NetworkOs> CreateSystemNetworkOs() { return std::make_unique<SystemNetworkOs>(); }

}  // namespace qt::net

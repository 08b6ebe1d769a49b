// IP Helper, registry and dnsapi implementation of the adapter DNS seam.
// The interface-entry calls are resolved at run time: some Windows-compatible
// runtimes lack them (or carry aborting stubs), and the executable must still
// load there.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "dns/dns_system.h"

namespace qt::dns {

namespace {

using InitializeIpInterfaceEntryFn = VOID(WINAPI*)(PMIB_IPINTERFACE_ROW);
using GetIpInterfaceEntryFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
using SetIpInterfaceEntryFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
using DnsFlushResolverCacheFn = BOOL(WINAPI*)();

// Looks up an export of iphlpapi.dll by name and casts it to Fn. It returns null when the module
// is not loaded or the export is absent, so each caller treats null as "not available here" and
// reports failure.
template <typename Fn>
Fn IphlpapiEntry(const char* name) {
    // GetModuleHandleW takes no reference on the module, so nothing here has to be freed.
    HMODULE module = ::GetModuleHandleW(L"iphlpapi.dll");
    if (!module) return nullptr;  // imported by this executable, so normally loaded
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::string FormatV4(const sockaddr_in* sa) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&sa->sin_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Hand-set IPv4 DNS servers live in the interface's NameServer value; DHCP's
// own lie elsewhere (DhcpNameServer).
bool HasStaticNameServer(const char* adapterName) {
    // A null or empty adapter name names no key, so it counts as not static.
    if (!adapterName || !*adapterName) return false;
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + Utf8ToWide(adapterName);
    UniqueHKey k;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS) return false;
    wchar_t value[512] = {};
    // One wchar_t is held back from the byte count, and the buffer starts zeroed, so the string
    // stays terminated even when the stored value fills the buffer.
    DWORD type = 0, size = sizeof value - sizeof(wchar_t);
    if (::RegQueryValueExW(k.get(), L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
        ERROR_SUCCESS)
        return false;
    // Any other value type counts as having no hand-set server.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // An empty value, or one made only of spaces and commas, counts as no server.
    for (const wchar_t* p = value; *p; ++p)
        if (*p != L' ' && *p != L',') return true;
    return false;
}

class SystemDnsOs final : public DnsOs {
public:
    AdapterDnsRead ReadDnsAdapters() override {
        AdapterDnsRead out;
        const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
        ULONG size = 0;
        // With no buffer the call is expected to fail with ERROR_BUFFER_OVERFLOW and report the
        // needed size. Any other outcome, including a zero size, is reported as SizeQueryFailed.
        if (::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) {
            out.status = AdapterDnsRead::Status::SizeQueryFailed;
            return out;
        }
        std::vector<unsigned char> buffer;
        ULONG result = ERROR_BUFFER_OVERFLOW;
        // An adapter can appear between the size query and the read: the
        // call then reports the new size, and the read is tried again.
        for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
            buffer.assign(size, 0);
            result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                            reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
        }
        if (result != NO_ERROR) {
            out.status = AdapterDnsRead::Status::ReadFailed;
            return out;
        }
        // The adapters form a linked list inside buffer and their pointers are valid only while
        // buffer lives, so every field needed is copied into DnsAdapterInfo here.
        for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a; a = a->Next) {
            DnsAdapterInfo info;
            if (a->FriendlyName) info.friendlyName = WideToUtf8(a->FriendlyName);
            info.ifIndex = a->IfIndex;
            info.luid = a->Luid.Value;
            info.ifType = a->IfType;
            info.operUp = a->OperStatus == IfOperStatusUp;
            info.dhcpEnabled = (a->Flags & IP_ADAPTER_DHCP_ENABLED) != 0;
            for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
                const SOCKADDR* sa = d->Address.lpSockaddr;
                // Only IPv4 server addresses are kept; IPv6 entries and entries without an address
                // are skipped.
                if (sa && sa->sa_family == AF_INET)
                    info.dnsV4.push_back(FormatV4(reinterpret_cast<const sockaddr_in*>(sa)));
            }
            // The registry is read only for an adapter that has at least one IPv4 DNS server; an
            // adapter with none is never marked static.
            info.staticDnsV4 = !info.dnsV4.empty() && HasStaticNameServer(a->AdapterName);
            out.adapters.push_back(std::move(info));
        }
        out.status = AdapterDnsRead::Status::Ok;
        return out;
    }

    // Returns nullopt when the interface-entry calls are unavailable, the index is 0, or the IPv4
    // row cannot be read.
    std::optional<Ipv4Metric> ReadIpv4Metric(std::uint32_t ifIndex) override {
        MIB_IPINTERFACE_ROW row;
        if (!ReadRow(ifIndex, row)) return std::nullopt;
        return Ipv4Metric{row.Metric, row.UseAutomaticMetric != FALSE};
    }

    bool WriteIpv4Metric(std::uint32_t ifIndex, Ipv4Metric metric) override {
        auto set = IphlpapiEntry<SetIpInterfaceEntryFn>("SetIpInterfaceEntry");
        MIB_IPINTERFACE_ROW row;
        // The current row is read first because the write sends back the whole row; fields not set
        // below keep their present values.
        if (!set || !ReadRow(ifIndex, row)) return false;
        row.UseAutomaticMetric = metric.automatic ? TRUE : FALSE;
        row.Metric = metric.metric;
        // The read gives an IPv4 row a site prefix length the write refuses.
        row.SitePrefixLength = 0;
        return set(&row) == NO_ERROR;
    }

    void FlushResolverCache() override {
        // The library is loaded from System32 only, and is freed again when dnsapi leaves scope at
        // the end of the call.
        UniqueLibrary dnsapi(::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        if (!dnsapi) return;
        auto flush = reinterpret_cast<DnsFlushResolverCacheFn>(
            reinterpret_cast<void*>(::GetProcAddress(dnsapi.get(), "DnsFlushResolverCache")));
        // A missing export does nothing, and the result of the flush is ignored, so the caller
        // gets no report either way.
        if (flush) flush();
    }

private:
    // Fills row with defaults through InitializeIpInterfaceEntry, then sets the IPv4 family and
    // the index before asking for the entry. Index 0 is refused before any call.
    static bool ReadRow(std::uint32_t ifIndex, MIB_IPINTERFACE_ROW& row) {
        auto init = IphlpapiEntry<InitializeIpInterfaceEntryFn>("InitializeIpInterfaceEntry");
        auto get = IphlpapiEntry<GetIpInterfaceEntryFn>("GetIpInterfaceEntry");
        if (!init || !get || ifIndex == 0) return false;
        init(&row);
        row.Family = AF_INET;
        row.InterfaceIndex = ifIndex;
        return get(&row) == NO_ERROR;
    }
};

}  // namespace

// Every call makes a new object; SystemDnsOs holds no state of its own.
std::unique_ptr<DnsOs> MakeSystemDnsOs() { return std::make_unique<SystemDnsOs>(); }

}  // namespace qt::dns

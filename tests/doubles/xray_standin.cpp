// Stand-in for xray.exe, honouring only the command lines the service uses:
//   run -test -config F                  configuration test: 0 valid, 23 bad shape, 2 bad JSON
//   -config F                            run: socks inbounds relay CONNECT to loopback targets,
//                                        the api dokodemo-door answers statistics, a tun inbound
//                                        is announced on stdout (no adapter), until killed
//   api statsquery -server=ADDR          print the counters of a running stand-in
//   api statsquery -s ADDR -pattern ""   same
// The statistics channel between run and query is private: the query
// connects to the api inbound, sends "statsquery\n" and prints the answer.
// Faults (standin-faults.txt beside the program): exit-after-ms, exit-code,
// flood-stdout, refuse-listen, validate-hang, validate-exit N, query-hang,
// query-extra-counters N.
#include "standin_common.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using namespace standin;

namespace {

// ---- configuration shape -------------------------------------------------

bool IsStringArray(const json& v) {
    // An empty array counts as a list of strings.
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_string()) return false;
    return true;
}

// Integers must lie in 1..65535. Any non-empty string passes without being parsed. Floats,
// booleans and null fail.
bool IsPort(const json& v) {
    if (v.is_number_integer()) return v.get<long long>() >= 1 && v.get<long long>() <= 65535;
    if (v.is_string()) return !v.get<std::string>().empty();  // ranges like "1000-2000"
    return false;
}

// "a.b.c.d/n" or an IPv6 prefix such as "::/0" or "fd00::/64".
bool IsCidrPrefix(const json& v) {
    if (!v.is_string()) return false;
    const std::string text = v.get<std::string>();
    const auto slash = text.find('/');
    // The part after the slash must be one to three characters; the digit check below then leaves
    // one to three digits. For "fd00::/64" the slash is at index 6 of 9, so 3 characters follow
    // and it passes.
    if (slash == std::string::npos || slash + 1 == text.size() || text.size() - slash > 4) return false;
    const std::string bits = text.substr(slash + 1);
    if (bits.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string address = text.substr(0, slash);
    const int length = std::atoi(bits.c_str());
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return length <= 32;
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return length <= 128;
    return false;
}

// The settings of a `tun` inbound; empty when Xray would accept them.
std::string TunSettingsError(const json& in) {
    if (!in.contains("settings")) return "inbounds: tun without settings";
    const auto& s = in["settings"];
    const std::string where = "inbounds: tun settings.";
    if (!s.contains("name") || !s["name"].is_string() || s["name"].get<std::string>().empty())
        return where + "name is not a non-empty string";
    if (s.contains("mtu") && !s["mtu"].is_number_integer()) return where + "mtu is not an integer";
    for (const char* k : {"gateway", "dns", "autoSystemRoutingTable"})
        if (s.contains(k) && !IsStringArray(s[k])) return where + k + " is not a list of strings";
    // Runs only after the loop above has shown these entries are strings, so get<std::string>
    // cannot throw here.
    for (const char* k : {"gateway", "autoSystemRoutingTable"})
        if (s.contains(k))
            for (const auto& e : s[k])
                if (!IsCidrPrefix(e)) return where + k + ": " + e.get<std::string>() + " is not a prefix";
    if (s.contains("autoOutboundsInterface") && !s["autoOutboundsInterface"].is_string())
        return where + "autoOutboundsInterface is not a string";
    return {};
}

// Empty when the configuration has the shape the service relies on.
std::string ShapeError(const json& c) {
    // Checks run section by section and the first problem found is returned. Absent sections are
    // accepted, so "{}" passes.
    if (!c.is_object()) return "configuration is not a JSON object";
    if (c.contains("inbounds")) {
        if (!c["inbounds"].is_array()) return "inbounds: not an array";
        for (const auto& in : c["inbounds"]) {
            if (!in.is_object()) return "inbounds: entry is not an object";
            if (!in.contains("protocol") || !in["protocol"].is_string()) return "inbounds: protocol missing";
            if (in.contains("tag") && !in["tag"].is_string()) return "inbounds: tag is not a string";
            if (in.contains("listen") && !in["listen"].is_string()) return "inbounds: listen is not a string";
            if (in.contains("port") && !IsPort(in["port"])) return "inbounds: invalid port";
            // Only tun inbounds may leave out the port.
            if (!in.contains("port") && in["protocol"] != "tun") return "inbounds: port missing";
            if (in.contains("settings") && !in["settings"].is_object()) return "inbounds: settings is not an object";
            // Runs after the check that settings, if present, is an object, so TunSettingsError
            // sees either an object or no key.
            if (in["protocol"] == "tun") {
                std::string tun = TunSettingsError(in);
                if (!tun.empty()) return tun;
            }
            if (in.contains("sniffing")) {
                const auto& s = in["sniffing"];
                if (!s.is_object()) return "inbounds: sniffing is not an object";
                if (s.contains("destOverride") && !IsStringArray(s["destOverride"]))
                    return "inbounds: sniffing.destOverride is not a list of strings";
            }
        }
    }
    if (c.contains("outbounds")) {
        if (!c["outbounds"].is_array()) return "outbounds: not an array";
        for (const auto& out : c["outbounds"]) {
            if (!out.is_object()) return "outbounds: entry is not an object";
            if (!out.contains("protocol") || !out["protocol"].is_string()) return "outbounds: protocol missing";
            if (out.contains("tag") && !out["tag"].is_string()) return "outbounds: tag is not a string";
        }
    }
    if (c.contains("routing")) {
        const auto& r = c["routing"];
        if (!r.is_object()) return "routing: not an object";
        if (r.contains("domainStrategy") && !r["domainStrategy"].is_string()) return "routing: bad domainStrategy";
        if (r.contains("rules")) {
            if (!r["rules"].is_array()) return "routing: rules is not an array";
            for (const auto& rule : r["rules"]) {
                if (!rule.is_object()) return "routing: rule is not an object";
                // Any type other than the string "field", including a non-string, is refused. A
                // rule without a type is accepted.
                if (rule.contains("type") && rule["type"] != "field") return "routing: rule type is not field";
                if (!rule.contains("outboundTag") || !rule["outboundTag"].is_string())
                    return "routing: rule without outboundTag";
                for (const char* k : {"inboundTag", "ip", "domain", "process"})
                    if (rule.contains(k) && !IsStringArray(rule[k]))
                        return std::string("routing: rule ") + k + " is not a list of strings";
                if (rule.contains("network") && !rule["network"].is_string()) return "routing: bad network";
            }
        }
    }
    if (c.contains("dns")) {
        const auto& d = c["dns"];
        if (!d.is_object()) return "dns: not an object";
        if (d.contains("servers") && !d["servers"].is_array()) return "dns: servers is not an array";
        if (d.contains("queryStrategy") && !d["queryStrategy"].is_string()) return "dns: bad queryStrategy";
    }
    if (c.contains("api")) {
        const auto& a = c["api"];
        if (!a.is_object()) return "api: not an object";
        if (!a.contains("tag") || !a["tag"].is_string()) return "api: tag missing";
        if (!a.contains("services") || !IsStringArray(a["services"])) return "api: services is not a list of strings";
    }
    if (c.contains("stats") && !c["stats"].is_object()) return "stats: not an object";
    if (c.contains("policy")) {
        const auto& p = c["policy"];
        if (!p.is_object()) return "policy: not an object";
        if (p.contains("system")) {
            if (!p["system"].is_object()) return "policy: system is not an object";
            // Every entry must be a boolean, for example {"statsOutboundUplink": true}.
            for (const auto& [k, v] : p["system"].items())
                if (!v.is_boolean()) return "policy: system." + k + " is not a boolean";
        }
    }
    return {};
}

// The file name is read as UTF-8. An unopenable file and unparsable JSON both return false, with
// the reason in error. Validate turns either into exit 2, Run into exit 23.
bool LoadConfig(const std::string& file, json& out, std::string& error) {
    std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
    if (!in) {
        error = "cannot open " + file;
        return false;
    }
    try {
        out = json::parse(in);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// Exit codes: validate-hang never returns; validate-exit returns its number, or 23 when the value
// is not a number. A load failure gives 2, a shape error 23, success 0. Results go to stdout.
int Validate(const std::string& file, const Faults& f) {
    if (Has(f, "validate-hang")) SleepForever();
    if (Has(f, "validate-exit")) {
        WriteErr("stand-in: validation fault requested\n");
        return static_cast<int>(Number(f, "validate-exit", 23));
    }
    json c;
    std::string error;
    if (!LoadConfig(file, c, error)) {
        WriteOut("Failed to load config: " + error + "\n");
        return 2;
    }
    error = ShapeError(c);
    if (!error.empty()) {
        WriteOut("Failed to start: " + error + "\n");
        return 23;
    }
    WriteOut("Configuration OK.\n");
    return 0;
}

// ---- run mode ------------------------------------------------------------

class Counters {
public:
    // Adding a name again resets it to zero. Every Add happens in Run before any listener thread
    // starts. After that, session threads only call Count, which looks up and never inserts, so
    // the map is not changed while they run.
    void Add(const std::string& name) { values_[name] = std::make_unique<std::atomic<std::uint64_t>>(0); }
    // Names never added, such as counters the policy did not enable, are silently dropped.
    void Count(const std::string& name, std::uint64_t n) {
        auto it = values_.find(name);
        if (it != values_.end()) *it->second += n;
    }
    // Made-up counters come first. With extra = 2 they are extra0 with value 1 and extra1 with
    // value 2. Real counters follow in name order, and any still at zero are left out. With
    // nothing to report the answer is "{}" with no "stat" key.
    std::string Answer(long long extra) const {
        json stat = json::array();
        for (long long i = 0; i < extra; ++i)
            stat.push_back({{"name", "outbound>>>extra" + std::to_string(i) + ">>>traffic>>>uplink"}, {"value", i + 1}});
        for (const auto& [name, v] : values_) {
            const std::uint64_t n = v->load();
            if (n != 0) stat.push_back({{"name", name}, {"value", n}});
        }
        json root = json::object();
        if (!stat.empty()) root["stat"] = stat;
        return root.dump(2) + "\n";
    }

private:
    // One atomic per counter name, so concurrent sessions can add to it without a lock.
    std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> values_;  // fixed after start
};

struct Route {
    std::string inboundTag;
    std::string outboundTag;
};

// Shared by every session thread. g_extraCounters is set once in Run before any listener starts.
Counters g_counters;
long long g_extraCounters = 0;

// Each transfer adds to both the outbound and the inbound name. For example, 100 bytes up from
// inbound "in" routed to "direct" add 100 to "outbound>>>direct>>>traffic>>>uplink" and to
// "inbound>>>in>>>traffic>>>uplink".
void CountTraffic(const Route& r, bool up, std::uint64_t n) {
    const char* dir = up ? "uplink" : "downlink";
    g_counters.Count("outbound>>>" + r.outboundTag + ">>>traffic>>>" + dir, n);
    g_counters.Count("inbound>>>" + r.inboundTag + ">>>traffic>>>" + dir, n);
}

// Bytes are counted only after they have been forwarded. When the source ends or a send fails,
// only the sending side of the destination is shut down, so the opposite direction can still
// finish.
void Pipe(SOCKET from, SOCKET to, const Route& r, bool up) {
    char buf[16384];
    for (;;) {
        int n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!SendAll(to, buf, n)) break;
        CountTraffic(r, up, static_cast<std::uint64_t>(n));
    }
    ::shutdown(to, SD_SEND);
}

void SocksSession(SOCKET c, Route r) {
    SOCKET t = INVALID_SOCKET;
    auto reply = [&](char code) {
        // Ten bytes: version, code, reserved, address type IPv4, then a zero address and a zero
        // port.
        const char rep[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        return SendAll(c, rep, sizeof rep);
    };
    do {
        char hello[2];
        if (!RecvExact(c, hello, 2) || hello[0] != 5) break;
        char methods[255];
        // The method count is one byte, so 255 bytes always hold the list.
        if (!RecvExact(c, methods, static_cast<unsigned char>(hello[1]))) break;
        const char choose[2] = {5, 0};
        if (!SendAll(c, choose, 2)) break;
        char req[4];
        if (!RecvExact(c, req, 4) || req[0] != 5) break;
        if (req[1] != 1) {
            reply(7);
            break;
        }
        in_addr target{};
        if (req[3] == 1) {
            if (!RecvExact(c, reinterpret_cast<char*>(&target), 4)) break;
        } else if (req[3] == 3) {
            char len = 0;
            if (!RecvExact(c, &len, 1)) break;
            std::string name(static_cast<unsigned char>(len), '\0');
            if (!RecvExact(c, name.data(), static_cast<int>(name.size()))) break;
            if (name != "localhost") {
                reply(2);  // loopback only
                break;
            }
            ::inet_pton(AF_INET, "127.0.0.1", &target);
        } else {
            reply(8);
            break;
        }
        unsigned char portBytes[2];
        if (!RecvExact(c, reinterpret_cast<char*>(portBytes), 2)) break;
        if ((ntohl(target.s_addr) >> 24) != 127) {
            reply(2);
            break;
        }
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &target, host, sizeof host);
        // The port arrives big-endian: bytes 0x1F 0x90 give 8080.
        t = ConnectTcp(host, static_cast<std::uint16_t>((portBytes[0] << 8) | portBytes[1]));
        if (t == INVALID_SOCKET) {
            reply(5);
            break;
        }
        if (!reply(0)) break;
        WriteErr("[Info] stand-in: " + r.inboundTag + " -> " + r.outboundTag + " tcp:" + host + "\n");
        // Uplink runs on its own thread and downlink on this one. The join keeps both sockets open
        // until both directions have ended.
        std::thread up([c, t, r] { Pipe(c, t, r, true); });
        Pipe(t, c, r, false);
        up.join();
    } while (false);
    if (t != INVALID_SOCKET) ::closesocket(t);
    ::closesocket(c);
}

// One read drains the request, whose content is not checked. The half-close lets Query's read loop
// see the end of the answer.
void ApiSession(SOCKET c) {
    char buf[64];
    ::recv(c, buf, sizeof buf, 0);
    const std::string answer = g_counters.Answer(g_extraCounters);
    SendAll(c, answer.data(), static_cast<int>(answer.size()));
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
}

// Fails with INVALID_SOCKET when host is not an IPv4 literal, or when bind or listen fails, for
// example because the port is taken.
SOCKET Listen(const std::string& host, std::uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A string port is parsed with stoi, so the range "1000-2000" yields 1000. A non-numeric string
// yields 0.
std::uint16_t PortOf(const json& in) {
    if (in["port"].is_number_integer()) return static_cast<std::uint16_t>(in["port"].get<int>());
    try {
        return static_cast<std::uint16_t>(std::stoi(in["port"].get<std::string>()));
    } catch (...) {
        return 0;
    }
}

// Steps in order: load and shape check, Winsock, counter setup, announcements, then listeners.
// Next come the accept threads and the common faults, and then it sleeps until killed. It returns
// 23 only when a step before the accept threads fails.
int Run(const std::string& file, const Faults& f) {
    json c;
    std::string error;
    if (!LoadConfig(file, c, error) || !(error = ShapeError(c)).empty()) {
        WriteErr("Failed to start: " + error + "\n");
        return 23;
    }
    if (!StartWinsock()) return 23;
    g_extraCounters = Number(f, "query-extra-counters", 0);

    // Counters as the core keeps them: per outbound tag when the system
    // policy asks for it, per inbound tag likewise.
    const json system = c.value("policy", json::object()).value("system", json::object());
    // Counters exist only when a stats section is present, the tag is non-empty and the matching
    // system policy flag is true.
    const bool stats = c.contains("stats");
    std::string firstOutbound;
    for (const auto& out : c.value("outbounds", json::array())) {
        const std::string tag = out.value("tag", "");
        // The first non-empty outbound tag becomes the default route for every inbound.
        if (firstOutbound.empty()) firstOutbound = tag;
        if (stats && !tag.empty()) {
            if (system.value("statsOutboundUplink", false)) g_counters.Add("outbound>>>" + tag + ">>>traffic>>>uplink");
            if (system.value("statsOutboundDownlink", false))
                g_counters.Add("outbound>>>" + tag + ">>>traffic>>>downlink");
        }
    }
    const json rules = c.value("routing", json::object()).value("rules", json::array());
    const std::string apiTag = c.contains("api") ? c["api"].value("tag", "") : "";

    WriteOut("Xray stand-in (test double) started\n");
    WriteErr("[Warning] stand-in: only loopback targets are relayed\n");

    // A TUN inbound needs a Windows adapter, which the stand-in cannot make:
    // the test host plays that side. It says what it would have brought up.
    for (const auto& in : c.value("inbounds", json::array())) {
        if (in.value("protocol", "") != "tun") continue;
        // ShapeError has already required settings with a non-empty string name for each tun
        // inbound, so these lookups are safe.
        const json& s = in["settings"];
        std::string line = "[Info] stand-in: tun inbound " + s["name"].get<std::string>() + " up, routes";
        for (const auto& r : s.value("autoSystemRoutingTable", json::array())) line += " " + r.get<std::string>();
        WriteOut(line + "\n");
    }

    // listeners and routes grow together, so index i of one matches index i of the other.
    std::vector<std::pair<SOCKET, bool>> listeners;  // socket, is api
    std::vector<Route> routes;
    if (!Has(f, "refuse-listen")) {
        for (const auto& in : c.value("inbounds", json::array())) {
            const std::string protocol = in.value("protocol", "");
            const std::string tag = in.value("tag", "");
            // Only socks inbounds, and the dokodemo-door whose tag equals the api tag, get a
            // listener. Every other inbound is skipped.
            const bool isApi = protocol == "dokodemo-door" && !apiTag.empty() && tag == apiTag;
            if (protocol != "socks" && !isApi) continue;
            const std::string host = in.value("listen", "127.0.0.1");
            const std::uint16_t port = PortOf(in);
            SOCKET s = Listen(host, port);
            if (s == INVALID_SOCKET) {
                WriteErr("Failed to start: listen tcp " + host + ":" + std::to_string(port) +
                         ": bind: address already in use\n");
                return 23;
            }
            // Every rule naming this inbound overwrites the route, so the last matching rule wins.
            // With rules for "a" to "x" and then "a" to "y", the route goes to "y".
            Route r{tag, firstOutbound};
            for (const auto& rule : rules)
                if (rule.contains("inboundTag") && rule["inboundTag"].is_array())
                    for (const auto& t : rule["inboundTag"])
                        if (t == tag) r.outboundTag = rule.value("outboundTag", firstOutbound);
            if (stats && !tag.empty() && !isApi) {
                if (system.value("statsInboundUplink", false)) g_counters.Add("inbound>>>" + tag + ">>>traffic>>>uplink");
                if (system.value("statsInboundDownlink", false))
                    g_counters.Add("inbound>>>" + tag + ">>>traffic>>>downlink");
            }
            listeners.emplace_back(s, isApi);
            routes.push_back(r);
        }
    }
    // An api section may name its own listen address instead of an inbound
    // (proxy mode configures the API that way).
    if (!Has(f, "refuse-listen") && !apiTag.empty() && c["api"].contains("listen") && c["api"]["listen"].is_string()) {
        const std::string listen = c["api"]["listen"];
        const auto colon = listen.rfind(':');
        const int port = colon == std::string::npos ? 0 : std::atoi(listen.c_str() + colon + 1);
        SOCKET s = port > 0 && port < 65536 ? Listen(listen.substr(0, colon), static_cast<std::uint16_t>(port))
                                            : INVALID_SOCKET;
        if (s == INVALID_SOCKET) {
            WriteErr("Failed to start: api listen " + listen + ": cannot listen\n");
            return 23;
        }
        listeners.emplace_back(s, true);
        // Kept only so the index matches in listeners; API sessions never read it.
        routes.push_back(Route{apiTag, firstOutbound});
    }
    // Each listener gets one detached accept thread that starts a detached session per connection.
    // A failed accept ends that listener's thread.
    for (size_t i = 0; i < listeners.size(); ++i) {
        const SOCKET s = listeners[i].first;
        const bool isApi = listeners[i].second;
        const Route r = routes[i];
        std::thread([s, isApi, r] {
            for (;;) {
                SOCKET conn = ::accept(s, nullptr, nullptr);
                if (conn == INVALID_SOCKET) return;
                if (isApi)
                    std::thread(ApiSession, conn).detach();
                else
                    std::thread(SocksSession, conn, r).detach();
            }
        }).detach();
    }
    // Applied once the listeners are up, so exit-after-ms ends a process that was already serving.
    ApplyCommonFaults(f);
    SleepForever();
}

// Exits 1 for a bad address, a Winsock failure or a refused dial. Otherwise it reads until the
// server closes, prints whatever arrived and exits 0, even if nothing arrived.
int Query(const std::string& address, const Faults& f) {
    if (Has(f, "query-hang")) SleepForever();
    std::string host;
    std::uint16_t port = 0;
    if (!ParseHostPort(address, host, port)) {
        WriteErr("invalid server address: " + address + "\n");
        return 1;
    }
    if (!StartWinsock()) return 1;
    SOCKET s = ConnectTcp(host, port);
    if (s == INVALID_SOCKET) {
        WriteErr("failed to dial " + address + ": connection refused\n");
        return 1;
    }
    const char request[] = "statsquery\n";
    SendAll(s, request, sizeof request - 1);
    std::string answer;
    char buf[16384];
    for (;;) {
        int n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::closesocket(s);
    WriteOut(answer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    BinaryStdio();
    const Faults f = ReadFaults();
    const std::vector<std::string> a(argv + 1, argv + argc);
    // Command lines are matched exactly by count and position. Anything else gets exit 1.
    if (a.size() == 4 && a[0] == "run" && a[1] == "-test" && a[2] == "-config") return Validate(a[3], f);
    if (a.size() == 2 && a[0] == "-config") return Run(a[1], f);
    if (a.size() == 3 && a[0] == "api" && a[1] == "statsquery" && a[2].rfind("-server=", 0) == 0)
        return Query(a[2].substr(8), f);
    if (a.size() == 6 && a[0] == "api" && a[1] == "statsquery" && a[2] == "-s" && a[4] == "-pattern" && a[5].empty())
        return Query(a[3], f);
    WriteErr("xray stand-in: unsupported command line\n");
    return 1;
}

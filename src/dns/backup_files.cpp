/*
 * Writes and reads line-based text files, each starting with a "v1" line: one holds per-adapter
 * DNS settings, the other the SmhnrSaved values. Parsing checks each field's exact form and drops
 * what may not reach a netsh command line. It treats a file as damaged when its counts do not
 * match its lines or its last line lacks a line feed, so a partly written file is caught.
 */
#include "dns/backup_files.h"

#include <optional>

#include "base/text.h"

namespace qt::dns {

namespace {

// Splits at line feeds; a last line without its line feed is kept apart so
// a torn tail can be recognised.
struct Lines {
    std::vector<std::string_view> complete;
    bool tornTail = false;
};

// Text "a", LF, "b" gives complete ["a"] with a torn tail; "a" with its LF gives ["a"] and no torn
// tail; empty text gives neither. A carriage return stays part of its line.
Lines SplitLines(std::string_view text) {
    Lines out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            out.tornTail = true;
            break;
        }
        out.complete.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

// Plain decimal of 1-20 digits, with leading zeros allowed. The check before each step refuses any
// value above max: with UINT32_MAX, 4294967295 is accepted and 4294967296 is refused at its last
// digit.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s, std::uint64_t max) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<bool> ParseFlag(std::string_view s) {
    if (s == "0") return false;
    if (s == "1") return true;
    return std::nullopt;
}

}  // namespace

// Accepts 1-256 bytes with no control character, no DEL and none of the listed command-line
// special characters; bytes from 0x80 up pass.
bool IsSafeNetshName(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '"': case '%': case '&': case '<': case '>': case '^': case '`': case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

// Layout: version, record count, then for each record its name, ifIndex, DHCP flag, metric-saved
// flag, metric, automatic-metric flag, server count, and one line per server.
std::string FormatDnsBackup(const std::vector<AdapterDnsBackup>& records) {
    std::string out = "v1\n" + std::to_string(records.size()) + "\n";
    for (const auto& r : records) {
        out += r.name + "\n";
        out += std::to_string(r.ifIndex) + "\n";
        out += std::string(r.dnsFromDhcp ? "1" : "0") + "\n";
        out += std::string(r.metricSaved ? "1" : "0") + "\n";
        out += std::to_string(r.metric) + "\n";
        out += std::string(r.automaticMetric ? "1" : "0") + "\n";
        out += std::to_string(r.servers.size()) + "\n";
        for (const auto& s : r.servers) out += s + "\n";
    }
    return out;
}

DnsBackupParse ParseDnsBackup(std::string_view text) {
    DnsBackupParse out;
    const Lines lines = SplitLines(text);
    const auto& l = lines.complete;
    // A missing or different version is reported apart from damage.
    if (l.empty() || l[0] != "v1") {
        out.result = DnsBackupParse::Result::UnknownVersion;
        return out;
    }
    auto damaged = [&]() -> DnsBackupParse& {
        out.result = DnsBackupParse::Result::Damaged;
        return out;
    };
    if (l.size() < 2) return damaged();
    const auto count = ParseUnsigned(l[1], UINT64_MAX);
    if (!count) return damaged();
    std::size_t at = 2;
    for (std::uint64_t n = 0; n < *count; ++n) {
        // Each record needs its seven fixed lines, so a count larger than the lines present fails
        // here instead of indexing past the end.
        if (at + 7 > l.size()) return damaged();
        const std::string_view name = l[at];
        const auto ifIndex = ParseUnsigned(l[at + 1], UINT32_MAX);
        const auto dhcp = ParseFlag(l[at + 2]);
        const auto metricSaved = ParseFlag(l[at + 3]);
        const auto metric = ParseUnsigned(l[at + 4], UINT32_MAX);
        const auto automatic = ParseFlag(l[at + 5]);
        const auto servers = ParseUnsigned(l[at + 6], UINT64_MAX);
        if (!ifIndex || !dhcp || !metricSaved || !metric || !automatic || !servers) return damaged();
        at += 7;
        // Checked before any server line is read, so a huge server count cannot index past the
        // end.
        if (*servers > l.size() - at) return damaged();
        AdapterDnsBackup r;
        r.name = std::string(name);
        r.ifIndex = static_cast<std::uint32_t>(*ifIndex);
        r.dnsFromDhcp = *dhcp;
        r.metricSaved = *metricSaved;
        r.metric = static_cast<std::uint32_t>(*metric);
        r.automaticMetric = *automatic;
        for (std::uint64_t i = 0; i < *servers; ++i) {
            const std::string_view s = l[at + i];
            // Servers beyond kMaxServersPerRecord, or not in strict dotted form, are dropped, but
            // their lines are still consumed.
            if (i < kMaxServersPerRecord && IsDottedIpv4(s)) r.servers.emplace_back(s);
        }
        at += static_cast<std::size_t>(*servers);
        // An empty name drops the record silently; an unsafe name is counted in rejectedNames.
        if (name.empty()) continue;
        if (!IsSafeNetshName(name)) {
            ++out.rejectedNames;
            continue;
        }
        out.records.push_back(std::move(r));
    }
    // Leftover lines or a torn tail mark the file damaged, while the records gathered so far stay
    // in the result.
    if (at != l.size() || lines.tornTail) return damaged();
    return out;
}

std::string FormatSmhnrBackup(const SmhnrSaved& s) {
    return "v1\n" + std::string(s.hadSmhnr ? "1" : "0") + "\n" + std::to_string(s.smhnr) + "\n" +
           std::string(s.hadParallel ? "1" : "0") + "\n" + std::to_string(s.parallel) + "\n";
}

bool ParseSmhnrBackup(std::string_view text, SmhnrSaved& out) {
    const Lines lines = SplitLines(text);
    const auto& l = lines.complete;
    // Needs exactly five complete lines; out is written only when every field parses.
    if (lines.tornTail || l.size() != 5 || l[0] != "v1") return false;
    const auto hadSmhnr = ParseFlag(l[1]);
    const auto smhnr = ParseUnsigned(l[2], UINT32_MAX);
    const auto hadParallel = ParseFlag(l[3]);
    const auto parallel = ParseUnsigned(l[4], UINT32_MAX);
    if (!hadSmhnr || !smhnr || !hadParallel || !parallel) return false;
    out = SmhnrSaved{*hadSmhnr, static_cast<std::uint32_t>(*smhnr), *hadParallel, static_cast<std::uint32_t>(*parallel)};
    return true;
}

}  // namespace qt::dns

/*
 * Wraps Boost.Regex so that every compile or search failure ends as a log line and a "no match"
 * answer instead of an exception. The constructor compiles the pattern once into Impl and records
 * whether that worked. Search is the single matching path and consults the required-literal
 * prefilter first. ForEach and ReplaceAll are built on repeated Search calls, and all match
 * positions are byte offsets into the whole text passed in.
 */
#include "xrayconfig/regex.h"

#include <boost/regex.hpp>

#include <exception>

#include "log/tunnel_log.h"
#include "xrayconfig/json_text.h"

namespace qt::xrayconfig {


// Kept behind a pointer so the header needs no Boost include; valid stays false when compiling
// threw, and every matcher then answers no match.
struct Regex::Impl {
    boost::regex re;
    bool valid = false;
};

// Groups are numbered from 1 as in the pattern, so index 0 and indexes past the vector are
// reported absent.
bool RegexMatch::HasGroup(std::size_t i) const {
    return i >= 1 && i <= groups.size() && groups[i - 1].first != kNpos;
}

std::string_view RegexMatch::Group(std::string_view text, std::size_t i) const {
    if (!HasGroup(i)) return {};
    const auto& g = groups[i - 1];
    return text.substr(g.first, g.second - g.first);
}

Regex::Regex(std::string_view pattern, bool ignoreCase, std::string_view requiredLiteral)
    : impl_(std::make_unique<Impl>()), pattern_(pattern), literal_(requiredLiteral), ignoreCase_(ignoreCase) {
    try {
        // no_mod_m keeps '^' and '$' from matching at line breaks inside the text.
        auto flags = boost::regex::ECMAScript | boost::regex::no_mod_m;
        if (ignoreCase) flags |= boost::regex::icase;
        impl_->re.assign(pattern_.data(), pattern_.data() + pattern_.size(), flags);
        impl_->valid = true;
    } catch (const std::exception& e) {
        ReportFailure(e.what());
    } catch (...) {
        ReportFailure("unknown error");
    }
}

Regex::~Regex() = default;

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// True only when a non-empty literal is certainly missing from `from` onward; an empty literal
// rules nothing out. With ignoreCase only ASCII letters fold, so "AllowInsecure\"" satisfies the
// literal "allowinsecure\"".
bool Regex::LiteralAbsent(std::string_view text, std::size_t from) const {
    if (literal_.empty()) return false;
    const std::string_view rest = text.substr(from);
    if (!ignoreCase_) return FindLiteral(rest, literal_) == kNpos;
    const char first = LowerAscii(literal_[0]);
    for (std::size_t i = 0; i + literal_.size() <= rest.size(); ++i) {
        if (LowerAscii(rest[i]) != first) continue;
        std::size_t k = 1;
        while (k < literal_.size() && LowerAscii(rest[i + k]) == LowerAscii(literal_[k])) ++k;
        if (k == literal_.size()) return false;
    }
    return true;
}

// The log call is wrapped so that building or writing the line cannot throw out of the no-throw
// matchers.
void Regex::ReportFailure(const char* what) const {
    try {
        TunnelLog("xrayconfig: regular expression gave up, treated as no match (" + std::string(what) +
                  "): " + pattern_);
    } catch (...) {
    }
}

std::optional<RegexMatch> Regex::Search(std::string_view text, std::size_t from) const {
    if (!impl_->valid || from > text.size() || LiteralAbsent(text, from)) return std::nullopt;
    try {
        const char* base = text.data();
        boost::match_results<const char*> m;
        auto flags = boost::match_default;
        // Lets lookbehind and word boundaries at the start position see the real preceding
        // character instead of treating it as the text's start.
        if (from > 0) flags |= boost::match_prev_avail;
        if (!boost::regex_search(base + from, base + text.size(), m, impl_->re, flags)) return std::nullopt;
        RegexMatch out;
        out.begin = static_cast<std::size_t>(m[0].first - base);
        out.end = static_cast<std::size_t>(m[0].second - base);
        out.groups.reserve(m.size() > 0 ? m.size() - 1 : 0);
        for (std::size_t i = 1; i < m.size(); ++i) {
            if (m[i].matched)
                out.groups.emplace_back(static_cast<std::size_t>(m[i].first - base),
                                        static_cast<std::size_t>(m[i].second - base));
            else
                out.groups.emplace_back(kNpos, kNpos);
        }
        return out;
    } catch (const std::exception& e) {
        ReportFailure(e.what());
    } catch (...) {
        ReportFailure("unknown error");
    }
    return std::nullopt;
}

bool Regex::FullMatch(std::string_view text) const {
    if (!impl_->valid) return false;
    try {
        return boost::regex_match(text.data(), text.data() + text.size(), impl_->re);
    } catch (const std::exception& e) {
        ReportFailure(e.what());
    } catch (...) {
        ReportFailure("unknown error");
    }
    return false;
}

void Regex::ForEach(std::string_view text, const std::function<bool(const RegexMatch&)>& onMatch) const {
    std::size_t from = 0;
    while (from <= text.size()) {
        auto m = Search(text, from);
        if (!m) return;
        if (!onMatch(*m)) return;
        // An empty match would be found again at the same place forever, so the next search starts
        // one byte later; from == size still runs so an empty match at the very end is reported.
        from = m->end > m->begin ? m->end : m->end + 1;
    }
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    bool any = false;
    ForEach(text, [&](const RegexMatch& m) {
        if (!any) out.reserve(text.size());
        any = true;
        out.append(text.substr(copied, m.begin - copied));
        out.append(replacement);
        copied = m.end;
        return true;
    });
    if (!any) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace qt::xrayconfig

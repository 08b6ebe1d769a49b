#pragma once
// The one place regular expressions are used in the configuration rewriter.
//
// Boost.Regex in ECMAScript mode, because libstdc++'s std::regex recurses per
// character and overflows the stack on lazy "[\s\S]*?" patterns over a few
// hundred kilobytes, and a start payload may be 16 MiB. Boost throws when a
// search becomes too complex; every such failure is logged once and treated
// as "no match", so callers never see an exception.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::xrayconfig {

struct RegexMatch {
    std::size_t begin = 0;  // whole match, byte offsets into the searched text
    std::size_t end = 0;
    // Capture groups 1..n as [begin, end); npos/npos for a group that did not take part.
    std::vector<std::pair<std::size_t, std::size_t>> groups;

    bool HasGroup(std::size_t i) const;
    std::string_view Group(std::string_view text, std::size_t i) const;
};

class Regex {
public:
    // ECMAScript grammar; '^' and '$' anchor at the ends of the searched text only.
    // requiredLiteral, when given, is text every match contains (letter case
    // ignored with ignoreCase): a text without it is answered "no match" at
    // once instead of being walked by the matcher.
    explicit Regex(std::string_view pattern, bool ignoreCase = false, std::string_view requiredLiteral = {});
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // First match starting at or after `from`.
    std::optional<RegexMatch> Search(std::string_view text, std::size_t from = 0) const;
    // True when the whole text matches.
    bool FullMatch(std::string_view text) const;
    // Every non-overlapping match in order; the callback returns false to stop.
    void ForEach(std::string_view text, const std::function<bool(const RegexMatch&)>& onMatch) const;
    // Every non-overlapping match replaced by `replacement` taken literally.
    std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
    std::string literal_;
    bool ignoreCase_ = false;
    bool LiteralAbsent(std::string_view text, std::size_t from) const;
    void ReportFailure(const char* what) const;
};

}  // namespace qt::xrayconfig

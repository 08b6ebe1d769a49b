#pragma once
// Small scanners over configuration text. The configuration is never parsed
// into a tree; these helpers only answer "where does this string, value or
// object end" and "which member is this", so that edits land in the right place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::xrayconfig {

inline constexpr std::size_t kNpos = std::string_view::npos;

// Position of needle in text at or after from, or npos. Boyer-Moore-Horspool,
// so a needle that starts with a frequent byte (a quote) stays fast on 16 MiB.
std::size_t FindLiteral(std::string_view text, std::string_view needle, std::size_t from = 0);

// First index at or after pos that is not blank, tab, CR or LF (text.size() when none).
std::size_t SkipSpace(std::string_view text, std::size_t pos);

// text[quote] is '"'. Index just past the closing quote, or npos when unterminated.
// A backslash inside the string escapes the next byte.
std::size_t StringEnd(std::string_view text, std::size_t quote);

// End (one past the last byte) of the value that starts exactly at pos:
// an array or object up to its matching closer (strings skipped), a string up
// to its closing quote, or a scalar up to the next comma, closer or white
// space. npos when the value is empty or never closes.
std::size_t ValueEnd(std::string_view text, std::size_t pos);

// Removes the member whose key's opening quote is at keyPos, together with
// exactly one separating comma, so valid JSON stays valid. Whatever the value
// is (object, array, string, number, literal), only this member goes. Nothing
// is removed when keyPos does not start a key followed by ':' and a complete value.
void RemoveJsonMember(std::string& text, std::size_t keyPos);

// One member of an object: key quote position, value start and end.
struct JsonMember {
    std::size_t keyPos = 0;
    std::string_view key;  // raw key text between the quotes
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
};

// Index of the bracket structure of a text: every object and array with the
// position of its matching closer. Strings are skipped; a closer of the wrong
// kind is ignored; an unclosed container ends at the end of the text. Text
// nested deeper than the core's JSON decoder accepts (10000 levels) gets an
// empty index: the core refuses it anyway, and the index stays small.
class JsonIndex {
public:
    explicit JsonIndex(std::string_view text);

    // Innermost object that directly contains position pos (pos inside its braces,
    // not inside a nested container), or nullopt.
    std::optional<std::size_t> EnclosingObject(std::size_t pos) const;
    // Position one past the closer of the container opening at `open` (text.size() if unclosed).
    std::size_t CloseOf(std::size_t open) const;
    // The direct members of the object opening at `open`, in text order.
    std::vector<JsonMember> Members(std::size_t open) const;
    // First direct member of that object whose raw key equals `key`.
    std::optional<JsonMember> Member(std::size_t open, std::string_view key) const;
    // The root object: the first container of the text when it is an object.
    std::optional<std::size_t> RootObject() const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Container {
        std::uint32_t open;
        std::uint32_t close;   // index of the closer, or text size when unclosed
        std::uint32_t parent;  // index into containers_, kNone for none
    };
    std::string_view text_;
    std::vector<Container> containers_;  // sorted by open
    std::optional<std::size_t> IndexOf(std::size_t open) const;
};

// Inserts `member` (a template ending with a comma, meant to stand in front of
// existing members or elements) right after the opener at openerPos. When the
// container is empty the template's last comma is left out, so the result
// stays valid JSON.
void InsertFirstInContainer(std::string& text, std::size_t openerPos, std::string_view member);

// Makes raw string content (bytes that stood between two quotes of the
// configuration, escapes not decoded) safe to place between quotes again:
// valid escape sequences are kept as written, a backslash that starts none is
// doubled, and quotes and control bytes are escaped.
std::string JsonStringContent(std::string_view raw);

// A valid port text: 1 to 5 decimal digits, value 1..65535.
std::optional<int> ParsePortText(std::string_view digits);

}  // namespace qt::xrayconfig

/*
 * Locates where strings, values and containers end in raw JSON text by scanning bytes, without
 * building a tree, and makes small in-place edits: removing a member, inserting a first member,
 * re-escaping string content. StringEnd is the step every scanner uses to jump over quoted text,
 * so brackets, colons and commas inside strings are never counted. JsonIndex records each
 * container's opener, closer and parent in one pass, and its lookups then binary-search that list.
 * Members walks one object's direct members and uses CloseOf to jump over nested containers. The
 * index keeps a view of the text, so the text must outlive it and stay unedited while positions
 * from it are used.
 */
#include "xrayconfig/json_text.h"

#include <algorithm>
#include <functional>

#include "base/text.h"

namespace qt::xrayconfig {

std::size_t FindLiteral(std::string_view text, std::string_view needle, std::size_t from) {
    // A from equal to text.size() is allowed and searches an empty tail. Only a start beyond the
    // end is a miss.
    if (from > text.size()) return kNpos;
    // An empty needle matches at the start position, as std::string_view::find does.
    if (needle.empty()) return from;
    const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    // The result is an index into the whole text, not an offset from `from`.
    return it == text.end() ? kNpos : static_cast<std::size_t>(it - text.begin());
}

std::size_t SkipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && IsJsonSpace(text[pos])) ++pos;
    return pos;
}

std::size_t StringEnd(std::string_view text, std::size_t quote) {
    // Scanning starts one past the opening quote, so the quote at `quote` itself never ends the
    // string.
    for (std::size_t i = quote + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skipping the escaped byte keeps \" from ending the string. In "a\"b" the scan steps
            // over the escaped quote and returns one past the last quote. A trailing backslash
            // pushes i past the end, and the result is npos.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return kNpos;
}

namespace {

// Matching closer of the array or object at pos, counting only brackets of its
// own kind outside strings (the other kind cannot unbalance valid JSON).
std::size_t BracketValueEnd(std::string_view text, std::size_t pos) {
    // The caller guarantees that text[pos] is '[' or '{'. Any other byte is treated as an object
    // opener.
    const char open = text[pos];
    const char close = open == '[' ? ']' : '}';
    // Depth starts at 0 because the first iteration sees the opener itself. For "[[1],2]" from 0
    // the depth goes 1, 2, back to 1 at index 4, and reaches 0 at index 6, so the result is 7.
    std::size_t depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t e = StringEnd(text, i);
            if (e == kNpos) return kNpos;
            // Setting i to e - 1 means the loop's ++i lands just past the closing quote.
            i = e - 1;
        } else if (c == open) {
            ++depth;
        } else if (c == close) {
            if (--depth == 0) return i + 1;
        }
    }
    return kNpos;
}

// These are the bytes that end a bare scalar such as 123, true or null. A quote or colon right
// after one also stops it.
bool EndsScalar(char c) { return c == ',' || c == '}' || c == ']' || c == '"' || c == ':' || IsJsonSpace(c); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::size_t ValueEnd(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return kNpos;
    const char c = text[pos];
    if (c == '[' || c == '{') return BracketValueEnd(text, pos);
    if (c == '"') return StringEnd(text, pos);
    // No value can begin with these bytes, so an empty value gives npos rather than a zero-length
    // span.
    if (c == ']' || c == '}' || c == ',' || c == ':' || IsJsonSpace(c)) return kNpos;
    std::size_t i = pos;
    while (i < text.size() && !EndsScalar(text[i])) ++i;
    return i;
}

void RemoveJsonMember(std::string& text, std::size_t keyPos) {
    if (keyPos >= text.size() || text[keyPos] != '"') return;
    const std::size_t keyEnd = StringEnd(text, keyPos);
    if (keyEnd == kNpos) return;
    // The key must be followed by a colon, possibly after white space. Otherwise the text is left
    // unchanged.
    const std::size_t colon = SkipSpace(text, keyEnd);
    if (colon >= text.size() || text[colon] != ':') return;
    const std::size_t valueBegin = SkipSpace(text, colon + 1);
    const std::size_t valueEnd = ValueEnd(text, valueBegin);
    if (valueEnd == kNpos) return;

    std::size_t start = keyPos;
    while (start > 0 && IsJsonSpace(text[start - 1])) --start;
    bool commaTaken = false;
    // A preceding comma is taken first. Removing "b" from {"a":1, "b":2} erases `, "b":2` and
    // leaves {"a":1}.
    if (start > 0 && text[start - 1] == ',') {
        --start;
        commaTaken = true;
    }
    std::size_t end = SkipSpace(text, valueEnd);
    // A trailing comma is taken only when no preceding one was. Removing "a" from {"a":1, "b":2}
    // has only '{' before the key, so `"a":1,` goes and exactly one separator is removed.
    if (!commaTaken && end < text.size() && text[end] == ',') ++end;
    text.erase(start, end - start);
}

JsonIndex::JsonIndex(std::string_view text) : text_(text) {
    constexpr std::size_t kMaxDepth = 10000;
    // Positions are stored as uint32 and kNone marks "no parent", so text of 4 GiB or more gets an
    // empty index.
    if (text.size() >= kNone) return;
    std::size_t openers = 0;
    // Each opener pushes exactly one container, so counting them first lets the vector be reserved
    // once.
    for (char c : text) openers += (c == '{' || c == '[') ? 1 : 0;
    containers_.reserve(openers);
    std::vector<std::uint32_t> stack;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t e = StringEnd(text, i);
            // An unterminated string ends the scan. Containers still open keep close equal to the
            // text size, meaning unclosed.
            if (e == kNpos) break;
            i = e - 1;
        } else if (c == '{' || c == '[') {
            // At the depth limit the whole index is dropped, not cut off, so no lookup sees a
            // partial structure.
            if (stack.size() == kMaxDepth) {
                containers_.clear();
                containers_.shrink_to_fit();
                return;
            }
            // Containers are pushed in opener order, which keeps containers_ sorted by open for
            // the binary searches. The parent is the container on top of the stack.
            containers_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(text.size()),
                                   stack.empty() ? kNone : stack.back()});
            stack.push_back(static_cast<std::uint32_t>(containers_.size() - 1));
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            Container& top = containers_[stack.back()];
            // A closer pops only when it matches the kind of the innermost open container. A
            // closer of the wrong kind is skipped, and the container stays open.
            if (text[top.open] == (c == '}' ? '{' : '[')) {
                top.close = static_cast<std::uint32_t>(i);
                stack.pop_back();
            }
        }
    }
}

std::optional<std::size_t> JsonIndex::IndexOf(std::size_t open) const {
    // lower_bound works because containers_ is sorted by opener position. An exact match is then
    // required.
    auto it = std::lower_bound(containers_.begin(), containers_.end(), open,
                               [](const Container& c, std::size_t o) { return c.open < o; });
    if (it == containers_.end() || it->open != open) return std::nullopt;
    return static_cast<std::size_t>(it - containers_.begin());
}

std::optional<std::size_t> JsonIndex::EnclosingObject(std::size_t pos) const {
    auto it = std::lower_bound(containers_.begin(), containers_.end(), pos,
                               [](const Container& c, std::size_t p) { return c.open < p; });
    // lower_bound finds the first container opening at or after pos. Stepping back one gives the
    // last container that opened before pos, so a container opening exactly at pos does not count
    // as enclosing it.
    if (it == containers_.begin()) return std::nullopt;
    std::uint32_t idx = static_cast<std::uint32_t>(it - containers_.begin()) - 1;
    while (idx != kNone && containers_[idx].close < pos) idx = containers_[idx].parent;
    if (idx == kNone) return std::nullopt;
    // When the innermost container is an array, the result is nullopt, not an object further out.
    if (text_[containers_[idx].open] != '{') return std::nullopt;
    return containers_[idx].open;
}

std::size_t JsonIndex::CloseOf(std::size_t open) const {
    auto idx = IndexOf(open);
    if (!idx) {
        // A position that is not an indexed opener, for example after the depth limit emptied the
        // index, falls back to ValueEnd. A value that never closes counts as running to the end of
        // the text.
        const std::size_t end = ValueEnd(text_, open);
        return end == kNpos ? text_.size() : end;
    }
    const auto& c = containers_[*idx];
    // An unclosed container stores close equal to the text size, which is returned as is instead
    // of one past it.
    return c.close >= text_.size() ? text_.size() : c.close + 1;
}

std::vector<JsonMember> JsonIndex::Members(std::size_t open) const {
    std::vector<JsonMember> out;
    if (open >= text_.size() || text_[open] != '{') return out;
    const std::size_t close = CloseOf(open);
    std::size_t p = open + 1;
    while (true) {
        p = SkipSpace(text_, p);
        // The walk stops at the object's end or at the first '}' met between members.
        if (p >= close || text_[p] == '}') break;
        if (text_[p] == ',') {
            ++p;
            continue;
        }
        if (text_[p] != '"') {
            // Not a member: step over whatever stands here and go on.
            std::size_t e = (text_[p] == '{' || text_[p] == '[') ? CloseOf(p) : ValueEnd(text_, p);
            // Forcing p past its current position guarantees progress on a stray byte that
            // ValueEnd rejects, such as ':'.
            if (e == kNpos || e <= p) e = p + 1;
            p = e;
            continue;
        }
        const std::size_t keyEnd = StringEnd(text_, p);
        // A key that never closes, or runs past the object, ends the walk.
        if (keyEnd == kNpos || keyEnd > close) break;
        const std::size_t colon = SkipSpace(text_, keyEnd);
        if (colon >= close || text_[colon] != ':') {
            // A key without a following colon is skipped, and the walk resumes right after it.
            p = keyEnd;
            continue;
        }
        const std::size_t vb = SkipSpace(text_, colon + 1);
        std::size_t ve;
        // Nested containers are measured through the index, so they agree with CloseOf. Scalars
        // and strings use ValueEnd.
        if (vb < close && (text_[vb] == '{' || text_[vb] == '[')) {
            ve = CloseOf(vb);
        } else {
            ve = ValueEnd(text_, vb);
        }
        // A missing value or one running past the object ends the walk, so only members before the
        // first broken one are returned.
        if (ve == kNpos || ve > close) break;
        // The key view excludes both quotes, starting at p + 1 and spanning keyEnd - p - 2 bytes.
        // Escapes in it stay undecoded.
        out.push_back({p, text_.substr(p + 1, keyEnd - p - 2), vb, ve});
        p = ve;
    }
    return out;
}

std::optional<JsonMember> JsonIndex::Member(std::size_t open, std::string_view key) const {
    // This is a linear scan over all direct members. With duplicate keys the first one in text
    // order wins, and keys are compared raw.
    for (const auto& m : Members(open))
        if (m.key == key) return m;
    return std::nullopt;
}

std::optional<std::size_t> JsonIndex::RootObject() const {
    // Only the first container in the text counts. Text that starts with an array has no root
    // object, even if the array holds objects.
    if (containers_.empty() || text_[containers_.front().open] != '{') return std::nullopt;
    return containers_.front().open;
}

void InsertFirstInContainer(std::string& text, std::size_t openerPos, std::string_view member) {
    if (openerPos >= text.size()) return;
    const char closer = text[openerPos] == '[' ? ']' : '}';
    const std::size_t next = SkipSpace(text, openerPos + 1);
    // After white space, the first byte is the matching closer only when the container is empty.
    if (next < text.size() && text[next] == closer) {
        // Into "{}" the template "\n  \"x\": 1," becomes "{\n  \"x\": 1}", with its last comma
        // dropped so no trailing comma remains.
        const std::size_t lastComma = member.rfind(',');
        if (lastComma != std::string_view::npos) {
            std::string trimmed(member);
            trimmed.erase(lastComma, 1);
            text.insert(openerPos + 1, trimmed);
            return;
        }
    }
    // A non-empty container, or a template without any comma, receives the template unchanged.
    text.insert(openerPos + 1, member);
}

std::string JsonStringContent(std::string_view raw) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '\\') {
            if (i + 1 < raw.size()) {
                const char n = raw[i + 1];
                // Simple escapes are copied as the two bytes they were written with.
                if (n == '"' || n == '\\' || n == '/' || n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't') {
                    out.append(raw.substr(i, 2));
                    ++i;
                    continue;
                }
                if (n == 'u' && i + 5 < raw.size() && IsHex(raw[i + 2]) && IsHex(raw[i + 3]) && IsHex(raw[i + 4]) &&
                    IsHex(raw[i + 5])) {
                    out.append(raw.substr(i, 6));
                    i += 5;
                    continue;
                }
            }
            // A backslash that starts no valid escape, such as the one in C:\path, is written as
            // two backslashes. The next byte is copied on the following iteration, giving
            // C:\\path.
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            // Bytes from 0x20 up, including UTF-8 multi-byte sequences, are copied unchanged.
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<int> ParsePortText(std::string_view digits) {
    // The five-digit limit keeps the value at most 99999, so the int cannot overflow.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // "65536" passes the length check but is rejected at its last digit.
        if (value > 65535) return std::nullopt;
    }
    // "0" and "00000" are rejected, since port 0 is not a usable port here.
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace qt::xrayconfig

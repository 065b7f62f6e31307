#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/routes/transition_routes.hpp"
#include "platform/error_texts.hpp"
#include "platform/text.hpp"

namespace velmorandi {
namespace {

constexpr std::array<bool, 256> blanks = [] {
    std::array<bool, 256> table{};
    table[' '] = table['\t'] = true;
    return table;
}();

bool blank(char c) {
    return blanks[static_cast<unsigned char>(c)];
}

constexpr std::uint64_t lowBits = 0x0101010101010101u, highBits = 0x8080808080808080u;

// Eight bytes from `at` on, the first in the lowest byte of the word.
std::uint64_t load(const char* at) {
    const auto byte = [at](int i) { return std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i); };
    return byte(0) | byte(1) | byte(2) | byte(3) | byte(4) | byte(5) | byte(6) | byte(7);
}

// The bytes of `word` equal to `c`, each marked by its high bit alone.
std::uint64_t equalBytes(std::uint64_t word, unsigned char c) {
    const std::uint64_t x = word ^ (lowBits * c);
    return ~(((x & ~highBits) + ~highBits) | x | ~highBits);
}

// The bytes of `word` that are not ASCII digits, marked the same way.
std::uint64_t nonDigits(std::uint64_t word) {
    const std::uint64_t x = word ^ (lowBits * '0');  // a digit becomes its value
    return (((x & ~highBits) + lowBits * (128 - 10)) | x) & highBits;
}

// The position of the first byte marked.
std::size_t firstMarked(std::uint64_t marks) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// Past the bytes that are blank (or, with false, not blank), eight at a
// time: netstat pads its columns with long runs of blanks.
template <bool overBlanks>
const char* skip(const char* at, const char* end) {
    for (; end - at >= 8; at += 8) {
        const std::uint64_t word = load(at);
        const std::uint64_t blankBytes = equalBytes(word, ' ') | equalBytes(word, '\t');
        const std::uint64_t stops = overBlanks ? ~blankBytes & highBits : blankBytes;
        if (stops != 0) return at + firstMarked(stops);
    }
    while (at != end && blank(*at) == overBlanks) ++at;
    return at;
}

// The columns of one line, one after another.
class Columns {
public:
    Columns(const char* begin, const char* end) : at_(begin), end_(end) {}

    // The line from the next column on; empty when no column is left.
    std::string_view rest() {
        if (at_ != end_ && blank(*at_)) at_ = skip<true>(at_, end_);
        return {at_, static_cast<std::size_t>(end_ - at_)};
    }
    // Past a column that rest() began with.
    void pass(std::string_view column) { at_ = column.data() + column.size(); }

    std::optional<std::string_view> next() {
        const std::string_view line = rest();
        if (line.empty()) return std::nullopt;
        const std::string_view column(line.data(), static_cast<std::size_t>(skip<false>(at_, end_) - at_));
        pass(column);
        return column;
    }

private:
    const char* at_;
    const char* end_;
};

// A normalised destination, built in place. Every demanded prefix is
// short, so a longer one can match none and is not kept: the key says so.
class Key {
public:
    static constexpr std::size_t capacity = 16;

    void clear() { *this = Key(); }
    void append(char c) {
        if (size_ == capacity)
            overflowed_ = true;
        else
            bytes_[size_++] = c;
    }
    void append(std::string_view text) {
        for (const char c : text) append(c);
    }
    void appendLowercased(std::string_view text) {
        for (const char c : text) append(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    bool overflowed() const { return overflowed_; }
    std::string_view text() const { return {bytes_.data(), size_}; }
    // Of the zero-padded bytes, so that equal texts hash alike.
    std::uint64_t hash() const {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, bytes_.data(), 8);
        std::memcpy(&high, bytes_.data() + 8, 8);
        return (low * 0x9E3779B97F4A7C15u) ^ (high * 0xC2B2AE3D27D4EB4Fu) ^ size_;
    }

private:
    std::array<char, capacity> bytes_{};
    std::size_t size_ = 0;
    bool overflowed_ = false;
};

// An unsigned 8-bit decimal number: digits after an optional sign, 0 to 255,
// so that with "-" only zero qualifies. Leading zeros are allowed.
std::optional<int> octet(std::string_view piece) {
    const bool negative = !piece.empty() && piece.front() == '-';
    if (!piece.empty() && (negative || piece.front() == '+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    int value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

// Appends the dotted pieces of an IPv4 destination padded to a full address
// (each piece as written, empty ones dropped), and gives the value of the
// first; nothing when they are not one to `maxPieces` octets.
std::optional<int> appendDottedQuad(std::string_view address, std::size_t maxPieces, Key& key) {
    std::size_t pieces = 0;
    int first = 0;
    for (std::size_t start = 0, end = 0; start < address.size(); start = end + 1) {
        end = start;
        while (end < address.size() && address[end] != '.') ++end;
        if (end == start) continue;
        const std::string_view piece = address.substr(start, end - start);
        const auto value = octet(piece);
        if (!value || ++pieces > maxPieces) return std::nullopt;
        if (pieces == 1) first = *value;
        if (pieces > 1) key.append('.');
        key.append(piece);
    }
    if (pieces == 0) return std::nullopt;
    for (; pieces < 4; ++pieces) key.append(".0");
    return first;
}

// netstat abbreviates IPv4 destinations: trailing zero octets are left out
// (1.128/9 is 1.128.0.0/9), and so is a length equal to the natural one of
// the address class (2 is 2.0.0.0/8, 169.254 is 169.254.0.0/16).
Key normalisedDestination(std::string_view destination) {
    std::size_t slash = std::string_view::npos;
    bool secondSlash = false, colon = false;
    for (std::size_t i = 0; i < destination.size(); ++i) {
        if (destination[i] == '/') {
            secondSlash = slash != std::string_view::npos;
            if (!secondSlash) slash = i;
        }
        colon = colon || (destination[i] == ':' && slash == std::string_view::npos);
        if (secondSlash) break;
    }
    Key key;
    const std::string_view address = destination.substr(0, slash);
    if (!colon && slash != std::string_view::npos && !secondSlash) {
        if (appendDottedQuad(address, 4, key)) {
            key.append(destination.substr(slash));
        } else {
            key.clear();
            key.append(destination);
        }
        return key;
    }
    if (!colon && slash == std::string_view::npos) {
        const auto first = appendDottedQuad(address, 3, key);
        if (first && *first < 224) {
            key.append(*first < 128 ? "/8" : *first < 192 ? "/16" : "/24");
            return key;
        }
        key.clear();
    }
    key.appendLowercased(destination);
    return key;
}

// A prefix that a key cannot hold would never be found.
constexpr bool fitKeys(const std::array<std::string_view, 16>& prefixes) {
    for (const auto prefix : prefixes)
        if (prefix.size() > Key::capacity) return false;
    return true;
}
static_assert(fitKeys(TransitionRoutes::tunV4) && fitKeys(TransitionRoutes::tunV6));

// The shape netstat prints IPv4 destinations in: canonical octets (one to
// three digits, no leading zero) between single dots, then "/" and a
// canonical length, or nothing. Normalised, such a destination is a
// canonical dotted quad, which its address and length stand for; without a
// length it may instead be its own normal form. Any other shape is
// normalised as text.
struct Quad {
    enum Kind { canonical, verbatim, other } kind;
    std::uint64_t key = 0;
    std::size_t size = 0;  // of the destination column, unless other
};

std::uint64_t quadKey(std::uint32_t address, unsigned length) {
    return std::uint64_t{address} << 16 | length;
}

// The destination column at the start of `line`, read in one pass.
[[gnu::always_inline]] inline Quad quad(std::string_view line) {
    std::uint32_t address = 0;
    unsigned value = 0, digits = 0, pieces = 0;
    bool length = false;  // past the "/"
    std::size_t at = 0;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit <= 9) {
            if (++digits > 3 || (digits == 2 && value == 0)) return {Quad::other};
            value = value * 10 + digit;
            continue;
        }
        if ((c != '.' && c != '/') || length || digits == 0 || value > 255 || (c == '.' && pieces == 3)) break;
        address = address << 8 | value;
        ++pieces;
        length = c == '/';
        value = digits = 0;
    }
    if ((at < line.size() && !blank(line[at])) || digits == 0 || (!length && value > 255)) return {Quad::other};
    if (!length) {
        address = address << 8 | value;
        ++pieces;
    }
    address <<= 8 * (4 - pieces);
    const unsigned first = address >> 24;
    if (length) return {Quad::canonical, quadKey(address, value), at};
    if (pieces == 4 || first >= 224) return {Quad::verbatim, 0, at};
    return {Quad::canonical, quadKey(address, first < 128 ? 8 : first < 192 ? 16 : 24), at};
}

// Positions in a list of at most 16, by a hash of what they stand for.
class Slots {
public:
    void insert(std::uint64_t hash, std::size_t index) {
        std::size_t slot = hash >> 58;
        while (slots_[slot] != 0) slot = (slot + 1) % slots_.size();
        slots_[slot] = static_cast<std::uint8_t>(index + 1);
    }
    template <typename Matches>
    std::optional<std::size_t> find(std::uint64_t hash, Matches matches) const {
        for (std::size_t slot = hash >> 58; slots_[slot] != 0; slot = (slot + 1) % slots_.size())
            if (matches(slots_[slot] - 1u)) return slots_[slot] - 1u;
        return std::nullopt;
    }

private:
    std::array<std::uint8_t, 64> slots_{};
};

// The positions of at most 16 quad keys, each in a slot of its own: the
// multiplier is chosen when the keys are known so that no two share a slot,
// so a look-up is one load and one comparison.
class QuadSlots {
public:
    void insert(std::uint64_t key, std::size_t index) {
        entries_[count_++] = {key, index};
        for (multiplier_ = 0x9E3779B97F4A7C15u;; multiplier_ += 2 * 0x9E3779B97F4A7C15u) {
            slots_.fill(0);
            bool distinct = true;
            for (std::size_t i = 0; i < count_ && distinct; ++i) {
                std::uint8_t& slot = slots_[slotOf(entries_[i].first)];
                distinct = slot == 0;
                slot = static_cast<std::uint8_t>(i + 1);
            }
            if (distinct) break;
        }
    }
    std::optional<std::size_t> find(std::uint64_t key) const {
        const std::uint8_t slot = slots_[slotOf(key)];
        if (slot == 0 || entries_[slot - 1u].first != key) return std::nullopt;
        return entries_[slot - 1u].second;
    }

private:
    std::size_t slotOf(std::uint64_t key) const { return static_cast<std::size_t>((key * multiplier_) >> 58); }

    std::array<std::pair<std::uint64_t, std::size_t>, 16> entries_{};
    std::size_t count_ = 0;
    std::uint64_t multiplier_ = 0;
    std::array<std::uint8_t, 64> slots_{};
};

// A small number for a run of `digits` digits whose values are the low
// bytes of `values`: 0 for none, 1 for four digits or more, otherwise one
// for each count and sequence of digits.
std::size_t runId(std::uint64_t values, std::size_t digits) {
    if (digits == 0 || digits >= 4) return digits == 0 ? 0 : 1;
    values &= (std::uint64_t{1} << (8 * digits)) - 1;
    return 2 + (digits - 1) * 4096 + ((values & 0xF) | (values >> 4 & 0xF0) | (values >> 8 & 0xF00));
}

// The run of digits that a destination begins with and, past the dots
// after it, the next run. A normalised destination begins with the same
// first run and, where the destination has a second, the same second run,
// so a prefix that begins otherwise cannot be it. Not so for one that
// begins with a dot, which normalising may drop: of that, nothing is known.
struct Lead {
    std::size_t first = 0, second = 0;
};

std::optional<Lead> slowLead(std::string_view text) {
    const auto run = [](std::string_view digits) {
        std::uint64_t values = 0;
        std::size_t count = 0;
        for (; count < digits.size() && digits[count] >= '0' && digits[count] <= '9'; ++count)
            if (count < 8) values |= std::uint64_t(digits[count] - '0') << (8 * count);
        return std::pair{runId(values, count), count};
    };
    if (!text.empty() && text.front() == '.') return std::nullopt;
    const auto [first, digits] = run(text);
    if (first <= 1 || digits == text.size() || text[digits] != '.') return Lead{first, 0};
    text.remove_prefix(digits);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    return Lead{first, run(text).first};
}

// Both runs from the first eight bytes, where they lie there as netstat
// prints them: digits, one dot, digits that end within the eight.
[[gnu::always_inline]] inline std::optional<Lead> lead(std::string_view text) {
    if (text.size() < 8) return slowLead(text);
    const std::uint64_t word = load(text.data());
    const std::uint64_t values = word ^ (lowBits * '0'), stops = nonDigits(word);
    const std::size_t digits = firstMarked(stops | highBits << 56);
    const std::size_t first = runId(values, digits);
    if (first <= 1) return digits == 0 && text.front() == '.' ? std::nullopt : std::optional(Lead{first, 0});
    if (text[digits] != '.') return Lead{first, 0};
    const std::size_t next = digits + 1, more = firstMarked((stops >> (8 * next)) | highBits << 56);
    if (next + more >= 8 || text[next] == '.') return slowLead(text);
    return Lead{first, runId(values >> (8 * next), more)};
}

// The runs that the demanded prefixes begin with: a filter, which may pass
// a destination that is none of them, never the other way round.
class Leads {
public:
    // A prefix that begins with a dot is only ever a destination that does,
    // which the filter passes anyway.
    void insert(std::string_view prefix) {
        const auto runs = lead(prefix);
        if (!runs) return;
        firsts_.set(runs->first);
        if (runs->second != 0) pairs_.set(pairOf(*runs));
    }
    bool mayMatch(std::string_view destination) const {
        const auto runs = lead(destination);
        if (!runs) return true;
        return firsts_[runs->first] && (runs->second == 0 || pairs_[pairOf(*runs)]);
    }

private:
    static std::size_t pairOf(Lead runs) {
        return static_cast<std::size_t>(((std::uint64_t{runs.first} << 32 | runs.second) * 0x9E3779B97F4A7C15u) >> 52);
    }

    std::bitset<2 + 3 * 4096> firsts_;
    std::bitset<4096> pairs_;
};

struct Match {
    std::optional<std::size_t> prefix;  // its position in the list
    std::string_view destination;
};

// The demanded prefixes, found in constant time per row. Most rows are
// passed over by the digits they begin with. A destination of the quad
// shape is looked up by address and length among the prefixes that are
// canonical dotted quads, or by its text among those that are their own
// normal form too; any other one is normalised and looked up by its text
// among all.
class DemandedIndex {
public:
    explicit DemandedIndex(const std::array<std::string_view, 16>& demanded) : demanded_(demanded) {
        for (std::size_t i = 0; i < demanded.size(); ++i) {
            leads_.insert(demanded[i]);
            textSlots_.insert(keyOf(demanded[i]).hash(), i);
            const Quad parsed = quad(demanded[i]);
            if (parsed.kind == Quad::verbatim) verbatim_[verbatimCount_++] = i;
            if (parsed.kind != Quad::canonical || normalisedDestination(demanded[i]).text() != demanded[i]) continue;
            quadSlots_.insert(parsed.key, i);
        }
    }

    // The prefix that the destination column at the start of `line` is.
    [[gnu::always_inline]] Match find(std::string_view line) const {
        if (!leads_.mayMatch(line)) return {};
        const Quad parsed = quad(line);
        const std::string_view destination =
            parsed.kind == Quad::other
                ? line.substr(
                      0, static_cast<std::size_t>(skip<false>(line.data(), line.data() + line.size()) - line.data()))
                : line.substr(0, parsed.size);
        switch (parsed.kind) {
            case Quad::canonical:
                return {quadSlots_.find(parsed.key),
                        destination};
            case Quad::verbatim:
                for (std::size_t i = 0; i < verbatimCount_; ++i)
                    if (demanded_[verbatim_[i]] == destination) return {verbatim_[i], destination};
                return {std::nullopt, destination};
            case Quad::other:
                break;
        }
        return {findText(normalisedDestination(destination)), destination};
    }

private:
    static Key keyOf(std::string_view text) {
        Key key;
        key.append(text);
        return key;
    }
    std::optional<std::size_t> findText(const Key& key) const {
        if (key.overflowed()) return std::nullopt;
        return textSlots_.find(key.hash(), [&](std::size_t i) { return demanded_[i] == key.text(); });
    }

    const std::array<std::string_view, 16>& demanded_;
    Leads leads_;
    Slots textSlots_;
    QuadSlots quadSlots_;
    std::array<std::size_t, 16> verbatim_{};
    std::size_t verbatimCount_ = 0;
};

// Characters of the numeric property; the ASCII digits need no decoding.
bool numericSuffix(std::string_view suffix) {
    for (const char c : suffix)
        if (c < '0' || c > '9') return numericText(suffix);
    return !suffix.empty();
}

// The device of a route for a demanded prefix whose first column has been
// read: at least four columns, up, through a utun device with a number.
std::optional<std::string_view> routeDevice(std::string_view destination, Columns& rest) {
    std::size_t count = 1;
    bool up = false;
    std::optional<std::string_view> device;
    if (destination.starts_with("utun")) device = destination;
    while (count < 4 || !device) {
        const auto column = rest.next();
        if (!column) break;
        if (++count == 3) up = std::find(column->begin(), column->end(), 'U') != column->end();
        if (!device && column->starts_with("utun")) device = column;
    }
    if (count < 4 || !up || !device || !numericSuffix(device->substr(4))) return std::nullopt;
    return device;
}

// The rest of a row, at most 64 bytes of it, as bit masks: bit i stands for
// byte i. Bytes past the row count as blanks. `readable` is how many bytes
// from the rest's start on may be read: the 64 are read in place when they
// lie within the table, and copied out of it only at its end.
struct RowMasks {
    static constexpr std::size_t width = 64;
    std::uint64_t blanks = 0, ups = 0;
};

RowMasks rowMasks(std::string_view rest, std::size_t readable) {
    alignas(16) char copy[RowMasks::width];
    const char* window = rest.data();
    if (readable < RowMasks::width) {
        std::memset(copy, ' ', sizeof copy);
        std::memcpy(copy, rest.data(), rest.size());
        window = copy;
    }
    RowMasks masks;
#if defined(__SSE2__)
    for (std::size_t i = 0; i < RowMasks::width; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + i));
        const __m128i blank =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
        const __m128i up = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('U'));
        masks.blanks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(blank))} << i;
        masks.ups |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(up))} << i;
    }
#else
    for (std::size_t i = 0; i < RowMasks::width; ++i) {
        masks.blanks |= std::uint64_t{blank(window[i])} << i;
        masks.ups |= std::uint64_t{window[i] == 'U'} << i;
    }
#endif
    if (rest.size() < RowMasks::width) {
        const std::uint64_t past = ~std::uint64_t{0} << rest.size();
        masks.blanks |= past;
        masks.ups &= ~past;
    }
    return masks;
}

// routeDevice for a row whose rest, past its destination, is at most 64
// bytes: the columns are found from bit masks of the rest instead of byte
// by byte. Plain values in and out, which keeps the row's verdict in
// registers.
enum class RowVerdict { undecided, failed, passed };

RowVerdict shortRouteDevice(std::string_view destination, std::string_view rest, std::size_t readable,
                            std::string_view& device) {
    if (rest.size() > RowMasks::width) return RowVerdict::undecided;
    const RowMasks masks = rowMasks(rest, readable);
    const std::uint64_t filled = ~masks.blanks;
    std::uint64_t starts = filled & ~(filled << 1), ends = filled & ~(filled >> 1);
    std::size_t count = 1;
    bool up = false, found = destination.starts_with("utun");
    if (found) device = destination;
    while ((count < 4 || !found) && starts != 0) {
        const auto start = static_cast<std::size_t>(std::countr_zero(starts));
        const auto last = static_cast<std::size_t>(std::countr_zero(ends));
        starts &= starts - 1;
        ends &= ends - 1;
        if (++count == 3) up = ((masks.ups >> start) & (~std::uint64_t{0} >> (63 - (last - start)))) != 0;
        if (!found && rest.substr(start, last + 1 - start).starts_with("utun")) {
            device = rest.substr(start, last + 1 - start);
            found = true;
        }
    }
    return count >= 4 && up && found && numericSuffix(device.substr(4)) ? RowVerdict::passed : RowVerdict::failed;
}

// The devices that the takeover routes name: the first, and whether any
// other one.
struct Devices {
    std::optional<std::string_view> first;
    bool several = false;

    void add(std::string_view device) {
        if (!first)
            first = device;
        else if (*first != device)
            several = true;
    }
};

// One pass over the table: each row's destination is looked up among the
// demanded prefixes, and only a row that matches is read past it. What is
// kept per prefix is whether it was seen and whether a route for it failed,
// so the failure reported is that of the first prefix in list order.
void verify(std::string_view table, const DemandedIndex& index, Devices& devices) {
    enum class Seen : std::uint8_t { no, passed, failed };
    std::array<Seen, 16> seen{};
    const char* const tableEnd = table.data() + table.size();
    while (!table.empty()) {
        const auto* newline = static_cast<const char*>(std::memchr(table.data(), '\n', table.size()));
        const std::size_t end = newline ? static_cast<std::size_t>(newline - table.data()) : table.size();
        const char* const rowEnd = table.data() + end;
        Columns columns(table.data(), rowEnd);
        table.remove_prefix(std::min(end + 1, table.size()));

        const std::string_view line = columns.rest();
        if (line.empty()) continue;
        const Match match = index.find(line);
        if (!match.prefix || seen[*match.prefix] == Seen::failed) continue;
        const char* const restBegin = match.destination.data() + match.destination.size();
        const std::string_view rest(restBegin, static_cast<std::size_t>(rowEnd - restBegin));
        std::string_view device;
        RowVerdict verdict =
            shortRouteDevice(match.destination, rest, static_cast<std::size_t>(tableEnd - restBegin), device);
        if (verdict == RowVerdict::undecided) {
            columns.pass(match.destination);
            const auto found = routeDevice(match.destination, columns);
            verdict = found ? RowVerdict::passed : RowVerdict::failed;
            if (found) device = *found;
        }
        seen[*match.prefix] = verdict == RowVerdict::passed ? Seen::passed : Seen::failed;
        if (verdict == RowVerdict::passed) devices.add(device);
    }
    for (const Seen outcome : seen) {
        if (outcome == Seen::no) throw Error(takeoverIncomplete, 1);
        if (outcome == Seen::failed) throw Error(takeoverInvalidInterface, 1);
    }
}

}  // namespace

std::string TransitionRoutes::tunDevice(std::string_view ipv4, std::optional<std::string_view> ipv6) {
    static const DemandedIndex ipv4Index(tunV4), ipv6Index(tunV6);
    Devices devices;
    verify(ipv4, ipv4Index, devices);
    if (ipv6) verify(*ipv6, ipv6Index, devices);
    if (!devices.first || devices.several) throw Error(takeoverInconsistent, 1);
    return std::string(*devices.first);
}

}  // namespace velmorandi

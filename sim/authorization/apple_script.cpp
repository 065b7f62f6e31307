/*
 * Reads and writes the single AppleScript statement that carries a shell script and a prompt. The
 * reader works on one view that shrinks from the front: fixed words, a literal, fixed words, a
 * second literal, and nothing may be left at the end. The writer emits just the escapes that the
 * reader's switch decodes, so a change to one switch needs the same change in the other.
 */
#include "sim/authorization/apple_script.hpp"

namespace velmorandi::sim {
namespace {

constexpr std::string_view head = "do shell script ";
constexpr std::string_view middle = " with administrator privileges with prompt ";

// Consumes one string literal from the front of `text`.
std::optional<std::string> readLiteral(std::string_view& text) {
    if (!text.starts_with('"')) return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Moves the caller's view past the closing quote; every failing path leaves it as it
            // was. From `"a\"b" with` the value is `a"b` and ` with` remains.
            text.remove_prefix(i + 1);
            return value;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash at the very end escapes nothing, and this test also keeps the access below
        // within bounds.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '"':
                value += '"';
                break;
            case '\\':
                value += '\\';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            default:
                return std::nullopt;
        }
    }
    // The text ran out before a closing quote.
    return std::nullopt;
}

}  // namespace

std::optional<AdministratorShellScript> readAdministratorShellScript(std::string_view text) {
    if (!text.starts_with(head)) return std::nullopt;
    text.remove_prefix(head.size());
    auto script = readLiteral(text);
    if (!script || !text.starts_with(middle)) return std::nullopt;
    text.remove_prefix(middle.size());
    auto prompt = readLiteral(text);
    if (!prompt || !text.empty()) return std::nullopt;
    return AdministratorShellScript{std::move(*script), std::move(*prompt)};
}

std::string appleScriptLiteral(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                literal += "\\\"";
                break;
            case '\\':
                literal += "\\\\";
                break;
            case '\n':
                literal += "\\n";
                break;
            case '\r':
                literal += "\\r";
                break;
            case '\t':
                literal += "\\t";
                break;
            default:
                literal += c;
        }
    }
    return literal + "\"";
}

}  // namespace velmorandi::sim

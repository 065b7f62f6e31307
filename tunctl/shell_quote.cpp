/*
 * Wraps text in single quotes, closing and reopening them around an escaped quote, since nothing
 * can be escaped inside.
 */
#include "tunctl/shell_quote.hpp"

namespace velmorandi {

std::string shellQuote(std::string_view text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

}  // namespace velmorandi

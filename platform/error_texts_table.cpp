// Prints the list errorTexts of error_texts.hpp as the table of meanings the
// desktop stand-in reads (sim/desktop/bin/velmorandi, in the simulated Mac
// /usr/libexec/sim/error-meanings.txt), in the form of the administrator
// prompts' table beside it: one text a line, a tab, its meaning. A * stands
// for the placeholder of a text built around a value, in the text and in
// its meaning. The test protocol.error_texts reads the same table.
//   error_texts_table [OUTPUT]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/error_texts.hpp"

namespace {

constexpr std::string_view heading =
    "# The English meaning of the error texts of the daemon and the tool, for\n"
    "# the person who reads them: one a line, the text, a tab, and its meaning.\n"
    "# A * in a text stands for the value it is built around (a dotted path in\n"
    "# the configuration, a number), which takes the place of the * in the\n"
    "# meaning. Printed by error_texts_table from platform/error_texts.hpp.\n";

// `text` with its placeholder written as a *.
std::string starred(std::string_view text) {
    std::string starred(text);
    for (const std::string_view placeholder : velmorandi::textPlaceholders)
        if (const std::size_t at = starred.find(placeholder); at != std::string::npos)
            starred.replace(at, placeholder.size(), "*");
    return starred;
}

// Whether the table can hold `text` as it is: a * of its own, a tab or a
// line end would be read as something else.
bool fits(std::string_view text) {
    return text.find_first_of("*\t\r\n") == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fputs("usage: error_texts_table [OUTPUT]\n", stderr);
        return 64;
    }
    std::string table(heading);
    for (const auto& [text, meaning] : velmorandi::errorTexts) {
        if (!fits(text) || !fits(meaning)) {
            std::cerr << "error_texts_table: the table cannot hold \"" << text << "\"\n";
            return 1;
        }
        table += starred(text) + "\t" + starred(meaning) + "\n";
    }
    if (argc == 1) {
        std::cout << table;
        return std::cout.flush() ? 0 : 1;
    }
    std::ofstream output(argv[1], std::ios::binary | std::ios::trunc);
    output << table;
    output.close();
    return output ? 0 : 1;
}

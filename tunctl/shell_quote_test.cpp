#include "tunctl/shell_quote.hpp"

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace velmorandi {
namespace {

using namespace std::string_literals;

TEST(ShellQuote, QuotesEveryTextAsOneWord) {
    const struct {
        std::string text;
        std::string word;
    } cases[] = {
        {"", "''"},
        {"it's", R"('it'\''s')"},
        {"'", R"(''\''')"},
        {"/Applications/A B.app", "'/Applications/A B.app'"},
        {R"($HOME "x" \n `id`)", R"('$HOME "x" \n `id`')"},
    };
    for (const auto& [text, word] : cases) EXPECT_EQ(shellQuote(text), word) << text;
}

TEST(ShellQuote, TheShellReadsBackTheTextExactly) {
    const std::string texts[] = {
        "",
        "it's",
        "''\\''",
        "a b\tc\nd",
        R"($(id) `id` $HOME ${x} "q" \ \\ ; & | < > * ? ~ # !)",
        "<?xml version=\"1.0\"?>\n<plist>\n\t<string>/a/b</string>\n</plist>\n",
        "安装 Velmorandi",
    };
    for (const auto& text : texts) {
        // With %s, printf adds no newline and leaves backslashes alone, so the output must equal
        // the text byte for byte, including the newline that ends the plist. An unquoted
        // metacharacter would change the output or the status.
        const ChildResult result = runChild("/bin/sh", {"-c", "printf %s " + shellQuote(text)});
        EXPECT_EQ(result.status, 0) << text;
        EXPECT_EQ(result.output, text);
    }
}

}  // namespace
}  // namespace velmorandi

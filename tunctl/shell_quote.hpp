#pragma once

#include <string>
#include <string_view>

namespace velmorandi {

// `text` as one single-quoted /bin/sh word whose value is exactly `text`.
std::string shellQuote(std::string_view text);

}  // namespace velmorandi

#pragma once

#include <string_view>

#include "platform/formats/json.hpp"

namespace velmorandi {

// Every "tidewalk" proxy of `config` must name `expected` as its "state_dir",
// and neither that directory nor any ancestor below "/" may be a symbolic
// link. Components that do not exist yet pass. Throws Error with code 3.
void validateNativeState(const Json& config, std::string_view expected);

}  // namespace velmorandi

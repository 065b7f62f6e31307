#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/json.hpp"

namespace velmorandi {

// The largest configuration the daemon accepts.
inline constexpr std::size_t maxConfigBytes = 1'048'576;

// Decides whether a core configuration may run under the daemon and returns
// its root object with "profile" replaced by
// {"store-selected":false,"store-fake-ip":false}. Throws Error on refusal:
// code 1 for size, engine and shape, the JSON reader's error for bytes that
// are not JSON, 2 for file, script and remote-rule members, 3 for the
// controller, 4 for the TUN switch and the listener of a non-TUN core.
Json validateConfig(std::string_view data, std::string_view engine);

// The walk under validateConfig: refuses, with code 2, members that could make
// the core read files, run programs or fetch rules. `path` lists the object
// keys from the root down to `value`; arrays add nothing to it.
void scan(const Json& value, std::vector<std::string>& path);

}  // namespace velmorandi

#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace velmorandi {

// The login user who owns the TUN service, if anyone does. Written only on
// the runtime's queue; read there, and from the listener's threads, which
// keep a connection free for the owner however many others hold.
class Owner {
public:
    Owner& operator=(uid_t uid) {
        value_.store(uid);
        return *this;
    }
    void reset() { value_.store(none); }

    explicit operator bool() const { return value_.load() != none; }
    uid_t operator*() const { return static_cast<uid_t>(value_.load()); }
    bool is(uid_t uid) const { return value_.load() == static_cast<std::int64_t>(uid); }
    // Read once, for a caller that must not see it change between asking
    // whether there is an owner and who it is.
    std::optional<uid_t> get() const {
        const std::int64_t value = value_.load();
        if (value == none) return std::nullopt;
        return static_cast<uid_t>(value);
    }

private:
    static constexpr std::int64_t none = -1;
    std::atomic<std::int64_t> value_{none};
};

}  // namespace velmorandi

#include "platform/log/system_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmorandi {
namespace {

constexpr int facilityDaemon = 3;

bool needsQuotes(std::string_view value) {
    if (value.empty()) return true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '=') return true;
    }
    return false;
}

void appendQuoted(std::string& line, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    line += '"';
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 0xf];
        } else {
            line += c;
        }
    }
    line += '"';
}

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string recordLine(std::string_view text, std::initializer_list<LogFact> facts) {
    std::string line(text);
    for (const LogFact& fact : facts) {
        line += ' ';
        line += fact.key;
        line += '=';
        if (needsQuotes(fact.value))
            appendQuoted(line, fact.value);
        else
            line += fact.value;
    }
    return line;
}

SystemLog::SystemLog(std::string ident, std::filesystem::path path)
    : ident_(std::move(ident)), path_(std::move(path)) {}

std::string SystemLog::datagram(LogLevel level, std::string_view line,
                                std::chrono::system_clock::time_point now) const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    std::string text = "<" + std::to_string(facilityDaemon * 8 + static_cast<int>(level)) + ">" + stamp + " " + ident_ +
                       "[" + std::to_string(::getpid()) + "]: ";
    if (line.size() > maxSystemLogLine) {
        std::size_t cut = maxSystemLogLine;
        while (cut > 0 && continuation(line[cut])) --cut;
        text.append(line.substr(0, cut));
        text.append("…");
    } else {
        text.append(line);
    }
    return text;
}

void SystemLog::write(LogLevel level, std::string_view line) {
    const std::string message = datagram(level, line, std::chrono::system_clock::now());
    const std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!socket_) {
            FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string& path = path_.native();
            if (!socket || path.size() >= sizeof address.sun_path) return;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
            socket_ = std::move(socket);
        }
        if (::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) return;
        // A full socket loses this line; one whose receiver went away, or
        // was started anew, is connected again once.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) return;
        socket_.reset();
    }
}

}  // namespace velmorandi

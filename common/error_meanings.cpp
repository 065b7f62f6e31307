/*
 * Translates an error text into English by walking a constant table of patterns and meanings.
 * errorMeaning first compares a pattern with the text byte for byte, then asks filling whether the
 * text is that pattern with a value in the place of PATH or CODE. A value found this way is
 * carried into a copy of the meaning. The first entry that matches ends the walk, and a text that
 * matches none gives nothing. The table is constant and nothing is kept between calls.
 */
#include "common/error_meanings.hpp"

#include <array>
#include <utility>

namespace velmorandi {
namespace {

// Each error text, with PATH standing for a path in the configuration and
// CODE for a number, beside its meaning in English, where PATH and CODE
// stand for the same.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> meanings{{
    {"Invalid request", "the request is not a JSON object with a text \"action\", or it is too long"},
    {"NSCocoaErrorDomain", "the request is not JSON, or the system could not read a file or start a program"},
    {"TUN is owned by another login session",
     "another user's connection holds the service; only they can control it until they disconnect"},
    {"Unsupported command", "the service does not know this action"},
    {"Missing configuration", "the start request names no engine or carries no configuration text"},
    {"Unknown login session", "the service finds no account for the calling user"},
    {"Core integrity validation failed", "the proxy core in the bundle is not the one the service was built to run"},
    {"Unsafe service directory", "the service's state directory is a symbolic link"},
    {"SHA-256 digest failed", "the service could not compute the proxy core's SHA-256 digest"},
    {"Invalid configuration", "the configuration is too large, names an unknown engine, or is not a JSON object"},
    {"Controller must use authenticated loopback",
     "the external controller must listen on 127.0.0.1 and carry a 64-digit hexadecimal secret"},
    {"Missing TUN switch", "the configuration has no boolean tun.enable"},
    {"Service without TUN requires loopback mixed listener",
     "without TUN the configuration needs a mixed port bound to 127.0.0.1 with LAN access off"},
    {"TUN 服务不允许文件或脚本配置：PATH", "the TUN service allows no file or script settings: PATH"},
    {"TUN 服务仅允许内联域名和 IP 规则：PATH", "the TUN service allows only inline domain and IP rules: PATH"},
    {"TUN 服务仅允许内联规则集", "the TUN service allows only inline rule sets"},
    {"TUN 网络请求路径无效：PATH", "invalid network request path for the TUN service: PATH"},
    {"Invalid TideWalk device state directory",
     "a tidewalk proxy's state_dir is not the directory the service expects for this user"},
    {"Linked device state directory",
     "a tidewalk proxy's state directory, or a directory above it, is a symbolic link"},
    {"TUN 切换保护路由已被占用，未停止原连接",
     "the TUN switch protection routes are taken by someone else; the current connection was not stopped"},
    {"TUN 切换保护路由不完整，未停止原连接",
     "the TUN switch protection routes are incomplete; the current connection was not stopped"},
    {"无法核实 TUN 切换保护路由，未停止原连接",
     "the TUN switch protection routes cannot be verified; the current connection was not stopped"},
    {"TUN 切换保护准备失败，清理未完成，请修复服务",
     "TUN switch protection could not be set up and its cleanup did not finish; repair the service"},
    {"TUN 切换保护路由操作失败，已保留当前网络保护",
     "a TUN switch protection route change failed; the current network protection is kept"},
    {"TUN 切换保护恢复记录无效，请修复服务",
     "the TUN switch protection recovery record is invalid; repair the service"},
    {"TUN 接管路由尚未完整建立，已保留切换保护",
     "the TUN takeover routes are not all in place yet; switch protection is kept"},
    {"TUN 接管接口不一致，已保留切换保护",
     "the TUN takeover routes lie on different interfaces; switch protection is kept"},
    {"TUN 接管接口无效，已保留切换保护",
     "the TUN takeover interface is not a valid utun device; switch protection is kept"},
    {"无法验证 TUN 接管路由，已保留切换保护", "the TUN takeover routes cannot be verified; switch protection is kept"},
    {"TUN 内核未运行", "the TUN core is not running"},
    {"新内核尚未就绪，已保留 TUN 切换保护", "the new core is not ready yet; TUN switch protection is kept"},
    {"服务内核仍在运行，未解除切换保护", "the service's core is still running; switch protection was not lifted"},
    {"TUN 切换保护尚未解除，请重试停止连接",
     "TUN switch protection is not lifted yet; try stopping the connection again"},
    {"TUN core is not running or switch is invalid", "no core is running, or \"enabled\" is not a boolean"},
    {"无法确定当前网络的 DNS 服务", "the DNS service of the current network cannot be determined"},
    {"系统 DNS 配置失败", "setting the system DNS failed"},
    {"系统 DNS 配置未生效", "the system DNS setting did not take effect"},
    {"TUN 服务通信失败（CODE），请重新安装 TUN 服务后重试",
     "communication with the TUN service failed (CODE); reinstall the TUN service and try again"},
    {"TUN 服务响应超时，请重新安装 TUN 服务后重试",
     "the TUN service did not answer within 18 s; reinstall the TUN service and try again"},
    {"TUN helper integrity check failed",
     "the service in the bundle is not the one the control tool was built to install"},
    {"Control signature missing", "the control tool's code signature cannot be opened"},
    {"Control signature invalid", "the control tool's signing information cannot be read"},
    {"管理员授权已取消或服务安装失败", "the administrator prompt was cancelled, or the privileged script failed"},
}};

// The text that `text` holds where `pattern` has its placeholder, if the
// rest of the two are the same; a CODE is a decimal number.
std::optional<std::string_view> filling(std::string_view pattern, std::string_view text) {
    // A pattern in the table holds at most one of the two placeholders, so the first one found
    // decides the result: a PATH pattern that does not fit returns at once without being tried for
    // CODE.
    for (const std::string_view placeholder : {std::string_view("PATH"), std::string_view("CODE")}) {
        const std::size_t at = pattern.find(placeholder);
        if (at == std::string_view::npos) continue;
        // Splits the pattern around its placeholder. The patterns with PATH end in it, which
        // leaves the second part empty, and an empty ending fits every text. The CODE pattern has
        // text on both sides, including the full-width parentheses, so a text with ASCII
        // parentheses does not fit.
        const std::string_view before = pattern.substr(0, at), after = pattern.substr(at + placeholder.size());
        // The extra 1 demands a value of at least one byte: a text that stops right after the
        // colon of a PATH pattern is refused. The length test also keeps the two fixed parts from
        // overlapping in a short text, and without it the subtraction below could wrap.
        if (text.size() < before.size() + after.size() + 1 || !text.starts_with(before) || !text.ends_with(after))
            return std::nullopt;
        // What remains between the fixed parts: a text with （-4099） in the CODE pattern gives
        // "-4099". Lengths are in bytes, which works for the Chinese texts because the cuts fall
        // at the edges of the fixed parts.
        const std::string_view value = text.substr(before.size(), text.size() - before.size() - after.size());
        // Takes off one minus sign at most. "-4099" leaves "4099", a lone "-" leaves nothing, and
        // "--1" leaves "-1"; the last two then fail the digit test, as does a leading plus.
        const std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
        // A CODE has to be digits throughout, with no limit on how many, since it is carried over
        // as text and not converted. A PATH may be any bytes that are not empty.
        if (placeholder == "CODE" &&
            (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos))
            return std::nullopt;
        // The whole value with its sign, as a view into the caller's text, so it must be used
        // while that text lives.
        return value;
    }
    // A pattern without a placeholder ends here; the caller has already compared it with the text
    // as a whole.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> errorMeaning(std::string_view text) {
    for (const auto& [pattern, meaning] : meanings) {
        // Settles the fixed texts. It comes before the placeholder search, so a text with a
        // literal PATH or CODE gets its meaning back unchanged.
        if (pattern == text) return std::string(meaning);
        if (const auto value = filling(pattern, text)) {
            // The table holds views of constant text, so the value has to go into a copy.
            std::string filled(meaning);
            for (const std::string_view placeholder : {std::string_view("PATH"), std::string_view("CODE")})
                if (const std::size_t at = filled.find(placeholder); at != std::string::npos)
                    filled.replace(at, placeholder.size(), *value);
            return filled;
        }
    }
    return std::nullopt;
}

}  // namespace velmorandi

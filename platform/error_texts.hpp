/*
 * Keeps the wording of failures in one place as compile-time constants. Fixed texts are plain
 * string views; texts that carry a value are TextPattern objects, whose filled() puts the value in
 * place of a placeholder. The array at the end pairs the constants with English meanings by
 * referring to them, so a changed wording reaches the array without a second edit. A pattern
 * enters the array unfilled, with its placeholder still in it.
 */
#pragma once

// Every text an Error of the daemon or the tool carries into a reply, named
// once, and what it means in English. The texts are the protocol's, byte for
// byte (the desktop application matches them; many are Chinese). From the
// list `errorTexts` below, errorMeaning() tells the record what a failure
// means, the program error_texts_table writes the table the desktop
// stand-in reads, and the test protocol.error_texts holds the schema's list
// of texts to it.

#include <array>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace velmorandi {

// What stands in a text built around a value: PATH for the dotted path of a
// key in the configuration, CODE for a number.
inline constexpr std::array<std::string_view, 2> textPlaceholders{"PATH", "CODE"};

// A text built around a value: the pattern, with a placeholder where the
// value goes.
struct TextPattern {
    // Meant to hold one placeholder, since filled() replaces just one. The search is for the
    // capital letters anywhere in the text, so PATH or CODE must not appear in the wording for
    // another reason.
    std::string_view text;

    // Tries PATH, then CODE, and returns after the first replacement, so a value that itself
    // contains CODE is not altered. communicationFailed.filled("5") finds no PATH, replaces CODE
    // and gives "TUN 服务通信失败（5），请重新安装 TUN 服务后重试".
    std::string filled(std::string_view value) const {
        std::string filled(text);
        for (const std::string_view placeholder : textPlaceholders)
            if (const std::size_t at = filled.find(placeholder); at != std::string::npos)
                return filled.replace(at, placeholder.size(), value);
        // Without a placeholder the text comes back unchanged and the value is dropped.
        return filled;
    }
};

// The request and the service (cocoaErrorDomain, the platform's, is in
// error.hpp).
inline constexpr std::string_view invalidRequest = "Invalid request";
inline constexpr std::string_view ownedByAnotherSession = "TUN is owned by another login session";
inline constexpr std::string_view unsupportedCommand = "Unsupported command";
// Also stands for a start request that names no engine, although the wording mentions only the
// configuration.
inline constexpr std::string_view missingConfiguration = "Missing configuration";
inline constexpr std::string_view unknownLoginSession = "Unknown login session";
// Concerns the proxy core that the service runs; helperIntegrityFailed below is the counterpart
// for the service that the tool installs.
inline constexpr std::string_view coreIntegrityFailed = "Core integrity validation failed";
inline constexpr std::string_view unsafeServiceDirectory = "Unsafe service directory";
inline constexpr std::string_view digestFailed = "SHA-256 digest failed";

// The configuration policy.
inline constexpr std::string_view invalidConfiguration = "Invalid configuration";
inline constexpr std::string_view unauthenticatedController = "Controller must use authenticated loopback";
// Covers a tun.enable that is present but not a boolean as well as an absent one.
inline constexpr std::string_view missingTunSwitch = "Missing TUN switch";
inline constexpr std::string_view noLoopbackMixedListener = "Service without TUN requires loopback mixed listener";
// The colon is the full-width one. As the texts are matched byte for byte, an ASCII colon in its
// place would make a different text.
inline constexpr TextPattern noFilesOrScripts{"TUN 服务不允许文件或脚本配置：PATH"};
inline constexpr TextPattern onlyInlineRules{"TUN 服务仅允许内联域名和 IP 规则：PATH"};
// A plain text, not a pattern: unlike its neighbours it does not say where in the configuration
// the rule set stands.
inline constexpr std::string_view onlyInlineRuleSets = "TUN 服务仅允许内联规则集";
inline constexpr TextPattern invalidRequestPath{"TUN 网络请求路径无效：PATH"};
inline constexpr std::string_view invalidDeviceStateDirectory = "Invalid TideWalk device state directory";
// Differs from the text above in its cause: there the path is not the expected one, here the
// directory or one above it is a symbolic link.
inline constexpr std::string_view linkedDeviceStateDirectory = "Linked device state directory";

// Switch protection and the takeover.
inline constexpr std::string_view protectionOccupied = "TUN 切换保护路由已被占用，未停止原连接";
// This text, the one before and the one after share the ending 未停止原连接: the user is told that the
// existing connection was not stopped. They differ in whether the routes are taken, incomplete or
// impossible to verify.
inline constexpr std::string_view protectionIncomplete = "TUN 切换保护路由不完整，未停止原连接";
inline constexpr std::string_view protectionUnconfirmed = "无法核实 TUN 切换保护路由，未停止原连接";
// Two failures in a row: the preparation failed and then its cleanup did not finish, hence the
// advice to repair the service.
inline constexpr std::string_view protectionCleanupFailed = "TUN 切换保护准备失败，清理未完成，请修复服务";
inline constexpr std::string_view protectionCommandFailed = "TUN 切换保护路由操作失败，已保留当前网络保护";
inline constexpr std::string_view protectionJournalInvalid = "TUN 切换保护恢复记录无效，请修复服务";
// This and the next three texts end in 已保留切换保护, which tells the user that switch protection is
// still in place. A new text for this stage should promise that only if it holds.
inline constexpr std::string_view takeoverIncomplete = "TUN 接管路由尚未完整建立，已保留切换保护";
inline constexpr std::string_view takeoverInconsistent = "TUN 接管接口不一致，已保留切换保护";
inline constexpr std::string_view takeoverInvalidInterface = "TUN 接管接口无效，已保留切换保护";
inline constexpr std::string_view takeoverUnverifiable = "无法验证 TUN 接管路由，已保留切换保护";
// Reports only a core that is not running; noCoreOrInvalidSwitch below also covers an "enabled"
// value that is not a boolean.
inline constexpr std::string_view coreNotRunning = "TUN 内核未运行";
inline constexpr std::string_view newCoreNotReady = "新内核尚未就绪，已保留 TUN 切换保护";
inline constexpr std::string_view coreStillRunning = "服务内核仍在运行，未解除切换保护";
inline constexpr std::string_view protectionNotLifted = "TUN 切换保护尚未解除，请重试停止连接";
inline constexpr std::string_view noCoreOrInvalidSwitch = "TUN core is not running or switch is invalid";

// The system DNS.
inline constexpr std::string_view noPrimaryService = "无法确定当前网络的 DNS 服务";
// Setting the DNS failed outright; the next text is for a setting that was made but did not take
// effect.
inline constexpr std::string_view dnsConfigurationFailed = "系统 DNS 配置失败";
inline constexpr std::string_view dnsConfigurationIneffective = "系统 DNS 配置未生效";

// The tool.
inline constexpr TextPattern communicationFailed{"TUN 服务通信失败（CODE），请重新安装 TUN 服务后重试"};
// The meaning in the list gives the wait as 18 s in plain words, so it has to be edited by hand if
// the wait changes.
inline constexpr std::string_view replyTimedOut = "TUN 服务响应超时，请重新安装 TUN 服务后重试";
inline constexpr std::string_view helperIntegrityFailed = "TUN helper integrity check failed";
// Used when the signature cannot be opened at all; controlSignatureInvalid is for one whose
// signing information cannot be read.
inline constexpr std::string_view controlSignatureMissing = "Control signature missing";
inline constexpr std::string_view controlSignatureInvalid = "Control signature invalid";
// One text for two causes, a cancelled administrator prompt and a failed privileged script, so the
// reply alone does not tell which occurred.
inline constexpr std::string_view elevationFailed = "管理员授权已取消或服务安装失败";

// A text, or a pattern, and its meaning, where a placeholder stands for the
// same value as in the pattern.
struct ErrorText {
    // For a pattern this is the raw text with its placeholder, so a filled text does not equal it
    // and has to be compared around the placeholder.
    std::string_view text;
    // Use a placeholder at most once here: the table program turns only the first occurrence into
    // a *. It also stops with an error if a text or meaning contains a *, a tab or a line end.
    std::string_view meaning;
};

// A constant declared above does not enter this list by itself; it needs its own row, and a
// pattern is entered through its .text member. The table program prints the rows in this order, so
// noFilesOrScripts appears there as "TUN 服务不允许文件或脚本配置：*", with a * in its meaning too.
inline constexpr ErrorText errorTexts[] = {
    {invalidRequest, "the request is not a JSON object with a text \"action\", or it is too long"},
    {cocoaErrorDomain, "the request is not JSON, or the system could not read a file or start a program"},
    {ownedByAnotherSession,
     "another user's connection holds the service; only they can control it until they disconnect"},
    {unsupportedCommand, "the service does not know this action"},
    {missingConfiguration, "the start request names no engine or carries no configuration text"},
    {unknownLoginSession, "the service finds no account for the calling user"},
    {coreIntegrityFailed, "the proxy core in the bundle is not the one the service was built to run"},
    {unsafeServiceDirectory, "the service's state directory is a symbolic link"},
    {digestFailed, "the service could not compute the proxy core's SHA-256 digest"},
    {invalidConfiguration, "the configuration is too large, names an unknown engine, or is not a JSON object"},
    {unauthenticatedController,
     "the external controller must listen on 127.0.0.1 and carry a 64-digit hexadecimal secret"},
    {missingTunSwitch, "the configuration has no boolean tun.enable"},
    {noLoopbackMixedListener,
     "without TUN the configuration needs a mixed port bound to 127.0.0.1 with LAN access off"},
    {noFilesOrScripts.text, "the TUN service allows no file or script settings: PATH"},
    {onlyInlineRules.text, "the TUN service allows only inline domain and IP rules: PATH"},
    {onlyInlineRuleSets, "the TUN service allows only inline rule sets"},
    {invalidRequestPath.text, "invalid network request path for the TUN service: PATH"},
    {invalidDeviceStateDirectory,
     "a tidewalk proxy's state_dir is not the directory the service expects for this user"},
    {linkedDeviceStateDirectory, "a tidewalk proxy's state directory, or a directory above it, is a symbolic link"},
    {protectionOccupied,
     "the TUN switch protection routes are taken by someone else; the current connection was not stopped"},
    {protectionIncomplete, "the TUN switch protection routes are incomplete; the current connection was not stopped"},
    {protectionUnconfirmed,
     "the TUN switch protection routes cannot be verified; the current connection was not stopped"},
    {protectionCleanupFailed,
     "TUN switch protection could not be set up and its cleanup did not finish; repair the service"},
    {protectionCommandFailed, "a TUN switch protection route change failed; the current network protection is kept"},
    {protectionJournalInvalid, "the TUN switch protection recovery record is invalid; repair the service"},
    {takeoverIncomplete, "the TUN takeover routes are not all in place yet; switch protection is kept"},
    {takeoverInconsistent, "the TUN takeover routes lie on different interfaces; switch protection is kept"},
    {takeoverInvalidInterface, "the TUN takeover interface is not a valid utun device; switch protection is kept"},
    {takeoverUnverifiable, "the TUN takeover routes cannot be verified; switch protection is kept"},
    {coreNotRunning, "the TUN core is not running"},
    {newCoreNotReady, "the new core is not ready yet; TUN switch protection is kept"},
    {coreStillRunning, "the service's core is still running; switch protection was not lifted"},
    {protectionNotLifted, "TUN switch protection is not lifted yet; try stopping the connection again"},
    {noCoreOrInvalidSwitch, "no core is running, or \"enabled\" is not a boolean"},
    {noPrimaryService, "the DNS service of the current network cannot be determined"},
    {dnsConfigurationFailed, "setting the system DNS failed"},
    {dnsConfigurationIneffective, "the system DNS setting did not take effect"},
    {communicationFailed.text,
     "communication with the TUN service failed (CODE); reinstall the TUN service and try again"},
    {replyTimedOut, "the TUN service did not answer within 18 s; reinstall the TUN service and try again"},
    {helperIntegrityFailed, "the service in the bundle is not the one the control tool was built to install"},
    {controlSignatureMissing, "the control tool's code signature cannot be opened"},
    {controlSignatureInvalid, "the control tool's signing information cannot be read"},
    {elevationFailed, "the administrator prompt was cancelled, or the privileged script failed"},
};

}  // namespace velmorandi

#include "tunctl/elevated.hpp"

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/process/process.hpp"
#include "tunctl/packaged_info.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view scriptHead = "do shell script ";
constexpr std::string_view scriptMiddle = " with administrator privileges with prompt ";
constexpr std::string_view promptHead = "安装 ";
constexpr std::string_view promptTail = " TUN 网络服务";
constexpr std::string_view fallbackName = "客户端";

static_assert(scriptHead.size() == 16 && scriptMiddle.size() == 43);

// A member that is missing or not text is passed over, but an empty string counts as a name.
std::string displayNameIn(const Json& info) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        const auto member = info.find(key);
        if (member != info.end() && member->is_string()) return member->get<std::string>();
    }
    return std::string(fallbackName);
}

}  // namespace

std::string appleScriptLiteral(std::string_view text) {
    // The text is written as the one element of an array and the brackets are cut off: `["x"]` of
    // 5 bytes leaves the 3 bytes `"x"`.
    const auto json = writeJSON(Json::array({std::string(text)}), SlashEscaping::plain);
    if (!json) throw Error(std::string(cocoaErrorDomain), 256);
    return json->substr(1, json->size() - 2);  // the brackets around the one element
}

std::string elevationAppleScript(std::string_view script, const Json& info) {
    const std::string prompt = std::string(promptHead) + displayNameIn(info) + std::string(promptTail);
    const std::string promptLiteral = appleScriptLiteral(prompt);
    return std::string(scriptHead) + appleScriptLiteral(script) + std::string(scriptMiddle) + promptLiteral;
}

void elevated(std::string_view script, const std::filesystem::path& toolPath, const std::filesystem::path& osascript) {
    const std::string text = elevationAppleScript(script, packagedInfo(toolPath));
    const ChildResult result =
        runChild(osascript, {"-e", text}, {.input = ChildInput::nullDevice, .output = ChildOutput::inherited});
    if (result.status != 0) throw Error(elevationFailed, 1);
}

}  // namespace velmorandi

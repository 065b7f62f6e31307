/*
 * Turns request bytes into a JSON object plus its action name, and errors into JSON replies.
 * Parsing raises on bad input; the refusal variant catches that and returns the reply text
 * instead.
 */
#include "common/envelope.hpp"

#include "platform/error_texts.hpp"

namespace velmorandi {
Request readRequest(std::string_view bytes, const std::function<bool()>& abandoned) {
    // Checked before parsing, so an oversized request costs no parsing work.
    if (bytes.size() > maxRequestBytes) throw Error(invalidRequest, 1);
    Json object = readJSON(bytes, abandoned);
    if (!object.is_object() || object.empty()) throw Error(invalidRequest, 1);
    const auto action = object.find("action");
    if (action == object.end() || !action->is_string()) throw Error(invalidRequest, 1);
    // Copied out first, because `action` points into `object`, which is moved from next.
    std::string name = action->get<std::string>();
    return {std::move(object), std::move(name)};
}

std::variant<Request, std::string> readRequestOrRefusal(std::string_view bytes,
                                                        const std::function<bool()>& abandoned) {
    try {
        return readRequest(bytes, abandoned);
    } catch (const Error& error) {
        return failureReply(error);
    } catch (const std::exception&) {
        return failureReply(Error(std::string(cocoaErrorDomain), 256));
    }
}

std::string encode(const Json& object) {
    // An object that can't be written gives an empty string, not an exception.
    return writeJSON(object, SlashEscaping::escaped).value_or(std::string());
}

std::string failureReply(const Error& error) {
    return encode(Json{{"ok", false}, {"error", error.text}});
}

}  // namespace velmorandi

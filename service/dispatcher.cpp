#include "common/envelope.hpp"
#include "platform/error_texts.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

// The whole request surface of the daemon, in the order names are matched.
const Runtime::Action Runtime::actions[] = {
    {"ping", &Runtime::ping},
    {"logs", &Runtime::logs},
    {"startup-error", &Runtime::startupError},
    {"heartbeat", &Runtime::heartbeatAction},
    {"stop", &Runtime::stopAction},
    {"stop-for-switch", &Runtime::stopForSwitch},
    {"abort-start", &Runtime::abortStart},
    {"finish-switch", &Runtime::finishSwitch},
    {"finish-switch-local", &Runtime::finishSwitchLocal},
    {"tun-device", &Runtime::tunDevice},
    {"set-tun-dns", &Runtime::setTunDNS},
    {"start", &Runtime::start},
};

std::string Runtime::handle(std::string_view bytes, uid_t uid) {
    auto read = readRequestOrRefusal(bytes);
    if (auto* refusal = std::get_if<std::string>(&read)) return std::move(*refusal);
    return handle(std::get<Request>(read), uid);
}

std::string Runtime::handle(const Request& request, uid_t uid) {
    const TimePoint started = seams.now();
    requestUser = uid;
    std::string reply;
    std::optional<Error> failure;
    try {
        // Before the name is looked at: another session learns nothing.
        if (owner && *owner != uid) throw Error(ownedByAnotherSession, 2);
        const Action* action = nullptr;
        for (const Action& candidate : actions)
            if (candidate.name == request.action) action = &candidate;
        if (!action) throw Error(unsupportedCommand, 6);
        reply = encode((this->*action->run)(request.object, uid));
    } catch (const Error& error) {
        failure = error;
    } catch (const std::exception&) {
        // Out of memory or threads: still one failure reply, never a dropped request.
        failure = Error(std::string(cocoaErrorDomain), 256);
    }
    if (failure) reply = failureReply(*failure);
    try {
        noteRequest(request.action, uid, failure, seams.now() - started);
    } catch (const std::exception&) {
        // The record never costs a reply.
    }
    requestUser.reset();
    return reply;
}

Json Runtime::ping(const Json&, uid_t) {
    // What the kernel holds, not what the journal promises.
    const bool whole = lifecycle.whole();
    const bool running = coreRunning();
    Json reply = {{"ok", true},         {"running", running},       {"diagnostics", true},
                  {"configVersion", 8}, {"logLifecycleVersion", 2}, {"switchProtection", lifecycle.holding() && whole}};
    // Only for a client that asked for a fail-closed core.
    if (const auto held = lifecycle.heldFor(); held && whole) {
        reply["failClosed"] = true;
        reply["heldSeconds"] = held->count();
    } else if (lifecycle.failClosedCore() && running && whole) {
        reply["failClosed"] = true;
    }
    return reply;
}

Json Runtime::logs(const Json&, uid_t) {
    return {{"ok", true}, {"logs", log->recentText(logsReplyCharacters, maxLogsReplyBytes)}};
}

Json Runtime::startupError(const Json&, uid_t) {
    return {{"ok", true}, {"running", coreRunning()}, {"error", log->lastErrors(startupErrorLines)}};
}

Json Runtime::heartbeatAction(const Json&, uid_t) {
    // A core that died is cleaned up, or held when it was fail-closed; its
    // protection, if any, stays.
    holdIfCoreEnded();
    if (!coreRunning()) stop(!lifecycle.holding());
    heartbeat = seams.now();
    return {{"ok", true}, {"running", coreRunning()}};
}

}  // namespace velmorandi

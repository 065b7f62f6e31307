#include <algorithm>

#include "common/envelope.hpp"
#include "platform/error_texts.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

// The whole request surface of the daemon.
const Runtime::Action Runtime::actions[] = {
    {"ping", &Runtime::handlePing, Effect::readsState},
    {"logs", &Runtime::handleLogs, Effect::readsState},
    {"startup-error", &Runtime::handleStartupError, Effect::readsState},
    {"heartbeat", &Runtime::handleHeartbeat, Effect::readsState},
    {"stop", &Runtime::handleStop, Effect::changesState},
    {"stop-for-switch", &Runtime::handleStopForSwitch, Effect::changesState},
    {"abort-start", &Runtime::handleAbortStart, Effect::changesState},
    {"finish-switch", &Runtime::handleFinishSwitch, Effect::changesState},
    {"finish-switch-local", &Runtime::handleFinishSwitchLocal, Effect::changesState},
    {"tun-device", &Runtime::handleTunDevice, Effect::readsState},
    {"set-tun-dns", &Runtime::handleSetTunDNS, Effect::changesState},
    {"start", &Runtime::handleStart, Effect::changesState},
};

std::string Runtime::handle(std::string_view bytes, uid_t uid) {
    auto read = readRequestOrRefusal(bytes);
    if (auto* refusal = std::get_if<std::string>(&read)) return std::move(*refusal);
    return handle(std::get<Request>(read), uid);
}

std::string Runtime::handle(const Request& request, uid_t uid) {
    const TimePoint started = seams.now();
    requestUser = uid;
    requestDecided = false;
    const auto row = std::find_if(std::begin(actions), std::end(actions),
                                  [&](const Action& action) { return action.name == request.action; });
    const Action* action = row == std::end(actions) ? nullptr : row;
    std::string reply;
    std::optional<Error> failure;
    try {
        // Before an unknown name is refused: another session learns nothing.
        if (owner && *owner != uid) throw Error(ownedByAnotherSession, 2);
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
        noteRequest(action, uid, failure, seams.now() - started);
    } catch (const std::exception&) {
        // The record never costs a reply.
    }
    requestUser.reset();
    return reply;
}

Json Runtime::handlePing(const Json&, uid_t) {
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

Json Runtime::handleLogs(const Json&, uid_t) {
    return {{"ok", true}, {"logs", log->recentText(logsReplyCharacters, maxLogsReplyBytes)}};
}

Json Runtime::handleStartupError(const Json&, uid_t) {
    return {{"ok", true}, {"running", coreRunning()}, {"error", log->lastErrors(startupErrorLines)}};
}

Json Runtime::handleHeartbeat(const Json&, uid_t) {
    // A core that died is cleaned up, or held when it was fail-closed; its
    // protection, if any, stays.
    holdIfCoreEnded();
    if (!coreRunning()) stop(!lifecycle.holding());
    heartbeat = seams.now();
    return {{"ok", true}, {"running", coreRunning()}};
}

}  // namespace velmorandi

#include "service/helper_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "common/identities.hpp"
#include "common/requirement.hpp"
#include "platform/error.hpp"
#include "platform/process/allocator.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/process/thread_stacks.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "service/delegate.hpp"

namespace velmorandi {
namespace {

// Passes each exit of a child on to the runtime while one listens. The
// thread that waits for exits starts before the runtime exists and outlives
// it, so a listener comes and goes under a lock.
class ChildExitRelay {
public:
    class Listening {
    public:
        explicit Listening(ChildExitRelay& relay) : relay_(relay) {}
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;
        ~Listening() { relay_.set({}); }

    private:
        ChildExitRelay& relay_;
    };

    [[nodiscard]] Listening listen(std::function<void()> listener) {
        set(std::move(listener));
        return Listening(*this);
    }

    void tell() {
        const std::lock_guard lock(mutex_);
        if (listener_) listener_();
    }

private:
    void set(std::function<void()> listener) {
        const std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

    std::mutex mutex_;
    std::function<void()> listener_;
};

ChildExitRelay childExits;

}  // namespace

int HelperMain::main(int argc, char** argv) {
    useMacThreadStacks();
    if (::getuid() != 0) return notRootStatus;
    // A client or a core that goes away must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    returnLargeBlocksOnFree();
    // Whatever the core starts stays within the daemon's reach, even once
    // its parent has gone.
    becomeChildSubreaper();
    // Before any thread starts, so that every one of them leaves SIGTERM to
    // the handler below.
    holdTerminationSignal();
    // The zombies of orphans that came from the core go as soon as they end,
    // and the runtime hears of every exit: a fail-closed core's end is held
    // at once.
    onChildExit([] {
        ChildProcess::collectOrphans();
        childExits.tell();
    });
    try {
        // A request longer than the envelope allows is refused whatever
        // follows its first byte too many; the daemon never holds more.
        XPCListener listener{std::string(serviceLabel), defaultXPCSocketDirectory,
                             XPCListenerLimits{.requestBytesKept = keptRequestBytes}};
        // The cores lie two levels above the executable launchd started.
        Delegate delegate(Runtime::Seams::system(argc > 0 ? argv[0] : ""));
        const auto listening = childExits.listen([&runtime = delegate.runtime] { runtime.coreMayHaveEnded(); });
        // Launchd stopping the daemon: "unregister", an upgrade, the Mac
        // shutting down. Nobody would be left to lift switch protection or to
        // give the user their DNS servers back, and the core, in a group of
        // its own, would outlive the daemon: the runtime's service stop comes
        // first, ahead of every request waiting (they are dropped, their
        // connections closed), and nothing runs on the queue after it, so no
        // "start" can follow it before the exit.
        onTerminationSignal([&runtime = delegate.runtime] { runtime.stopService(); });
        listener.setDelegate([&delegate](const IncomingConnection& connection) {
            return delegate.shouldAcceptNewConnection(connection);
        });
        listener.setConnectionCodeSigningRequirement(requirement(serviceControlID));
        listener.setPreferredUser([&owner = delegate.runtime.owner](uid_t uid) { return owner.is(uid); });
        listener.setRefusalObserver([&delegate](const RefusedConnection& refused) {
            delegate.recordRefusal(refused.uid, refused.pid, refused.reason);
        });
        listener.resume();
        listener.run();
    } catch (const Error&) {
        // No listener: launchd starts the daemon again.
        return 1;
    }
    return 0;
}

}  // namespace velmorandi

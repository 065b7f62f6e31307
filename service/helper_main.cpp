#include "service/helper_main.hpp"

#include <signal.h>
#include <unistd.h>

#include "common/identities.hpp"
#include "common/requirement.hpp"
#include "platform/allocator.hpp"
#include "platform/child_process.hpp"
#include "platform/error.hpp"
#include "platform/process_tree.hpp"
#include "platform/thread_stacks.hpp"
#include "platform/xpc_listener.hpp"
#include "service/delegate.hpp"

namespace velmorandi {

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
    // The zombies of orphans that came from the core go as soon as they end.
    onChildExit(ChildProcess::collectOrphans);
    try {
        // A request longer than the envelope allows is refused whatever
        // follows its first byte too many; the daemon never holds more.
        XPCListener listener{std::string(serviceLabel), defaultXPCSocketDirectory,
                             XPCListenerLimits{.requestBytesKept = keptRequestBytes}};
        // The cores lie two levels above the executable launchd started.
        Delegate delegate(Runtime::Seams::system(argc > 0 ? argv[0] : ""));
        // Launchd stopping the daemon: "unregister", an upgrade, the Mac
        // shutting down. Nobody would be left to lift switch protection or to
        // give the user their DNS servers back, and the core, in a group of
        // its own, would outlive the daemon: what "stop" does comes first,
        // ahead of every request waiting (they are dropped, their connections
        // closed), and nothing runs on the queue after it, so no "start" can
        // follow it before the exit.
        onTerminationSignal([&runtime = delegate.runtime] { runtime.queue.finish([&runtime] { runtime.stop(); }); });
        listener.setDelegate([&delegate](const IncomingConnection& connection) {
            return delegate.shouldAcceptNewConnection(connection);
        });
        listener.setConnectionCodeSigningRequirement(requirement(serviceControlID));
        listener.setPreferredUser([&owner = delegate.runtime.owner](uid_t uid) { return owner.is(uid); });
        listener.resume();
        listener.run();
    } catch (const Error&) {
        // No listener: launchd starts the daemon again.
        return 1;
    }
    return 0;
}

}  // namespace velmorandi

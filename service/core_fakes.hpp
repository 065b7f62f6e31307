#pragma once

// The proxy core behind Runtime::Seams::launchCore, for unit tests only.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/routes/route_fakes.hpp"
#include "common/routes/transition_routes.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/formats/json.hpp"
#include "service/core_process.hpp"

namespace velmorandi::testing {

// One launch of the fake core. It takes its orders from the configuration it
// is fed, as the stand-in core does, and acts at once where that one takes
// its time:
//   "tun"."enable" true   lays the takeover routes on `device` in the route
//                         table, IPv6 too unless "ipv6" is false; they go
//                         when the core itself ends
//   "ruvo-test" members   "stdout" lines to print; "exit" a status to exit
//                         with "exit-after-ms" after the launch, on the
//                         test's clock; "ignore-sigterm"; "stubborn-children"
//                         N children that ignore SIGTERM; "omit-routes"
//                         takeover prefixes it does not lay
// It prints "ruvo: started", "ruvo: child PID" and "ruvo: exiting with
// status N" as the stand-in does, into the output pipe it was given, which
// it closes once it and its children have all ended.
//
// Its process ids lie above any the kernel gives (at most 2^22), so that a
// kill(2) of one that strays hits nothing.
class FakeCore {
public:
    using Clock = std::chrono::steady_clock;

    FakeCore(const ChildLaunch& launch, pid_t pid, FakeRoute& routes, std::string device,
             std::function<Clock::time_point()> now)
        : pid(pid), device(std::move(device)), routes_(routes), now_(std::move(now)) {
        if (launch.standardOutput >= 0) output_ = FileDescriptor(::dup(launch.standardOutput));
        configuration = Json::parse(launch.input.value_or("{}"));
        const Json test = configuration.value("ruvo-test", Json::object());
        ignoresTermination_ = test.value("ignore-sigterm", false);
        if (test.contains("exit")) {
            exitStatus_ = test["exit"].get<int>();
            endsAt = now_() + std::chrono::milliseconds(test.value("exit-after-ms", 0));
        }
        print("ruvo: started");
        for (const auto& line : test.value("stdout", std::vector<std::string>{})) print(line);
        if (tun()) layTakeover(test.value("omit-routes", std::set<std::string>{}));
        for (int i = 0; i < test.value("stubborn-children", 0); ++i) {
            children_.insert(pid + 1 + i);
            print("ruvo: child " + std::to_string(pid + 1 + i));
        }
        settle();
    }

    // A signal from outside to one of the core's processes, as kill(2)
    // sends it.
    void receive(pid_t target, int number) {
        settle();
        if (target != pid) {
            if (number != SIGTERM) children_.erase(target);
        } else if (alive_ && !(number == SIGTERM && ignoresTermination_)) {
            end(number, true);
        }
        closeOutputOnceAllEnded();
    }

    // The core exits with `status` of its own accord.
    void exit(int status) {
        settle();
        if (alive_) exitNow(status);
    }

    bool owns(pid_t process) const { return process == pid || children_.contains(process); }
    bool ended(pid_t process) {
        settle();
        return process == pid ? !alive_ : !children_.contains(process);
    }

    // What CoreProcess asks.
    bool running() {
        settle();
        return alive_ || !children_.empty();
    }
    void signal(int number) {
        for (const pid_t child : std::set<pid_t>(children_)) receive(child, number);
        receive(pid, number);
    }
    bool waitForExit(std::chrono::milliseconds timeout, const std::function<void(std::chrono::milliseconds)>& pass) {
        if (!running()) return true;
        // Only an exit of its own is still to come; the wait passes on the
        // test's clock, up to that exit.
        auto wait = timeout;
        if (endsAt && children_.empty())
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                      std::max(*endsAt - now_(), Clock::duration::zero())));
        pass(wait);
        return !running();
    }
    std::optional<int> terminationStatus() { return running() ? std::nullopt : status_; }
    bool endedBySignal() { return !running() && signalled_; }

    const pid_t pid;
    const std::string device;
    Json configuration;
    // When the core exits of its own accord ("exit").
    std::optional<Clock::time_point> endsAt;
    // Everything it printed.
    std::string printed;
    std::vector<std::string> takeover;

private:
    bool tun() const {
        const auto tun = configuration.find("tun");
        return tun != configuration.end() && tun->is_object() && tun->value("enable", false);
    }

    void layTakeover(const std::set<std::string>& omitted) {
        std::vector<std::string_view> prefixes(TransitionRoutes::tunV4.begin(), TransitionRoutes::tunV4.end());
        if (configuration.value("ipv6", true))
            prefixes.insert(prefixes.end(), TransitionRoutes::tunV6.begin(), TransitionRoutes::tunV6.end());
        for (const auto prefix : prefixes) {
            if (omitted.contains(std::string(prefix))) continue;
            routes_.routes[std::string(prefix)] = takeoverReport(prefix, device);
            takeover.emplace_back(prefix);
        }
    }

    // An exit that was due has come.
    void settle() {
        if (alive_ && endsAt && now_() >= *endsAt) exitNow(*exitStatus_);
    }

    void exitNow(int status) {
        print("ruvo: exiting with status " + std::to_string(status));
        end(status, false);
        closeOutputOnceAllEnded();
    }

    // The core itself ends; its device, and the routes on it, go with it.
    void end(int status, bool bySignal) {
        alive_ = false;
        status_ = status;
        signalled_ = bySignal;
        for (const auto& prefix : takeover)
            if (const auto route = routes_.routes.find(prefix);
                route != routes_.routes.end() && route->second == takeoverReport(prefix, device))
                routes_.routes.erase(route);
    }

    void print(const std::string& line) {
        printed += line + "\n";
        if (output_) (void)!::write(output_.get(), (line + "\n").data(), line.size() + 1);
    }

    void closeOutputOnceAllEnded() {
        if (!alive_ && children_.empty()) output_.reset();
    }

    FakeRoute& routes_;
    std::function<Clock::time_point()> now_;
    FileDescriptor output_;
    bool alive_ = true;
    bool ignoresTermination_ = false;
    std::optional<int> exitStatus_;
    std::set<pid_t> children_;
    std::optional<int> status_;
    bool signalled_ = false;
};

// The launcher: each launch a FakeCore, kept here after the runtime has let
// go of it, so that a test can still look at it or command it.
class FakeCores {
public:
    FakeCores(FakeRoute& routes, std::function<FakeCore::Clock::time_point()> now,
              std::function<void(std::chrono::milliseconds)> pass)
        : routes_(routes), now_(std::move(now)), pass_(std::move(pass)) {}

    std::unique_ptr<CoreProcess> operator()(const ChildLaunch& launch) {
        launches.push_back(launch);
        const pid_t pid = nextPid_;
        nextPid_ += 100;
        auto core = std::make_shared<FakeCore>(launch, pid, routes_, device, now_);
        launched.push_back(core);
        return std::make_unique<Launched>(std::move(core), pass_);
    }

    FakeCore& last() { return *launched.back(); }

    // The core that `process` is, or is a child of.
    FakeCore* find(pid_t process) {
        for (const auto& core : launched)
            if (core->owns(process)) return core.get();
        return nullptr;
    }

    // The device each core takes over.
    std::string device = "utun3";
    std::vector<ChildLaunch> launches;
    std::vector<std::shared_ptr<FakeCore>> launched;

private:
    // What the runtime holds; going, it kills a core that still runs, as a
    // ChildProcess does.
    class Launched final : public CoreProcess {
    public:
        Launched(std::shared_ptr<FakeCore> core, std::function<void(std::chrono::milliseconds)> pass)
            : core_(std::move(core)), pass_(std::move(pass)) {}
        ~Launched() override { core_->signal(SIGKILL); }

        pid_t processIdentifier() const override { return core_->pid; }
        bool running() override { return core_->running(); }
        void signal(int number) override { core_->signal(number); }
        bool waitForExit(std::chrono::milliseconds timeout) override { return core_->waitForExit(timeout, pass_); }
        void kill() override { core_->signal(SIGKILL); }
        std::optional<int> terminationStatus() const override { return core_->terminationStatus(); }
        bool endedBySignal() const override { return core_->endedBySignal(); }

    private:
        std::shared_ptr<FakeCore> core_;
        std::function<void(std::chrono::milliseconds)> pass_;
    };

    FakeRoute& routes_;
    std::function<FakeCore::Clock::time_point()> now_;
    std::function<void(std::chrono::milliseconds)> pass_;
    pid_t nextPid_ = 5'000'000;
};

}  // namespace velmorandi::testing

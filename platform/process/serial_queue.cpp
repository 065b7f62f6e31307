#include "platform/process/serial_queue.hpp"

#include <pthread.h>

#include <future>
#include <memory>
#include <utility>

namespace velmorandi {

SerialQueue::SerialQueue(std::string label) : label(std::move(label)) {
    thread_ = std::thread([this] {
        // Thread names are limited to 15 bytes.
        pthread_setname_np(pthread_self(), this->label.substr(0, 15).c_str());
        serve();
    });
}

SerialQueue::~SerialQueue() {
    std::map<Lane, std::deque<Work>> dropped;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(lanes_);
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(Lane lane, Work work) {
    {
        const std::lock_guard lock(mutex_);
        if (finished_) return;  // dropped, outside the lock
        auto& items = lanes_[lane];
        if (items.empty()) turns_.push_back(lane);
        items.push_back(std::move(work));
    }
    wake_.notify_all();
}

void SerialQueue::sync(Work work) {
    // The promise lives in the item: an item dropped unrun breaks it, which
    // ends the wait as well.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    async([work = std::move(work), done = std::move(done)] {
        work();
        done->set_value();
    });
    ran.wait();
}

void SerialQueue::scheduleRepeating(Clock::duration first, Clock::duration period, Work tick) {
    {
        const std::lock_guard lock(mutex_);
        if (finished_) return;
        nextTick_ = Clock::now() + first;
        period_ = period;
        tick_ = std::move(tick);
    }
    wake_.notify_all();
}

void SerialQueue::finish(Work last) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    std::map<Lane, std::deque<Work>> dropped;
    {
        const std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        dropped.swap(lanes_);
        turns_.clear();
        nextTick_.reset();
        last_ = [last = std::move(last), done = std::move(done)] {
            last();
            done->set_value();
        };
    }
    wake_.notify_all();
    // The dropped items go here, off the queue, before the wait: each may be
    // what another thread waits for.
    dropped.clear();
    ran.wait();
}

std::optional<SerialQueue::Work> SerialQueue::next() {
    if (last_) return std::exchange(last_, std::nullopt);
    if (finished_ || turns_.empty()) return std::nullopt;
    const Lane lane = turns_.front();
    turns_.pop_front();
    auto& items = lanes_[lane];
    Work work = std::move(items.front());
    items.pop_front();
    // A lane with more waiting takes its next turn after every other lane's.
    if (items.empty())
        lanes_.erase(lane);
    else
        turns_.push_back(lane);
    return work;
}

void SerialQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (nextTick_ && Clock::now() >= *nextTick_) {
            // A tick that comes due joins the line behind what is waiting in
            // the queue's own lane.
            *nextTick_ += period_;
            if (*nextTick_ < Clock::now()) *nextTick_ = Clock::now() + period_;
            auto& own = lanes_[ownLane];
            if (own.empty()) turns_.push_back(ownLane);
            own.push_back(tick_);
        }
        if (auto work = next()) {
            lock.unlock();
            (*work)();
            work.reset();  // what the item holds goes before the next one runs
            lock.lock();
            continue;
        }
        if (nextTick_)
            wake_.wait_until(lock, *nextTick_);
        else
            wake_.wait(lock);
    }
}

}  // namespace velmorandi

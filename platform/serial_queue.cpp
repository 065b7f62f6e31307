/*
 * Callers on other threads put work into a deque under the mutex, and the one thread started by
 * the constructor takes it from the front and runs it in serve. Timer ticks enter the same deque,
 * so they never overlap other work. Destruction raises a flag that serve checks between items,
 * then joins the thread.
 */
#include "platform/serial_queue.hpp"

#include <pthread.h>

#include <future>

namespace velmorandi {

SerialQueue::SerialQueue(std::string label) : label(std::move(label)) {
    thread_ = std::thread([this] {
        // Thread names are limited to 15 bytes.
        pthread_setname_np(pthread_self(), this->label.substr(0, 15).c_str());
        serve();
    });
}

SerialQueue::~SerialQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(Work work) {
    {
        const std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake_.notify_all();
}

// Must not be called from the queue's own thread, which would then wait for an item that only it
// can run.
void SerialQueue::sync(const Work& work) {
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::scheduleRepeating(Clock::duration first, Clock::duration period, Work tick) {
    {
        const std::lock_guard lock(mutex_);
        nextTick_ = Clock::now() + first;
        period_ = period;
        tick_ = std::move(tick);
    }
    wake_.notify_all();
}

void SerialQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (nextTick_ && Clock::now() >= *nextTick_) {
            // A tick that comes due joins the line behind what is waiting.
            *nextTick_ += period_;
            // After a long item the missed ticks are skipped, not made up: with a period of 10 ms,
            // a tick due at 100 and seen at 135 leaves 110, already past, so the next is set to
            // 145.
            if (*nextTick_ < Clock::now()) *nextTick_ = Clock::now() + period_;
            items_.push_back(tick_);
        }
        if (!items_.empty()) {
            Work work = std::move(items_.front());
            items_.pop_front();
            // Work runs without the mutex, so it can itself call async or scheduleRepeating.
            lock.unlock();
            work();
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

#pragma once

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The framework's message-manager lock, taken from a thread other than the message thread, with
// a bound on the wait. A host that builds or deletes an instance on a worker thread while its
// message thread waits for that worker would never hand the lock over; a message thread that is
// blocked runs no timers either, so going on without the lock is safe there, and waiting for it
// would hang the host. The bound is long enough for a message thread busy with an editor (slow
// under the sanitizers); once a thread has given up, its holds in the next seconds (the engines
// built or deleted inside a product) do not wait again.
class MessageThreadHold
{
public:
    MessageThreadHold() = default;
    MessageThreadHold(const MessageThreadHold&) = delete;
    MessageThreadHold& operator=(const MessageThreadHold&) = delete;
    ~MessageThreadHold() { release(); }

    void acquire(int boundMs = 5000)
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (held || mm == nullptr || mm->currentThreadHasLockedMessageManager()) return;
        const auto now = std::chrono::steady_clock::now();
        if (gaveUpAt() != std::chrono::steady_clock::time_point{} &&
            now - gaveUpAt() < std::chrono::seconds(10))
            return;

        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        std::thread watchdog(
            [&]
            {
                std::unique_lock<std::mutex> l(m);
                if (!cv.wait_for(l, std::chrono::milliseconds(boundMs), [&] { return answered; }))
                    lock.abort();
            });
        held = lock.tryEnter();
        {
            const std::lock_guard<std::mutex> l(m);
            answered = true;
        }
        cv.notify_one();
        watchdog.join();
        if (!held) gaveUpAt() = std::chrono::steady_clock::now();
    }

    void release()
    {
        if (held) lock.exit();
        held = false;
    }

    bool isHeld() const { return held; }

private:
    static std::chrono::steady_clock::time_point& gaveUpAt()
    {
        static thread_local std::chrono::steady_clock::time_point t{};
        return t;
    }

    juce::MessageManager::Lock lock;
    bool held = false;
};

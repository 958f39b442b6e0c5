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
// would hang the host.
class MessageThreadHold
{
public:
    MessageThreadHold() = default;
    MessageThreadHold(const MessageThreadHold&) = delete;
    MessageThreadHold& operator=(const MessageThreadHold&) = delete;
    ~MessageThreadHold() { release(); }

    void acquire(int boundMs = 250)
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (held || mm == nullptr || mm->currentThreadHasLockedMessageManager()) return;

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
    }

    void release()
    {
        if (held) lock.exit();
        held = false;
    }

    bool isHeld() const { return held; }

private:
    juce::MessageManager::Lock lock;
    bool held = false;
};

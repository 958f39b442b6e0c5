#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#if JUCE_LINUX || JUCE_BSD
#include <pthread.h>
#include <time.h>
#endif

// The framework's message-manager lock, taken from a thread other than the message thread, with
// a way out. A host that builds or deletes an instance on a worker thread while its message
// thread waits for that worker would never hand the lock over; a message thread that is blocked
// runs no timers either, so going on without the lock is safe there, and waiting for it would
// hang the host. A message thread that is only slow (other instances' holds, an editor decoding
// its artwork under the sanitizers) is not blocked: going on there lets its timers run into what
// is being built or torn down. So the wait ends only once the message thread has shown no sign of
// life for the whole bound: no hold granted, held or handed back, and next to no processor time
// used. A thread that gave up does not wait again while the message thread still looks blocked.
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
        if (auto& g = gaveUp(); g.valid)
        {
            if (!Signs::since(g.signs, *mm)) return;
            g.valid = false;
        }

        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        std::thread watchdog(
            [&]
            {
                std::unique_lock<std::mutex> l(m);
                auto seen = Signs::now(*mm);
                auto quietSince = seen.at;
                while (!cv.wait_for(l, std::chrono::milliseconds(50), [&] { return answered; }))
                {
                    if (Signs::since(seen, *mm))
                    {
                        seen = Signs::now(*mm);
                        quietSince = seen.at;
                    }
                    else if (std::chrono::steady_clock::now() - quietSince >=
                             std::chrono::milliseconds(boundMs))
                    {
                        lock.abort();
                        return;
                    }
                }
            });
        held = lock.tryEnter();
        {
            const std::lock_guard<std::mutex> l(m);
            answered = true;
        }
        cv.notify_one();
        watchdog.join();

        if (!held)
        {
            gaveUp() = {true, Signs::now(*mm)};
            // Runs, and so shows this thread's later holds, once the message thread is back.
            juce::MessageManager::callAsync([] { ++events(); });
        }
        else
        {
            ++holding();
            ++events();
        }
    }

    void release()
    {
        if (held)
        {
            --holding();
            lock.exit();
            ++events();
        }
        held = false;
    }

    bool isHeld() const { return held; }

private:
    // What the message thread is seen to do: the holds it grants and hands back and the messages
    // of threads that gave up (counted), and the processor time it uses.
    static std::atomic<std::uint64_t>& events()
    {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }

    // Holds granted and not yet handed back: the message thread serves one of them meanwhile.
    static std::atomic<int>& holding()
    {
        static std::atomic<int> count{0};
        return count;
    }

    struct Signs
    {
        std::uint64_t events = 0;
        std::optional<std::chrono::nanoseconds> cpu;
        std::chrono::steady_clock::time_point at;

        static Signs now(const juce::MessageManager& mm)
        {
            return {MessageThreadHold::events().load(), cpuTime(mm), std::chrono::steady_clock::now()};
        }

        // Whether the message thread has been alive since `before`: it ran something of ours, or
        // used a twentieth of the time as processor time (a blocked thread uses next to none,
        // however often it wakes to look).
        static bool since(const Signs& before, const juce::MessageManager& mm)
        {
            const auto after = now(mm);
            if (after.events != before.events || holding().load() > 0) return true;
            if (!before.cpu || !after.cpu) return false;
            return (*after.cpu - *before.cpu) * 20 >= after.at - before.at &&
                   *after.cpu - *before.cpu >= std::chrono::milliseconds(1);
        }
    };

    static std::optional<std::chrono::nanoseconds> cpuTime(const juce::MessageManager& mm)
    {
#if JUCE_LINUX || JUCE_BSD
        clockid_t id{};
        timespec t{};
        if (pthread_getcpuclockid((pthread_t)mm.getCurrentMessageThread(), &id) == 0 &&
            clock_gettime(id, &t) == 0)
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#else
        juce::ignoreUnused(mm);
#endif
        return std::nullopt;
    }

    struct GaveUp
    {
        bool valid = false;
        Signs signs;
    };
    static GaveUp& gaveUp()
    {
        static thread_local GaveUp g;
        return g;
    }

    juce::MessageManager::Lock lock;
    bool held = false;
};

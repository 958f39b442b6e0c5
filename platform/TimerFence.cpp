#include "TimerFence.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{
std::atomic<int> openFences{0};
std::atomic<int> postedFences{0};
// Fences this thread holds open: one is enough for everything the thread builds meanwhile.
thread_local int openOnThisThread = 0;
} // namespace

// The message that parks the message thread. Shared by the fence and the message queue, so
// either may be the last to let it go.
class TimerFence::Park : public juce::MessageManager::MessageBase
{
public:
    void messageCallback() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        if (released) return;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(parkBoundMs), [this] { return released; });
    }

    // True once the message thread is parked here.
    bool waitUntilReached(int boundMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return reached; });
    }

    bool wasReached()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }

    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
};

namespace
{
// The last fence message posted, and whether it was left to itself: while it has not been served,
// the message thread is not serving messages, and a fence does not wait for it.
struct LastPark
{
    std::mutex mutex;
    juce::MessageManager::MessageBase::Ptr message;
    bool abandoned = false;
};

LastPark& lastPark()
{
    static LastPark last;
    return last;
}
} // namespace

TimerFence::TimerFence() noexcept
{
    try
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (mm == nullptr || mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager())
            return;
        if (openOnThisThread > 0) return;

        juce::ReferenceCountedObjectPtr<Park> message(new Park());
        auto& last = lastPark();
        bool stalled = false;
        {
            const std::lock_guard<std::mutex> lock(last.mutex);
            if (last.abandoned && last.message != nullptr &&
                !static_cast<Park*>(last.message.get())->wasReached())
                stalled = true;
            // Posted behind the unserved one, this message is not waited for either.
            last.message = message.get();
            last.abandoned = stalled;
        }

        park = message;
        ++openFences;
        ++openOnThisThread;
        if (!message->post())
        {
            release();
            return;
        }
        ++postedFences;
        if (stalled) return;

        waitedForIt = true;
        held = message->waitUntilReached(waitBoundMs);
        if (!held)
        {
            const std::lock_guard<std::mutex> lock(last.mutex);
            if (last.message.get() == static_cast<juce::MessageManager::MessageBase*>(message.get()))
                last.abandoned = true;
        }
    }
    catch (...)
    {
        // Out of memory or a failing mutex: no fence, and nothing left parked.
        release();
    }
}

TimerFence::~TimerFence()
{
    release();
}

void TimerFence::release() noexcept
{
    if (park == nullptr) return;
    try
    {
        park->release();
    }
    catch (...)
    {
    }
    park = nullptr;
    held = false;
    --openFences;
    --openOnThisThread;
}

int TimerFence::open() noexcept
{
    return openFences.load();
}

int TimerFence::posted() noexcept
{
    return postedFences.load();
}

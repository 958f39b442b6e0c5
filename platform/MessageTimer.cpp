#include "MessageTimer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace
{
std::atomic<int> retiringTickers{0};
} // namespace

class MessageTimer::Ticker : public juce::Timer
{
public:
    explicit Ticker(std::function<void()> f) : callback(std::move(f)) {}
    ~Ticker() override { stopTimer(); }

    void timerCallback() override { fire(); }

    void fire()
    {
        // Recursive: a callback may start or stop its own timer, or fire it.
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        if (callback) callback();
    }

    // Waits for a callback that is running, and keeps any later one from reaching the owner.
    void detach()
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        callback = nullptr;
    }

private:
    std::recursive_mutex mutex;
    std::function<void()> callback;
};

namespace
{
// Carries a retired timer object to the message thread; it goes with the message, delivered or
// dropped.
template <typename T> struct Retirement : juce::MessageManager::MessageBase
{
    explicit Retirement(T* t) : retired(t) { ++retiringTickers; }
    ~Retirement() override
    {
        retired.reset();
        --retiringTickers;
    }
    void messageCallback() override {}
    std::unique_ptr<T> retired;
};
} // namespace

MessageTimer::MessageTimer(std::function<void()> callback) : ticker(new Ticker(std::move(callback))) {}

MessageTimer::~MessageTimer()
{
    try
    {
        ticker->detach();
    }
    catch (...)
    {
        // A lock that cannot be taken: the timer object is left to itself, never deleted.
        ticker->stopTimer();
        return;
    }
    ticker->stopTimer();

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        delete ticker; // no message thread, so no callback on its way
        return;
    }
    try
    {
        juce::MessageManager::MessageBase::Ptr message(new Retirement<Ticker>(ticker));
        // A message that cannot be posted (the message manager is going) takes it along here.
        message->post();
    }
    catch (const std::bad_alloc&)
    {
        // Out of memory: the stopped, detached timer object is left behind.
    }
}

void MessageTimer::startTimer(int intervalMs)
{
    ticker->startTimer(intervalMs);
}

void MessageTimer::stopTimer()
{
    ticker->stopTimer();
}

bool MessageTimer::isTimerRunning() const
{
    return ticker->isTimerRunning();
}

void MessageTimer::fire()
{
    ticker->fire();
}

int MessageTimer::retiring() noexcept
{
    return retiringTickers.load();
}

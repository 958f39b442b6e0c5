#pragma once

#include <functional>

// A timer on the message thread, owned through this handle so that its owner may go on any
// thread without waiting for the message thread. The framework's own timer cannot be destroyed
// off the message thread: stopping it does not wait for a callback already on its way, which then
// runs into a destroyed object. Here the callback runs under a lock the handle takes when it goes
// (so it waits at most for a callback already running), and the framework's timer object outlives
// the handle until the message thread, where no callback of it can be on its way, deletes it.
class MessageTimer
{
public:
    explicit MessageTimer(std::function<void()> callback);
    ~MessageTimer();
    MessageTimer(const MessageTimer&) = delete;
    MessageTimer& operator=(const MessageTimer&) = delete;

    void startTimer(int intervalMs);
    void stopTimer();
    bool isTimerRunning() const;

    // Runs the callback now on this thread, as the timer would.
    void fire();

    // Timer objects of handles that went and that the message thread has not deleted yet.
    static int retiring() noexcept;

private:
    class Ticker;
    Ticker* ticker;
};

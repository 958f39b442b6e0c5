#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// Waits on the message thread for what a test expects to happen, not for a stretch of time: a
// loaded machine may take far longer than a quiet one, and a quiet one need not wait at all.
namespace testutil
{
// Far beyond what any wait takes on a loaded machine; reached only when the event never comes.
constexpr int waitCeilingMs = 15000;

// Serves messages until `done` holds; false if the ceiling passed first.
inline bool serveUntil(const std::function<bool()>& done, int ceilingMs = waitCeilingMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceilingMs);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    return true;
}

// Serves messages until every message posted before the call has run, and the messages those
// posted in turn, `rounds` deep: the queue runs in order, so a message posted now arrives after
// everything posted before it.
inline bool deliverPosted(int rounds = 3)
{
    for (int round = 0; round < rounds; ++round)
    {
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        juce::MessageManager::callAsync([arrived] { *arrived = true; });
        if (!serveUntil([&] { return arrived->load(); })) return false;
    }
    return true;
}
} // namespace testutil

#include "../engine/ModulePass.h"
#include "../engine/SketchProcessor.h"
#include "../platform/WorkerPool.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// Counts down a latch when the job holding it is destroyed, run or not.
struct Released
{
    std::latch* latch;
    explicit Released(std::latch& l) : latch(&l) {}
    Released(Released&& o) noexcept : latch(std::exchange(o.latch, nullptr)) {}
    Released(const Released&) = delete;
    ~Released()
    {
        if (latch != nullptr) latch->count_down();
    }
};
} // namespace

TEST(WorkerPool, JobsOfAnOwnerThatIsGoneAreDroppedThereAndThen)
{
    WorkerPool pool(1);
    testutil::HeldPool held(pool);
    std::atomic<int> ranA{0}, ranB{0};
    std::latch releasedA(3);
    WorkerPool::Owner b(pool);
    {
        WorkerPool::Owner a(pool);
        for (int i = 0; i < 3; ++i)
        {
            pool.post(a, [&ranA, r = std::make_shared<Released>(releasedA)] { ++ranA; });
            pool.post(b, [&ranB] { ++ranB; });
        }
    }
    // What a's jobs held is gone with a, before any thread came free.
    EXPECT_TRUE(releasedA.try_wait());
    held.release();
    pool.drain();
    EXPECT_EQ(ranA.load(), 0);
    EXPECT_EQ(ranB.load(), 3);

    // Cancelling drops what is queued; the owner's later jobs run.
    testutil::HeldPool again(pool);
    pool.post(b, [&ranB] { ++ranB; });
    b.cancel();
    pool.post(b, [&ranB] { ranB += 10; });
    again.release();
    pool.drain();
    EXPECT_EQ(ranB.load(), 13);
}

TEST(WorkerPool, AnOwnersEndWaitsForItsJobThatIsRunning)
{
    WorkerPool pool(2);
    auto owner = std::make_unique<WorkerPool::Owner>(pool);
    std::latch started(1), go(1);
    std::atomic<bool> returned{false}, returnedBeforeTheEnd{false};
    pool.post(*owner,
              [&]
              {
                  started.count_down();
                  go.wait();
                  returned = true;
              });
    started.wait();
    std::thread ending(
        [&]
        {
            owner.reset();
            returnedBeforeTheEnd = returned.load();
        });
    go.count_down();
    ending.join();
    EXPECT_TRUE(returnedBeforeTheEnd);

    // A job that ends its own owner is not waited for by itself.
    std::latch done(1);
    auto self = std::make_unique<WorkerPool::Owner>(pool);
    pool.post(*self,
              [&]
              {
                  self.reset();
                  done.count_down();
              });
    done.wait();
    EXPECT_EQ(self, nullptr);
}

TEST(WorkerPool, StoppingDropsTheQueueAndWaitsOnlyForTheJobsRunning)
{
    auto pool = std::make_unique<WorkerPool>(2);
    auto held = std::make_unique<testutil::HeldPool>(*pool);
    std::atomic<int> ran{0};
    constexpr int queued = 50;
    std::latch dropped(queued);
    for (int i = 0; i < queued; ++i)
        pool->post([&ran, r = std::make_shared<Released>(dropped)] { ++ran; });

    // The pool goes (as at unload) while both threads are still busy: the queue is let go at
    // once, and the pool waits for the two running jobs alone.
    std::thread unload([&] { pool.reset(); });
    dropped.wait();
    held->release();
    unload.join();
    EXPECT_EQ(ran.load(), 0);

    // A pool that stopped drops what comes later; a group still completes on its waiter.
    WorkerPool stopped(2);
    stopped.stop();
    stopped.post([&ran] { ++ran; });
    WorkerPool::Group group(stopped);
    for (int i = 0; i < 4; ++i)
        group.post([&ran] { ran += 100; });
    group.wait();
    EXPECT_EQ(ran.load(), 400);
}

TEST(WorkerPool, AGroupCompletesOnItsWaiterWhenEveryThreadIsBusy)
{
    for (int threads : {1, 3})
    {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        testutil::HeldPool held(pool);
        WorkerPool::Group group(pool);
        std::vector<std::thread::id> ranOn(6);
        for (size_t i = 0; i < ranOn.size(); ++i)
            group.post([&ranOn, i] { ranOn[i] = std::this_thread::get_id(); });
        group.wait();
        for (const auto& id : ranOn)
            EXPECT_EQ(id, std::this_thread::get_id());

        // Sharing out does the whole of the work here too.
        std::atomic<int> next{0}, done{0};
        pool.shareOut(
            [&]
            {
                for (int i = next++; i < 100; i = next++)
                    ++done;
            });
        EXPECT_EQ(done.load(), 100);
    }
}

TEST(WorkerPool, SharingOutFromAJobOfAOneThreadPoolCompletes)
{
    // The one thread runs a job that shares work out and waits for it: its waiter does it.
    WorkerPool pool(1);
    std::latch finished(1);
    std::atomic<int> done{0};
    pool.post(
        [&]
        {
            std::atomic<int> next{0};
            pool.shareOut(
                [&]
                {
                    for (int i = next++; i < 40; i = next++)
                        ++done;
                });
            finished.count_down();
        });
    finished.wait();
    EXPECT_EQ(done.load(), 40);
}

TEST(WorkerPool, SharedWorkRunsOnThePoolAndTheCallerAloneAndRethrows)
{
    WorkerPool pool(3);
    const auto caller = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::thread::id> seen;
    int strangers = 0;
    std::atomic<int> next{0};
    pool.shareOut(
        [&]
        {
            for (int i = next++; i < 400; i = next++)
            {
                const std::lock_guard<std::mutex> guard(lock);
                seen.insert(std::this_thread::get_id());
                if (!pool.onPoolThread() && std::this_thread::get_id() != caller) ++strangers;
            }
        });
    EXPECT_EQ(next.load(), 400 + 4); // every copy stopped at the end
    EXPECT_LE(seen.size(), 4u);
    EXPECT_EQ(strangers, 0);
    EXPECT_FALSE(pool.onPoolThread());

    // A copy that throws: the caller hears of it once, after every copy has returned.
    std::atomic<int> calls{0};
    EXPECT_THROW(pool.shareOut(
                     [&]
                     {
                         if (calls++ == 1) throw std::runtime_error("design failed");
                     }),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 4);

    // A job that throws costs the others nothing.
    std::atomic<int> ran{0};
    pool.post([] { throw std::runtime_error("dropped"); });
    for (int i = 0; i < 5; ++i)
        pool.post([&ran] { ++ran; });
    pool.drain();
    EXPECT_EQ(ran.load(), 5);
}

// ------------------------------------------------------------------------------------------------
// Engines

namespace
{
// A rate with neither a stored cassette bank nor a stored filter fit: its first prepare designs both.
double freshRate()
{
    static std::atomic<int> next{0};
    return 50000.0 + 1000.0 * next++;
}

constexpr int designModules = (1 << modCassette) | (1 << modFilter) | (1 << modSpring);

std::set<int> threadIds()
{
    std::set<int> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
        ids.insert(std::atoi(entry.path().filename().c_str()));
    return ids;
}
} // namespace

TEST(EngineDesignThreads, AFirstPrepareCompletesWithThePoolBusy)
{
    // Every pool thread held: the prepare makes its designs itself, and later engines at the rate
    // share them.
    const double rate = freshRate();
    SketchProcessor held(designModules, 0), idle(designModules, 0);
    {
        testutil::HeldPool busy(WorkerPool::shared());
        held.prepareToPlay(rate, 512);
    }
    EXPECT_EQ(held.moduleLatency(modCassette), held.processingState().cassette.latency);
    EXPECT_GT(held.moduleLatency(modCassette), 127);
    EXPECT_TRUE(held.processingState().filter.compensationActive);
    idle.prepareToPlay(rate, 512);
    EXPECT_EQ(idle.moduleLatency(modCassette), held.moduleLatency(modCassette));
    EXPECT_EQ(idle.processingState().cassette.minPhaseBank.taps,
              held.processingState().cassette.minPhaseBank.taps);
}

TEST(EngineDesignThreads, DesignsAndBuildsUseNoThreadButThePoolAndTheCaller)
{
    // Engines prepared at fresh rates and polled for new responses, while a watcher lists the
    // process's threads: none appears beyond those there before (the pool started, the watcher).
    WorkerPool::shared().post([] {});
    WorkerPool::shared().drain();
    std::vector<std::unique_ptr<SketchProcessor>> engines;
    for (int i = 0; i < 2; ++i)
        engines.push_back(std::make_unique<SketchProcessor>(designModules, 0));
    std::atomic<bool> done{false}, watching{false};
    std::set<int> appeared;
    std::set<int> before;
    std::thread watcher(
        [&]
        {
            before = threadIds();
            watching = true;
            while (!done)
                for (int id : threadIds())
                    if (before.count(id) == 0) appeared.insert(id);
        });
    while (!watching)
        std::this_thread::yield();
    for (auto& e : engines)
    {
        testutil::setParam(e->tree(), "spr_on", 1.0f);
        e->prepareToPlay(freshRate(), 512);
        testutil::setParam(e->tree(), "spr_tank", 2.0f);
        e->pollSpringFile();
    }
    WorkerPool::shared().drain();
    done = true;
    watcher.join();
    EXPECT_TRUE(appeared.empty()) << appeared.size() << " threads appeared";
}

TEST(EngineDesignThreads, AResponseBuildQueuedForAnEngineThatIsGoneNeverRuns)
{
    auto engine = std::make_unique<SketchProcessor>(1 << modSpring, 0);
    testutil::setParam(engine->tree(), "spr_on", 1.0f);
    engine->prepareToPlay(48000.0, 512);
    const std::weak_ptr<SpringExchange> exchange = engine->processingState().spring.exchange;

    testutil::HeldPool busy(WorkerPool::shared());
    testutil::setParam(engine->tree(), "spr_tank", 3.0f);
    engine->pollSpringFile();
    ASSERT_TRUE(springResponsePending(engine->processingState().spring)); // the build waits in the queue
    // The queued build holds the exchange; the engine's end drops the build and so the exchange,
    // before any thread came to it.
    engine.reset();
    EXPECT_TRUE(exchange.expired());
}

} // namespace BRIZZER_TEST_FILE

#include "../modules/DesignCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace BRIZZER_TEST_FILE
{
using namespace std::chrono_literals;

TEST(DspDesignCache, DesignsForDifferentKeysRunAtTheSameTime)
{
    // The design for 44.1 kHz finishes only once the one for 48 kHz has: a cache that designed
    // under its lock would hold the second request back, and the first would give up.
    DesignCache<double, int> cache(4);
    std::promise<void> secondDone;
    auto secondDoneFuture = secondDone.get_future();
    std::promise<void> firstStarted;
    bool firstSawSecond = false;

    std::thread first(
        [&]
        {
            cache.get(44100.0,
                      [&]
                      {
                          firstStarted.set_value();
                          firstSawSecond = secondDoneFuture.wait_for(20s) == std::future_status::ready;
                          return 1;
                      });
        });
    firstStarted.get_future().wait();
    const auto second = cache.get(48000.0, [] { return 2; });
    secondDone.set_value();
    first.join();

    EXPECT_TRUE(firstSawSecond);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(*cache.get(44100.0, [] { return -1; }), 1);
}

TEST(DspDesignCache, RequestsForOneKeyShareOneDesign)
{
    DesignCache<double, int> cache(4);
    std::atomic<int> designs{0};
    std::promise<void> started, release;
    auto releaseFuture = release.get_future().share();

    std::thread first(
        [&]
        {
            cache.get(48000.0,
                      [&]
                      {
                          ++designs;
                          started.set_value();
                          releaseFuture.wait();
                          return 7;
                      });
        });
    started.get_future().wait();
    // Asks while the first design is still running, and waits for it rather than designing again.
    auto waiting =
        std::async(std::launch::async, [&] { return cache.get(48000.0, [&] { return ++designs, 8; }); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    const auto shared = waiting.get();
    first.join();

    EXPECT_EQ(*shared, 7);
    EXPECT_EQ(designs.load(), 1);
    EXPECT_EQ(shared, cache.get(48000.0, [&] { return ++designs, 9; }));
    EXPECT_EQ(designs.load(), 1);
}

TEST(DspDesignCache, AFailedDesignIsTriedAgainAndTheLeastRecentKeyGoesFirst)
{
    DesignCache<int, int> cache(2);
    EXPECT_THROW(cache.get(1, []() -> int { throw std::runtime_error("no memory"); }), std::runtime_error);
    EXPECT_EQ(*cache.get(1, [] { return 10; }), 10);

    int designs = 0;
    auto design = [&](int value) { return [&designs, value] { return ++designs, value; }; };
    cache.get(2, design(20));
    cache.get(1, design(-1)); // still held: 1 is now the most recent
    cache.get(3, design(30)); // makes room by dropping 2
    EXPECT_EQ(designs, 2);
    EXPECT_EQ(*cache.get(1, design(-1)), 10);
    EXPECT_EQ(*cache.get(2, design(21)), 21);
    EXPECT_EQ(designs, 3);
}

TEST(DspDesignCache, ADesignPushedOutIsFoundWhileSomeoneHoldsIt)
{
    // An instance that holds a design keeps it findable beyond the cache's last keys, so a second
    // instance shares it instead of designing it again; once no one holds it, it is designed anew.
    DesignCache<int, int> cache(1);
    int designs = 0;
    auto design = [&](int value) { return [&designs, value] { return ++designs, value; }; };
    const auto held = cache.get(1, design(10));
    cache.get(2, design(20)); // pushes 1 out of the cache
    cache.get(3, design(30));
    EXPECT_EQ(cache.get(1, design(-1)), held);
    EXPECT_EQ(designs, 3);
    EXPECT_EQ(*cache.get(2, design(21)), 21); // pushed out and held by no one
    EXPECT_EQ(designs, 4);
}

} // namespace BRIZZER_TEST_FILE

// FFTW's planner state is process-wide: plans made at once on several threads, by our shared
// plans and by direct calls of other code that knows nothing of our locks, must all come out
// right. Meant for the thread sanitizer as much as for the everyday build.

#include "../platform/FftwPlans.h"

#include <fftw3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// Plans a transform of n points directly and checks it on a cosine of k cycles, whose spectrum
// is n/2 at bin k and zero elsewhere (n at bin 0 for k = 0). Empty when right.
template <typename Real, typename Plan, typename Complex>
std::string planDirectly(int n, int k, Plan (*plan)(int, Real*, Complex*, unsigned), void (*execute)(Plan),
                         void (*destroy)(Plan))
{
    std::vector<Real> time((size_t)n), binValues((size_t)n + 2);
    auto* bins = reinterpret_cast<Complex*>(binValues.data());
    const Plan p = plan(n, time.data(), bins, FFTW_ESTIMATE);
    if (p == nullptr) return "no plan for " + std::to_string(n);
    for (int i = 0; i < n; ++i)
        time[(size_t)i] = (Real)std::cos(2.0 * std::numbers::pi * k * i / n);
    execute(p);
    destroy(p);
    const double tolerance = n * (sizeof(Real) == 4 ? 1.0e-4 : 1.0e-9);
    for (int b = 0; b <= n / 2; ++b)
    {
        const double expected = b == k ? (k == 0 || 2 * k == n ? n : n / 2.0) : 0.0;
        if (std::abs(bins[(size_t)b][0] - expected) > tolerance || std::abs(bins[(size_t)b][1]) > tolerance)
            return "wrong bin " + std::to_string(b) + " of " + std::to_string(n);
    }
    return {};
}

// The shared single- and double-precision plans of 2^m points, checked on an impulse, whose
// spectrum is flat.
std::string useSharedPlans(int m)
{
    const int n = 1 << m;
    FloatFftPlans f;
    DoubleFftPlans d;
    if (!sharedFloatFftPlans(m, f) || !sharedDoubleFftPlans(m, d)) return "no shared plans";
    auto* ft = fftwf_alloc_real((size_t)n);
    auto* fb = fftwf_alloc_complex((size_t)n / 2 + 1);
    auto* dt = fftw_alloc_real((size_t)n);
    auto* db = fftw_alloc_complex((size_t)n / 2 + 1);
    for (int i = 0; i < n; ++i)
        ft[i] = (float)(dt[i] = i == 0 ? 1.0 : 0.0);
    fftwf_execute_dft_r2c(f.realForward, ft, fb);
    fftw_execute_dft_r2c(d.realForward, dt, db);
    std::string error;
    for (int b = 0; b <= n / 2 && error.empty(); ++b)
        if (std::abs(fb[b][0] - 1.0f) > 1.0e-5f || std::abs(fb[b][1]) > 1.0e-5f ||
            std::abs(db[b][0] - 1.0) > 1.0e-12 || std::abs(db[b][1]) > 1.0e-12)
            error = "wrong shared bin " + std::to_string(b) + " of " + std::to_string(n);
    fftwf_free(ft);
    fftwf_free(fb);
    fftw_free(dt);
    fftw_free(db);
    return error;
}
} // namespace

TEST(FftwPlanner, PlansMadeOnManyThreadsAtOnceAreRight)
{
    // Our code is the first to plan in this process: the planners become thread-safe here.
    FloatFftPlans first;
    ASSERT_TRUE(sharedFloatFftPlans(4, first));

    constexpr int threads = 6, rounds = 60;
    std::atomic<int> ready{0};
    std::vector<std::string> errors(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                std::mt19937 rng(77u + (unsigned)t);
                ++ready;
                while (ready.load() < threads)
                {
                }
                for (int r = 0; r < rounds && errors[(size_t)t].empty(); ++r)
                {
                    // Sizes of every kind of factorisation, so each plan makes the planner work.
                    const int n = 2 * (int)(8 + rng() % 700);
                    const int k = (int)(rng() % (unsigned)(n / 2));
                    auto& error = errors[(size_t)t];
                    if (t % 3 == 0)
                        error = useSharedPlans(1 + (int)(rng() % 16));
                    else if (t % 3 == 1)
                        error = planDirectly<float>(n, k, fftwf_plan_dft_r2c_1d, fftwf_execute,
                                                    fftwf_destroy_plan);
                    else
                        error =
                            planDirectly<double>(n, k, fftw_plan_dft_r2c_1d, fftw_execute, fftw_destroy_plan);
                }
            });
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(errors[(size_t)t], "") << "thread " << t;
}

} // namespace BRIZZER_TEST_FILE

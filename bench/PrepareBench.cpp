// What creating and preparing instances costs, for the product and the engine plug-in: the first
// prepare of a process at 48 kHz, a second one, a second instance, a new rate, and 16 instances
// created and prepared on 8 threads at once. Designs shared within a process make the first
// prepare of a rate dearer than every later one, so each case runs in a fresh child process.
// A measurement, not a test.

#include "../engine/SketchProcessor.h"
#include "../product/BrizzerProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <vector>

extern char** environ;

namespace
{
double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<juce::AudioProcessor> make(bool product)
{
    if (product) return std::make_unique<BrizzerProcessor>();
    return std::make_unique<SketchProcessor>(allModulesMask, allTypesMask);
}

void prepare(juce::AudioProcessor& p, double rate, int block)
{
    p.setRateAndBufferSizeDetails(rate, block);
    p.prepareToPlay(rate, block);
}

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The prepare of an engine built with one module: the first at 48 kHz in the process, the same
// engine again, a second engine. The engine without modules gives what every prepare costs.
int moduleBreakdown()
{
    auto timePrepare = [](SketchProcessor& engine)
    {
        engine.setRateAndBufferSizeDetails(48000.0, 512);
        const double t = nowMs();
        engine.prepareToPlay(48000.0, 512);
        return nowMs() - t;
    };
    std::printf("| module | first at 48 kHz | again | second engine |\n|---|---|---|---|\n");
    for (int m = -1; m < numModules; ++m)
    {
        const ModuleMask mask = m < 0 ? 0 : 1 << m;
        SketchProcessor a(mask, allTypesMask), b(mask, allTypesMask);
        const double first = timePrepare(a), again = timePrepare(a), second = timePrepare(b);
        std::printf("| %s | %.1f | %.1f | %.1f |\n", m < 0 ? "none" : modulePrefixes[m], first, again,
                    second);
    }
    return 0;
}

long pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Prints one "name ms" line; under callgrind the instructions since the last case go to a dump
// of that name, so one run gives each case's count.
// With BENCH_FAULTS set, the page faults of each step go to stderr: fresh memory mapped in is
// a large share of a new instance's time on some machines.
void report(const char* name, double startMs)
{
    const double ms = nowMs() - startMs;
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("%s %.1f\n", name, ms);
    if (std::getenv("BENCH_FAULTS") != nullptr)
    {
        static long last = 0;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "%s: %ld page faults, %.1f MB resident\n", name, usage.ru_minflt - last,
                     usage.ru_maxrss / 1024.0);
        last = usage.ru_minflt;
    }
}

// Runs in the child: prints "name ms" lines.
int runCase(const std::string& which, bool product)
{
    if (which == "sequence")
    {
        CALLGRIND_ZERO_STATS;
        double t = nowMs();
        auto a = make(product);
        report("construct", t);
        t = nowMs();
        prepare(*a, 48000.0, 512);
        report("first48", t);
        t = nowMs();
        prepare(*a, 48000.0, 512);
        report("again48", t);
        t = nowMs();
        prepare(*a, 48000.0, 256);
        report("block48", t);
        t = nowMs();
        auto b = make(product);
        const double made = nowMs();
        const long faultsMade = pageFaults();
        prepare(*b, 48000.0, 512);
        if (std::getenv("BENCH_FAULTS") != nullptr)
            std::fprintf(stderr, "secondPrepare48: %ld page faults\n", pageFaults() - faultsMade);
        report("second48", t);
        std::printf("secondPrepare48 %.3f\n", nowMs() - made);
        t = nowMs();
        prepare(*a, 44100.0, 512);
        report("first44", t);
        t = nowMs();
        prepare(*a, 48000.0, 512);
        report("back48", t);
        return 0;
    }

    const bool warm = which == "parallelWarm";
    if (warm)
    {
        auto a = make(product);
        prepare(*a, 48000.0, 512);
    }
    constexpr int instances = 16, threads = 8;
    // With BENCH_DETAIL set, each instance's wall and processor time go to stderr: a wall far above
    // the processor time is time spent waiting.
    const bool detail = std::getenv("BENCH_DETAIL") != nullptr;
    std::vector<std::unique_ptr<juce::AudioProcessor>> made(instances);
    const double t = nowMs();
    std::vector<std::thread> pool;
    std::atomic<int> done{0};
    for (int k = 0; k < threads; ++k)
        pool.emplace_back(
            [&, k]
            {
                for (int i = k; i < instances; i += threads)
                {
                    const double t0 = nowMs(), c0 = threadCpuMs();
                    made[(size_t)i] = make(product);
                    const double t1 = nowMs(), c1 = threadCpuMs();
                    prepare(*made[(size_t)i], 48000.0, 512);
                    const double t2 = nowMs(), c2 = threadCpuMs();
                    if (detail)
                        std::fprintf(
                            stderr,
                            "instance %2d: construct %6.1f ms wall %6.1f cpu, prepare %6.1f wall %6.1f "
                            "cpu, done at %6.1f\n",
                            i, t1 - t0, c1 - c0, t2 - t1, c2 - c1, t2 - t);
                }
                ++done;
            });
    // Instances made on other threads hold the message thread while they are built: it keeps
    // serving them, as a host's would.
    while (done.load() < threads)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    for (auto& thread : pool)
        thread.join();
    std::printf("%s %.1f\n", warm ? "parallelWarm" : "parallelCold", nowMs() - t);
    made.clear();
    return 0;
}

// Runs one case in a fresh process and collects its lines.
std::vector<std::pair<std::string, double>> child(const char* self, const char* which, bool product)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* args[] = {self, "--case", which, product ? "product" : "engine", nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)got);
    close(fds[0]);
    if (err != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);

    std::vector<std::pair<std::string, double>> lines;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const size_t space = line.find(' ');
        if (space != std::string::npos)
            lines.emplace_back(line.substr(0, space), std::atof(line.c_str() + space));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

// What the machine charges for memory touched for the first time: most of a prepare that builds
// long responses is page faults, and on a virtual machine each can cost far more than on bare
// metal. 16 MB of fresh pages, touched one by one and then populated in one call and written.
int pageCost()
{
    constexpr size_t bytes = 16u << 20, page = 4096;
    for (int round = 0; round < 3; ++round)
    {
        auto* touched =
            (char*)mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        double t = nowMs();
        for (size_t i = 0; i < bytes; i += page)
            touched[i] = 1;
        const double touchMs = nowMs() - t;
        t = nowMs();
        auto* populated = (char*)mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        const double populateMs = nowMs() - t;
        // A virtual machine may back the populated pages only when they are first written.
        t = nowMs();
        std::memset(populated, 0, bytes);
        const double firstWriteMs = nowMs() - t;
        t = nowMs();
        std::memset(populated, 1, bytes);
        const double secondWriteMs = nowMs() - t;
        std::printf(
            "16 MB of fresh pages: touched one by one %.1f ms (%.2f us a page); populated at once %.1f ms, "
            "then written %.1f ms, written again %.1f ms\n",
            touchMs, touchMs * 1000.0 / (double)(bytes / page), populateMs, firstWriteMs, secondWriteMs);
        munmap(touched, bytes);
        munmap(populated, bytes);
    }
    return 0;
}

// Whether a thread of this process is blocked on a futex (a lock, or a fence that parks it), read
// from what the kernel shows of its current system call.
bool waitsOnFutex(const std::string& syscallFile)
{
    char text[32] = {};
    FILE* f = std::fopen(syscallFile.c_str(), "r");
    if (f == nullptr) return false;
    const size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    return got > 0 && std::atol(text) == SYS_futex && text[0] != 'r';
}

// How long a message posted to the message thread waits before it runs, while `builders` threads
// build and destroy product instances back to back, as hosts with loader threads do. A pinger posts
// a message every millisecond; the message thread serves messages as an idle host's does. The
// pinger also samples whether the message thread is blocked on a futex: fences and locks, not the
// machine's load, which the latencies include.
int messageLatency(int builders, double seconds)
{
    const std::string messageThreadSyscall = "/proc/self/task/" + std::to_string(gettid()) + "/syscall";
    int samples = 0, blockedSamples = 0;
    double blockedSince = -1.0, longestBlocked = 0.0;
    std::atomic<bool> stop{false};
    std::atomic<int> built{0};
    make(true).reset(); // what instances share, made once
    std::vector<std::thread> pool;
    for (int k = 0; k < builders; ++k)
        pool.emplace_back(
            [&]
            {
                while (!stop)
                {
                    make(true).reset();
                    ++built;
                }
            });

    std::vector<double> delays;
    delays.reserve((size_t)(seconds * 2000.0));
    std::atomic<int> pending{0};
    std::thread pinger(
        [&]
        {
            while (!stop)
            {
                const double posted = nowMs();
                ++samples;
                if (waitsOnFutex(messageThreadSyscall))
                {
                    ++blockedSamples;
                    if (blockedSince < 0.0) blockedSince = posted;
                    longestBlocked = std::max(longestBlocked, posted - blockedSince);
                }
                else
                    blockedSince = -1.0;
                ++pending;
                juce::MessageManager::callAsync(
                    [&delays, &pending, posted]
                    {
                        delays.push_back(nowMs() - posted);
                        --pending;
                    });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const double end = nowMs() + seconds * 1000.0;
    while (nowMs() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    stop = true;
    pinger.join();
    while (pending.load() > 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    for (auto& thread : pool)
        thread.join();

    std::sort(delays.begin(), delays.end());
    auto at = [&](double q)
    { return delays.empty() ? 0.0 : delays[(size_t)(q * (double)(delays.size() - 1))]; };
    std::printf(
        "%d builders, %.0f s: %d instances, %zu messages: median %.2f ms, 99%% %.2f ms, 99.9%% %.2f ms, "
        "max %.2f ms\n",
        builders, seconds, built.load(), delays.size(), at(0.5), at(0.99), at(0.999), at(1.0));
    const double blockedShare = (double)blockedSamples / std::max(samples, 1);
    std::printf(
        "  message thread blocked on a futex in %d of %d samples (%.1f %%, about %.2f ms per instance), "
        "longest %.1f ms\n",
        blockedSamples, samples, 100.0 * blockedShare,
        blockedShare * seconds * 1000.0 / std::max(built.load(), 1), longestBlocked);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--page-cost") == 0) return pageCost();

    if (argc >= 4 && std::strcmp(argv[1], "--case") == 0)
    {
        juce::ScopedJuceInitialiser_GUI juce;
        return runCase(argv[2], std::strcmp(argv[3], "product") == 0);
    }

    if (argc >= 2 && std::strcmp(argv[1], "--message-latency") == 0)
    {
        juce::ScopedJuceInitialiser_GUI juce;
        return messageLatency(argc > 2 ? std::atoi(argv[2]) : 4, argc > 3 ? std::atof(argv[3]) : 10.0);
    }

    if (argc >= 2 && std::strcmp(argv[1], "--modules") == 0)
    {
        juce::ScopedJuceInitialiser_GUI juce;
        return moduleBreakdown();
    }

    // Anything but a plain count of runs asks for the usage.
    const bool countGiven =
        argc == 2 && std::strspn(argv[1], "0123456789") == std::strlen(argv[1]) && std::atoi(argv[1]) > 0;
    if (argc > 2 || (argc == 2 && !countGiven))
    {
        const bool asked = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(
            asked ? stdout : stderr,
            "usage: prepare_bench [runs]     creating and preparing instances, median of runs fresh\n"
            "                                processes per case (default 3)\n"
            "       prepare_bench --modules  each module's set-up: first at 48 kHz, again, second engine\n"
            "       prepare_bench --page-cost  what touching fresh memory costs on this machine\n"
            "       prepare_bench --message-latency [threads] [seconds]\n"
            "                                how long messages wait on the message thread while\n"
            "                                threads build and destroy products (default 4, 10 s)\n"
            "       prepare_bench --case sequence|parallelCold|parallelWarm product|engine\n"
            "                                one case in this process (under callgrind each step of\n"
            "                                the sequence is dumped on its own)\n");
        return asked ? 0 : 2;
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const char* self = "/proc/self/exe";
    const char* names[] = {"construct",       "first48", "again48", "block48",      "second48",
                           "secondPrepare48", "first44", "back48",  "parallelCold", "parallelWarm"};
    const char* labels[] = {"construct an instance",
                            "first prepare at 48 kHz",
                            "prepare again at 48 kHz / 512",
                            "prepare again at 48 kHz / 256",
                            "second instance: construct and prepare at 48 kHz",
                            "second instance: its prepare alone",
                            "prepare at 44.1 kHz (first of that rate)",
                            "prepare back at 48 kHz",
                            "16 instances on 8 threads, construct + prepare at 48 kHz, wall (cold process)",
                            "the same after one instance prepared at 48 kHz, wall"};

    std::printf("Wall milliseconds, median of %d fresh processes, %u cores\n\n", runs,
                std::thread::hardware_concurrency());
    std::printf("| case | Vidu Brizzer | Tessarin |\n|---|---|---|\n");
    std::vector<double> figures[2][10];
    for (int product = 1; product >= 0; --product)
        for (int r = 0; r < runs; ++r)
            for (const char* which : {"sequence", "parallelCold", "parallelWarm"})
                for (const auto& [name, ms] : child(self, which, product != 0))
                    for (int i = 0; i < 10; ++i)
                        if (name == names[i]) figures[product][i].push_back(ms);
    for (int i = 0; i < 10; ++i)
        std::printf("| %s | %.1f | %.1f |\n", labels[i], median(figures[1][i]), median(figures[0][i]));
    return 0;
}

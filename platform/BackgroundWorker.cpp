/*
 * Runs posted jobs one at a time on a lazily started thread. One mutex guards the queue, the
 * counters, the stop flag and the thread handle. Posting appends and wakes the loop, which
 * releases the lock around each job; draining compares the two counters.
 */
#include "BackgroundWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace
{
class Worker
{
public:
    ~Worker()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        // The loop returns only once the queue is empty, so jobs still queued run before this join
        // completes.
        if (thread.joinable()) thread.join();
    }

    void post(std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
            ++posted;
            // Started under the lock, so two concurrent first posts cannot both create a thread.
            if (!thread.joinable()) thread = std::thread([this] { run(); });
        }
        wake.notify_all();
    }

    void drain()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // With 5 posted and 3 finished, waits until finished reaches 5; later posts don't extend
        // it. Called from a job, it would wait for itself forever.
        const auto target = posted;
        finishedJob.wait(lock, [&] { return finished >= target || !thread.joinable(); });
    }

    bool started()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return thread.joinable();
    }

private:
    void run()
    {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "Ostrel worker");
#endif
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return; // stopping with nothing left
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try
            {
                job();
            }
            catch (...)
            {
            }
            // Cleared before the count rises, so a drain also covers the captures' destruction.
            job = nullptr; // what the job held goes here, on this thread
            lock.lock();
            ++finished;
            finishedJob.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake, finishedJob;
    std::deque<std::function<void()>> jobs;
    unsigned long long posted = 0, finished = 0;
    bool stopping = false;
    std::thread thread;
};

Worker& worker()
{
    static Worker instance;
    return instance;
}
} // namespace

namespace BackgroundWorker
{
void post(std::function<void()> job)
{
    if (job) worker().post(std::move(job));
}

void drain()
{
    worker().drain();
}

bool started()
{
    return worker().started();
}
} // namespace BackgroundWorker

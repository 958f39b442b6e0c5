#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace
{
thread_local const WorkerPool* poolOfThisThread = nullptr;
thread_local WorkerPool::Owner* ownerOfThisJob = nullptr; // null again once the job ends its owner

int defaultThreadCount()
{
    // Designs are short bursts: a few threads take most of what there is to gain, and leave the
    // host's own threads their cores.
    return std::clamp((int)std::thread::hardware_concurrency() - 1, 1, 4);
}
} // namespace

WorkerPool& WorkerPool::shared()
{
    static WorkerPool pool(defaultThreadCount());
    return pool;
}

WorkerPool::WorkerPool(int threads) : size(std::max(threads, 1)) {}

WorkerPool::~WorkerPool()
{
    stop();
}

void WorkerPool::post(std::function<void()> job)
{
    if (job) enqueue({std::move(job), nullptr, nullptr});
}

void WorkerPool::post(Owner& owner, std::function<void()> job)
{
    if (job) enqueue({std::move(job), &owner, nullptr});
}

void WorkerPool::enqueue(Entry entry)
{
    bool runHere = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!stopping) startThreads();
        // A group's job waits for its waiter even when no thread will come.
        if (entry.group != nullptr || (!stopping && !threads.empty()))
        {
            if (entry.group != nullptr) ++entry.group->outstanding;
            queue.push_back(std::move(entry));
            lock.unlock();
            wake.notify_one();
            return;
        }
        runHere = !stopping;
    }
    if (runHere) runJob(entry.job, nullptr);
}

// Under the lock. A thread that cannot be made leaves fewer; with none at all, jobs run where
// they are posted and groups run on their waiter.
void WorkerPool::startThreads()
{
    if (!threads.empty()) return;
    try
    {
        threads.reserve((size_t)size);
        for (int t = 0; t < size; ++t)
            threads.emplace_back([this] { run(); });
    }
    catch (const std::system_error&)
    {
    }
    catch (const std::bad_alloc&)
    {
    }
}

void WorkerPool::runJob(std::function<void()>& job, std::exception_ptr* failure)
{
    try
    {
        job();
    }
    catch (...)
    {
        if (failure != nullptr && *failure == nullptr) *failure = std::current_exception();
    }
    job = nullptr; // what the job held goes here, on this thread
}

void WorkerPool::run()
{
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "Ostrel worker");
#endif
    poolOfThisThread = this;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return; // a group's jobs left behind run on its waiter
        auto entry = std::move(queue.front());
        queue.pop_front();
        ++running;
        if (entry.owner != nullptr) ++entry.owner->running;
        lock.unlock();
        std::exception_ptr failure;
        ownerOfThisJob = entry.owner;
        runJob(entry.job, entry.group != nullptr ? &failure : nullptr);
        lock.lock();
        --running;
        if (ownerOfThisJob != nullptr) --ownerOfThisJob->running;
        ownerOfThisJob = nullptr;
        if (entry.group != nullptr)
        {
            if (failure != nullptr && entry.group->failure == nullptr) entry.group->failure = failure;
            --entry.group->outstanding;
        }
        finished.notify_all();
    }
}

void WorkerPool::drop(Owner& owner)
{
    std::vector<Entry> dropped;
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (auto it = queue.begin(); it != queue.end();)
            if (it->owner == &owner)
            {
                dropped.push_back(std::move(*it));
                it = queue.erase(it);
            }
            else
                ++it;
        if (!dropped.empty()) finished.notify_all();
        if (ownerOfThisJob == &owner)
        {
            --owner.running; // this job, which the owner's end cannot wait for
            ownerOfThisJob = nullptr;
        }
        finished.wait(lock, [&] { return owner.running == 0; });
    }
    // What the jobs held goes outside the lock: its destructors may post.
    dropped.clear();
}

void WorkerPool::stop()
{
    std::vector<Entry> dropped;
    std::vector<std::thread> ended;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (auto it = queue.begin(); it != queue.end();)
            if (it->group == nullptr)
            {
                dropped.push_back(std::move(*it));
                it = queue.erase(it);
            }
            else
                ++it;
        ended.swap(threads);
    }
    wake.notify_all();
    finished.notify_all();
    dropped.clear();
    for (auto& t : ended)
        if (t.joinable()) t.join();
}

void WorkerPool::drain()
{
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return running == 0 && (queue.empty() || threads.empty()); });
}

bool WorkerPool::onPoolThread() const
{
    return poolOfThisThread == this;
}

void WorkerPool::shareOut(const std::function<void()>& work)
{
    Group group(*this);
    for (int t = 0; t < size; ++t)
        group.post(work);
    std::exception_ptr failure;
    try
    {
        work();
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    group.wait(); // the copies use what the caller holds: they all return before this does
    if (failure != nullptr) std::rethrow_exception(failure);
}

WorkerPool::Group::~Group()
{
    try
    {
        wait();
    }
    catch (...)
    {
    }
}

void WorkerPool::Group::post(std::function<void()> job)
{
    if (job) pool.enqueue({std::move(job), nullptr, this});
}

void WorkerPool::Group::wait()
{
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;)
    {
        const auto mine = std::find_if(pool.queue.begin(), pool.queue.end(),
                                       [this](const Entry& e) { return e.group == this; });
        if (mine != pool.queue.end())
        {
            auto job = std::move(mine->job);
            pool.queue.erase(mine);
            lock.unlock();
            std::exception_ptr thrown;
            runJob(job, &thrown);
            lock.lock();
            if (thrown != nullptr && failure == nullptr) failure = thrown;
            --outstanding;
            continue;
        }
        if (outstanding == 0) break;
        pool.finished.wait(lock);
    }
    auto first = failure;
    failure = nullptr;
    lock.unlock();
    if (first != nullptr) std::rethrow_exception(first);
}

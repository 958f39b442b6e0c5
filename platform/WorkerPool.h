#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads for the whole process that run work off the audio and message threads: the
// designs a preparation shares out, the responses built for a running engine, and the release of
// memory a build replaced. Jobs start in the order they were posted, as threads come free. The
// threads start with the first job and end when the process (or the library holding the pool)
// unloads; jobs still queued then are dropped, not run.
//
// Nothing here waits on the message thread. A job may wait for a group of its own (see Group), but
// not for another job to start: every thread may be busy.
class WorkerPool
{
public:
    class Owner;
    class Group;

    // The process's pool: hardware threads less one, at least one and at most four.
    static WorkerPool& shared();

    explicit WorkerPool(int threads);
    ~WorkerPool(); // drops the queued jobs and waits for those running
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; allocates and locks, so never from the audio thread. A job that throws is
    // dropped without effect on the others. With no thread to be had it runs here and now.
    void post(std::function<void()> job);

    // The same for a job that is only worth running while its owner lives: it is dropped when the
    // owner goes or cancels before a thread takes it.
    void post(Owner& owner, std::function<void()> job);

    // Runs `work` on this thread and on up to threadCount() pool threads at once, and returns when
    // every copy has returned; the copies share the work out among themselves (a common counter).
    // Copies no thread has taken by the time this thread is done run here, and find nothing left,
    // so this never waits for a busy pool. Rethrows the first exception a copy threw.
    void shareOut(const std::function<void()>& work);

    // Blocks until nothing is queued and nothing runs. For tests only.
    void drain();

    // Drops the queued jobs (those of a group stay for their waiter) and ends the threads once
    // their jobs return. Later posts drop their jobs. For unloading, and for tests.
    void stop();

    int threadCount() const { return size; }

    // Whether the calling thread is one of this pool's.
    bool onPoolThread() const;

private:
    struct Entry
    {
        std::function<void()> job;
        Owner* owner = nullptr;
        Group* group = nullptr;
    };

    void enqueue(Entry entry);
    void startThreads();
    void run();
    void drop(Owner& owner);
    static void runJob(std::function<void()>& job, std::exception_ptr* failure);

    const int size;
    std::mutex mutex;
    std::condition_variable wake;     // a job was queued, or the pool stops
    std::condition_variable finished; // a job returned or was dropped
    std::deque<Entry> queue;
    std::vector<std::thread> threads;
    int running = 0;
    bool stopping = false;
};

// The jobs of one owner (an engine's module, say). Its end, or cancel(), drops those still queued
// and waits for one that is running, so none runs once the owner is gone; a job that cancels its
// own owner is not waited for.
class WorkerPool::Owner
{
public:
    explicit Owner(WorkerPool& pool = WorkerPool::shared()) : pool(pool) {}
    ~Owner() { cancel(); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    void cancel() { pool.drop(*this); }

private:
    friend class WorkerPool;
    WorkerPool& pool;
    int running = 0; // under the pool's lock
};

// Jobs that one thread shares out and then waits for. wait() runs on the waiting thread those no
// pool thread has started yet, then waits for the rest to return; so it completes with the pool
// busy or stopped, and it never runs anyone else's job. Only the waiting thread posts to a group.
class WorkerPool::Group
{
public:
    explicit Group(WorkerPool& pool = WorkerPool::shared()) : pool(pool) {}
    ~Group(); // waits, dropping any exception
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void post(std::function<void()> job);

    // Returns when every job posted has returned; rethrows the first exception one threw.
    void wait();

private:
    friend class WorkerPool;
    WorkerPool& pool;
    int outstanding = 0; // under the pool's lock
    std::exception_ptr failure;
};

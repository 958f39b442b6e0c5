#pragma once

#include <functional>

// One thread for the whole process that runs jobs off the audio and message threads, in the order
// they were posted: builds that may take a while, and the release of memory a build replaced.
// The thread starts with the first job and ends when the process (or the library holding it)
// unloads. Jobs must not wait for one another: there is only the one thread.
namespace BackgroundWorker
{
// Queues a job; allocates and locks, so never from the audio thread. A job that throws is
// dropped without effect on the others.
void post(std::function<void()> job);

// Blocks until every job posted before the call has run. For tests and teardown only.
void drain();

// Whether the thread has been started in this process.
bool started();
} // namespace BackgroundWorker

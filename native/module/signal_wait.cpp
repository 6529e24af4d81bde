#include <Python.h>
#include <pthread.h>
#include <time.h>

#include "module/signal_wait.h"

#include <cstdlib>

namespace quillon {
namespace {

constexpr long kWaitNanoseconds = 20'000'000;

// Shared by the waiting thread and the job's; the one that leaves last frees it.
struct Shared {
  SignalWaitJob job;
  pthread_mutex_t mutex;
  pthread_cond_t done_signal;
  bool done;       // under mutex
  bool abandoned;  // under mutex: the waiter left; the job's thread cleans up
};

void shared_free(Shared* shared) {
  pthread_cond_destroy(&shared->done_signal);
  pthread_mutex_destroy(&shared->mutex);
  std::free(shared);
}

void* run_job(void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  shared->job.run(shared->job.context);
  pthread_mutex_lock(&shared->mutex);
  shared->done = true;
  const bool abandoned = shared->abandoned;
  pthread_cond_signal(&shared->done_signal);
  pthread_mutex_unlock(&shared->mutex);
  if (abandoned) {
    shared->job.abandon(shared->job.context);
    shared_free(shared);
  }
  return nullptr;
}

// Waits up to kWaitNanoseconds for the job; true once it is done.
bool wait_a_little(Shared* shared) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += kWaitNanoseconds;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  pthread_mutex_lock(&shared->mutex);
  if (!shared->done) pthread_cond_timedwait(&shared->done_signal, &shared->mutex, &until);
  const bool done = shared->done;
  pthread_mutex_unlock(&shared->mutex);
  return done;
}

}  // namespace

bool run_answering_signals(const SignalWaitJob& job) {
  auto* shared = static_cast<Shared*>(std::calloc(1, sizeof(Shared)));
  pthread_attr_t attr;
  bool started = false;
  if (shared != nullptr && pthread_mutex_init(&shared->mutex, nullptr) == 0) {
    if (pthread_cond_init(&shared->done_signal, nullptr) == 0) {
      shared->job = job;
      pthread_t thread;
      if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attr, run_job, shared) == 0;
        pthread_attr_destroy(&attr);
      }
      if (!started) pthread_cond_destroy(&shared->done_signal);
    }
    if (!started) pthread_mutex_destroy(&shared->mutex);
  }
  if (!started) {
    std::free(shared);
    Py_BEGIN_ALLOW_THREADS
    job.run(job.context);
    Py_END_ALLOW_THREADS
    return true;
  }
  for (;;) {
    bool done;
    Py_BEGIN_ALLOW_THREADS
    done = wait_a_little(shared);
    Py_END_ALLOW_THREADS
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
      pthread_mutex_lock(&shared->mutex);
      shared->abandoned = !shared->done;
      const bool finished = shared->done;
      pthread_mutex_unlock(&shared->mutex);
      if (finished) {  // ended meanwhile: its thread has left
        job.abandon(job.context);
        shared_free(shared);
      }
      return false;
    }
  }
  // Done: the job's thread has left the shared record (it unlocked before
  // the wait saw done, and touches it no more when not abandoned).
  shared_free(shared);
  return true;
}

}  // namespace quillon

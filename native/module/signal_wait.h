// Long builds that answer Ctrl-C: a job run on a thread of its own while the
// calling thread waits without the interpreter lock and looks for signals
// every 20 ms. A signal whose handler raises ends the wait at once; the job
// goes on alone and its thread frees what it made when it ends.
#pragma once

namespace quillon {

struct SignalWaitJob {
  void (*run)(void* context);      // the work; needs no interpreter lock
  void (*abandon)(void* context);  // frees what run made, after run
  void* context;
};

// Runs job.run(job.context) and gives true, or gives false with the signal
// handler's exception set: then job.abandon(job.context) runs once job.run
// has ended, on the job's thread. Without a thread to be had, the job runs
// on this one (with the lock released) and no signal ends it. Call with the
// interpreter lock held.
bool run_answering_signals(const SignalWaitJob& job);

}  // namespace quillon

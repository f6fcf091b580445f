// Callbacks: one thread and one bounded FIFO per priority, and a delay
// thread for delayed requests. A full queue refuses a request with
// S_db_bufFull and the platform's line, once per overflow; a record's
// completion (a process callback) is never dropped: it waits beside the
// queue and runs once the thread has emptied it.
#include "callbacks.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "callback.h"
#include "dbAccessDefs.h"
#include "epicsThread.h"
#include "host_state.h"
#include "ioc.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;
using ProcessRoutine = long (*)(dbCommon*);

constexpr int kDefaultQueueSize = 2000;
const char* const kThreadName[NUM_CALLBACK_PRIORITIES] = {"cbLow", "cbMedium", "cbHigh"};
// cbLow sits just below the scan threads' priority band, cbMedium inside it and cbHigh just above
// it.
const unsigned kThreadPriority[NUM_CALLBACK_PRIORITIES] = {epicsThreadPriorityScanLow - 1,
                                                           epicsThreadPriorityScanLow + 4,
                                                           epicsThreadPriorityScanHigh + 1};

// wake serves both directions: requests use it to rouse the thread, and the thread uses it on
// leaving to tell callbacksStop that running has fallen.
struct Queue {
  Mutex mutex;
  CondVar wake;
  std::deque<CALLBACK*> pending GUARDED_BY(mutex);  // at most the queue size
  std::deque<CALLBACK*> completions
      GUARDED_BY(mutex);                    // refused process callbacks, run after pending
  bool overflow GUARDED_BY(mutex) = false;  // refused since the thread last took a request
  bool stopping GUARDED_BY(mutex) = false;
  bool running GUARDED_BY(mutex) = false;  // the thread is in its loop
};

// Each waiting CALLBACK has one entry in due, sorted by time, and where holds the iterator to it,
// so a cancel need not search. The two maps change together under the mutex; a multimap iterator
// stays valid while other entries come and go.
struct Delayed {
  Mutex mutex;
  CondVar wake;
  std::multimap<Clock::time_point, CALLBACK*> due GUARDED_BY(mutex);
  std::unordered_map<CALLBACK*, std::multimap<Clock::time_point, CALLBACK*>::iterator> where
      GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  std::thread thread;  // Callbacks::control's: started and joined under it
};

// callbackSetQueueSize's: a setting of the process, as on the platform, so
// that it holds for the IOC a start-up script or a test makes next. Set
// only while the current IOC's threads do not run.
std::atomic<int> queueSize{kDefaultQueueSize};

}  // namespace

// The current IOC's callback threads and queues.
struct Callbacks {
  Queue queues[NUM_CALLBACK_PRIORITIES];
  Delayed delayed;
  Mutex control;  // held across start and stop
  bool started GUARDED_BY(control) = false;
};

template <>
std::shared_ptr<Callbacks> makePart() {
  return std::make_shared<Callbacks>();
}

namespace {

Callbacks& callbacks() { return Ioc::current().callbacks(); }

// Runs the record's process routine under its lock set. request also compares against this
// function's address to recognise a completion.
void processCallback(CALLBACK* pcb) {
  auto* prec = static_cast<dbCommon*>(pcb->user);
  if (!prec || !prec->rset || !prec->rset->process) return;
  LockSetGuard guard(prec);
  rsetRoutine<ProcessRoutine>(prec->rset->process)(prec);
}

void callbackLoop(void* arg) {
  Queue& q = *static_cast<Queue*>(arg);
  MutexLock lock(q.mutex);
  for (;;) {
    while (!q.stopping && q.pending.empty() && q.completions.empty()) q.wake.wait(lock);
    if (q.stopping) break;
    // Completions get a turn only when pending is empty. The reference is used up before the mutex
    // is released.
    std::deque<CALLBACK*>& from = q.pending.empty() ? q.completions : q.pending;
    CALLBACK* pcb = from.front();
    from.pop_front();
    // Taking one request ends the overflow, so the next one is accepted again and a later overflow
    // gets its own report.
    q.overflow = false;
    // The callback runs without the mutex, so it may itself make requests, even to this same
    // queue.
    lock.unlock();
    if (pcb->callback) pcb->callback(pcb);
    lock.lock();
  }
  q.running = false;
  // Still under the mutex, so callbacksStop cannot see running fall and move on before this notify
  // is done.
  q.wake.notifyAll();
}

// A refused process callback waits beside the queue; any other refused
// request is the caller's to handle (S_db_bufFull).
int request(CALLBACK* pcb, const char* caller) {
  if (!pcb) {
    reportError(std::string(caller) + ": no callback");
    return S_db_notInit;
  }
  const int priority = pcb->priority;
  if (priority < 0 || priority >= NUM_CALLBACK_PRIORITIES) {
    reportError(std::string(caller) + ": invalid priority " + std::to_string(priority));
    return S_db_badLset;
  }
  Callbacks& c = callbacks();
  Queue& q = c.queues[priority];
  const bool completion = pcb->callback == processCallback;
  bool queued = true, report = false;
  {
    MutexLock lock(q.mutex);
    // With a size of 2000, request 2001 finds the queue full: it sets overflow and is reported.
    // Request 2002 is turned away silently. Once the thread takes one, the next request fits, and
    // the one after that is reported again.
    if (!q.overflow && q.pending.size() < static_cast<size_t>(queueSize.load())) {
      q.pending.push_back(pcb);
    } else {
      report = !q.overflow;
      q.overflow = true;
      queued = completion;
      // This deque has no limit, which is what lets a completion be accepted while pending is
      // full.
      if (completion) q.completions.push_back(pcb);
    }
  }
  // Reported after the mutex is released, so writing the message holds up neither the callback
  // thread nor other callers.
  if (report) {
    reportError(std::string("callbackRequest: ") + kThreadName[priority] + " ring buffer full");
  }
  if (!queued) return S_db_bufFull;
  q.wake.notifyOne();
  return 0;
}

// Sleeps until the earliest due time and moves each request that has come due to its priority
// queue. After every wake it looks at the front again, because a new request or a cancel may have
// changed which one is first.
void delayLoop() {
  Delayed& d = callbacks().delayed;
  MutexLock lock(d.mutex);
  for (;;) {
    if (d.stopping) return;
    if (d.due.empty()) {
      d.wake.wait(lock);
      continue;
    }
    auto first = d.due.begin();
    if (first->first > Clock::now()) {
      d.wake.waitUntil(lock, first->first);
      continue;
    }
    CALLBACK* pcb = first->second;
    // Both entries go before the mutex is released: from here on a cancel finds nothing, and the
    // same CALLBACK can be scheduled afresh.
    d.where.erase(pcb);
    d.due.erase(first);
    lock.unlock();
    request(pcb, "callbackRequestDelayed");
    lock.lock();
  }
}

// Does nothing for a callback that is not waiting. One already handed to its priority queue can no
// longer be called back.
void cancel(Delayed& d, CALLBACK* pcb) REQUIRES(d.mutex) {
  auto it = d.where.find(pcb);
  if (it == d.where.end()) return;
  // due goes first, since the iterator to its entry is stored in where.
  d.due.erase(it->second);
  d.where.erase(it);
}

}  // namespace

// A second call while started does nothing. Requests made before the start are kept and run once
// the threads are up.
void callbacksStart() {
  Callbacks& c = callbacks();
  MutexLock control(c.control);
  if (c.started) return;
  for (int p = 0; p < NUM_CALLBACK_PRIORITIES; ++p) {
    Queue& q = c.queues[p];
    {
      MutexLock lock(q.mutex);
      q.stopping = false;
      // Set before the thread exists, so that a stop soon after the start still waits for a thread
      // that has not reached its loop.
      q.running = true;
    }
    if (!epicsThreadCreate(kThreadName[p], kThreadPriority[p],
                           epicsThreadGetStackSize(epicsThreadStackBig), callbackLoop, &q)) {
      MutexLock lock(q.mutex);
      // Without this, callbacksStop would wait forever for a thread that never ran. The other
      // priorities start regardless.
      q.running = false;
      reportError(std::string("iocInit: the callback thread ") + kThreadName[p] +
                  " could not start");
    }
  }
  {
    MutexLock lock(c.delayed.mutex);
    // Must precede the thread's creation, or after an earlier stop delayLoop would return at once.
    c.delayed.stopping = false;
  }
  c.delayed.thread = std::thread(delayLoop);
  c.started = true;
}

// The delay thread is stopped first because it feeds the priority queues. A callback already
// running is waited for, so callbacksStop must not be called from one.
void callbacksStop() {
  Callbacks& c = callbacks();
  MutexLock control(c.control);
  if (!c.started) return;
  {
    MutexLock lock(c.delayed.mutex);
    c.delayed.stopping = true;
  }
  c.delayed.wake.notifyAll();
  c.delayed.thread.join();
  {
    MutexLock lock(c.delayed.mutex);
    c.delayed.due.clear();
    c.delayed.where.clear();
  }
  for (Queue& q : c.queues) {
    MutexLock lock(q.mutex);
    // The loop checks stopping before it takes another request, so at most the current callback
    // finishes and the rest is cleared below.
    q.stopping = true;
    q.wake.notifyAll();
    while (q.running) q.wake.wait(lock);
    q.pending.clear();
    q.completions.clear();
    q.overflow = false;
  }
  c.started = false;
}

}  // namespace kv

extern "C" int callbackSetQueueSize(int size) {
  return kv::cBoundary("callbackSetQueueSize", -1, [&] {
    kv::Callbacks& c = kv::callbacks();
    kv::MutexLock control(c.control);
    // The limit stays fixed while the threads run. A size of 0 would make every request overflow,
    // and a negative one would become a huge limit when request casts it to size_t.
    if (c.started || size < 1) {
      kv::reportError(c.started ? "callbackSetQueueSize: the callback threads already run"
                                : "callbackSetQueueSize: the size must be at least 1");
      return -1;
    }
    kv::queueSize = size;
    return 0;
  });
}

extern "C" int callbackRequest(CALLBACK* pCallback) {
  return kv::cBoundary("callbackRequest", int{S_db_notInit},
                       [&] { return kv::request(pCallback, "callbackRequest"); });
}

// Only fills in the CALLBACK and queues nothing. The priority is checked later, by request.
extern "C" void callbackSetProcess(CALLBACK* pCallback, int priority, void* pRec) {
  kv::cBoundaryVoid("callbackSetProcess", [&] {
    if (!pCallback) return;
    callbackSetCallback(kv::processCallback, pCallback);
    callbackSetPriority(priority, pCallback);
    callbackSetUser(pRec, pCallback);
  });
}

extern "C" void callbackRequestProcessCallback(CALLBACK* pCallback, int priority, void* pRec) {
  kv::cBoundaryVoid("callbackRequestProcessCallback", [&] {
    // A null pCallback is left alone here and then reported by request.
    callbackSetProcess(pCallback, priority, pRec);
    kv::request(pCallback, "callbackRequestProcessCallback");
  });
}

// The priority is read only when the delay has passed and the delay thread calls request.
extern "C" void callbackRequestDelayed(CALLBACK* pCallback, double seconds) {
  kv::cBoundaryVoid("callbackRequestDelayed", [&] {
    if (!pCallback) return;
    kv::Delayed& d = kv::callbacks().delayed;
    // Zero, negative and NaN delays all count as 0, since the comparison fails for each; such a
    // request still goes through the delay thread.
    const auto delay = std::chrono::duration_cast<kv::Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    {
      kv::MutexLock lock(d.mutex);
      // A new request replaces the waiting one: asked for 5 s and again 2 s later for 5 s, the
      // callback comes due once, 7 s after the first call.
      kv::cancel(d, pCallback);
      d.where[pCallback] = d.due.emplace(kv::Clock::now() + delay, pCallback);
    }
    // Needed even when the thread is already sleeping towards a due time, as this one may be
    // earlier.
    d.wake.notifyOne();
  });
}

extern "C" void callbackCancelDelayed(CALLBACK* pCallback) {
  kv::cBoundaryVoid("callbackCancelDelayed", [&] {
    kv::Delayed& d = kv::callbacks().delayed;
    kv::MutexLock lock(d.mutex);
    kv::cancel(d, pCallback);
  });
}

extern "C" void callbackRequestProcessCallbackDelayed(CALLBACK* pCallback, int priority, void* pRec,
                                                      double seconds) {
  kv::cBoundaryVoid("callbackRequestProcessCallbackDelayed", [&] {
    callbackSetProcess(pCallback, priority, pRec);
    callbackRequestDelayed(pCallback, seconds);
  });
}

// The common library's threads, locks, events, queues and timers, called
// through our headers into Debian's libCom: each check passes only when the
// declaration (signature, enum value, class layout) matches the library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cantProceed.h"
#include "epicsEvent.h"
#include "epicsExit.h"
#include "epicsGuard.h"
#include "epicsMessageQueue.h"
#include "epicsMutex.h"
#include "epicsRingBytes.h"
#include "epicsThread.h"
#include "epicsTimer.h"
#include "errlog.h"

namespace {

constexpr double kWait = 10.0;  // seconds: a bound, never a sleep

// A short-lived thread that starts only once epicsThreadCreate has
// returned: this libCom's create still reads the new thread's block after
// starting it, and a thread that had already ended would have freed it.
struct Gated {
  EPICSTHREADFUNC body;
  void* arg;
  epicsEventId go = epicsEventMustCreate(epicsEventEmpty);
};

// The thread frees its gate once the body returns, so the caller must not touch it after the
// trigger below. A body that never returns keeps its gate allocated. The returned id is usable
// only while the thread lives, so a caller that needs it must know that its body has not ended.
epicsThreadId startGated(const char* name, EPICSTHREADFUNC body, void* arg) {
  auto* gate = new Gated{body, arg};
  epicsThreadId id = epicsThreadMustCreate(
      name, epicsThreadPriorityLow, epicsThreadGetStackSize(epicsThreadStackSmall),
      [](void* p) {
        auto* g = static_cast<Gated*>(p);
        epicsEventMustWait(g->go);
        epicsEventDestroy(g->go);
        g->body(g->arg);
        delete g;
      },
      gate);
  epicsEventMustTrigger(gate->go);
  return id;
}

// How far into a buffer the library's constructor writes: the class we
// declare must be at least that large.
template <class T, class... Args>
size_t bytesWrittenByConstructor(Args&&... args) {
  // The buffer is aligned to 16 and holds 256 bytes, so T must fit within both limits. The fill
  // pattern marks bytes that the constructor left alone.
  alignas(16) unsigned char buffer[256];
  std::memset(buffer, 0xA5, sizeof buffer);
  T* object = new (buffer) T(std::forward<Args>(args)...);
  size_t end = 0;
  // The scan covers the whole buffer and keeps the last changed byte, because padding can leave
  // gaps: changes at bytes 0 and 15 give 16. A written byte that happens to equal 0xA5 goes
  // unseen, so the result is a lower bound.
  for (size_t i = 0; i < sizeof buffer; ++i) {
    if (buffer[i] != 0xA5) end = i + 1;
  }
  // Destruction comes after the scan so that nothing the destructor writes is counted.
  object->~T();
  return end;
}

// The new thread fills the plain fields and then triggers done; the test reads them only after
// waiting for done, so they need no lock.
struct ThreadSeen {
  epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
  epicsEventId release = epicsEventMustCreate(epicsEventEmpty);  // the thread lives until then
  std::string name;
  unsigned priority = 0;
  epicsThreadId self = nullptr;
};

// The order matters: the three fields are stored before done is triggered. The wait on release
// then keeps the thread alive while the test still uses its id and looks it up by name.
void recordSelf(void* arg) {
  auto* seen = static_cast<ThreadSeen*>(arg);
  seen->name = epicsThreadGetNameSelf();
  seen->priority = epicsThreadGetPrioritySelf();
  seen->self = epicsThreadGetIdSelf();
  epicsEventMustTrigger(seen->done);
  epicsEventMustWait(seen->release);
}

TEST(CommonThreads, ACreatedThreadRunsWithItsNameAndPriority) {
  // Never destroyed: the thread may still be leaving its last wait.
  static ThreadSeen& seen = *new ThreadSeen;
  epicsThreadId id =
      epicsThreadCreate("kvWorker", epicsThreadPriorityMedium,
                        epicsThreadGetStackSize(epicsThreadStackSmall), recordSelf, &seen);
  ASSERT_NE(id, nullptr);
  // If this times out the fields may still be changing, so the test stops here instead of reading
  // them.
  ASSERT_EQ(epicsEventWaitWithTimeout(seen.done, kWait), epicsEventOK);
  EXPECT_EQ(seen.name, "kvWorker");
  EXPECT_EQ(seen.priority, unsigned{epicsThreadPriorityMedium});
  EXPECT_TRUE(epicsThreadIsEqual(seen.self, id));
  // Four bytes hold three characters and the terminator, so "kvWorker" comes back as "kvW".
  char name[4];
  epicsThreadGetName(id, name, sizeof name);
  EXPECT_STREQ(name, "kvW") << "truncated to the buffer";
  EXPECT_TRUE(epicsThreadIsEqual(epicsThreadGetId("kvWorker"), id));
  EXPECT_FALSE(epicsThreadIsEqual(epicsThreadGetIdSelf(), id));
  // The thread may end from here on, so the uses of its id and the lookup by name stand above this
  // line.
  epicsEventMustTrigger(seen.release);
  EXPECT_LT(epicsThreadGetStackSize(epicsThreadStackSmall),
            epicsThreadGetStackSize(epicsThreadStackBig));
  // The function returns only a status and delivers the priority through this pointer. The result
  // must lie strictly below medium.
  unsigned below = 0;
  EXPECT_EQ(epicsThreadHighestPriorityLevelBelow(epicsThreadPriorityMedium, &below),
            epicsThreadBooleanStatusSuccess);
  EXPECT_LT(below, unsigned{epicsThreadPriorityMedium});
}

// A plain counter is enough to show the once rule: two epicsThreadOnce calls on the same id must
// leave it at 1, not 2.
void countOnce(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST(CommonThreads, OnceRunsOnceAndPrivateDataIsPerThread) {
  static epicsThreadOnceId once = EPICS_THREAD_ONCE_INIT;
  std::atomic<int> runs{0};
  epicsThreadOnce(&once, countOnce, &runs);
  epicsThreadOnce(&once, countOnce, &runs);
  EXPECT_EQ(runs.load(), 1);

  struct Shared {
    epicsThreadPrivateId key = epicsThreadPrivateCreate();
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
    // It starts as a non-null pointer, so reading nullptr later proves that the thread ran and
    // stored what it found under the key.
    void* seenThere = reinterpret_cast<void*>(1);
  } shared;
  int mine = 0;
  // Only this thread sets a value. The other thread reads the same key and must get null, while
  // this one must still find &mine afterwards.
  epicsThreadPrivateSet(shared.key, &mine);
  startGated(
      "kvPrivate",
      [](void* arg) {
        auto* s = static_cast<Shared*>(arg);
        s->seenThere = epicsThreadPrivateGet(s->key);
        epicsEventMustTrigger(s->done);
      },
      &shared);
  // The thread works on a local of this function, so the test waits for done before it reads the
  // result or deletes the key and the event.
  ASSERT_EQ(epicsEventWaitWithTimeout(shared.done, kWait), epicsEventOK);
  EXPECT_EQ(shared.seenThere, nullptr);
  EXPECT_EQ(epicsThreadPrivateGet(shared.key), &mine);
  epicsThreadPrivateDelete(shared.key);
  epicsEventDestroy(shared.done);
}

// Tries the mutex from another thread: what epicsMutexTryLock returned there.
epicsMutexLockStatus tryFromAnotherThread(epicsMutexId mutex) {
  // The attempt needs a second thread because the mutex is recursive: a try by the thread that
  // already holds it would succeed. The status starts as an error, which differs from both results
  // the tests expect.
  struct Try {
    epicsMutexId mutex;
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
    epicsMutexLockStatus status = epicsMutexLockError;
  } t{mutex};
  startGated(
      "kvTry",
      [](void* arg) {
        auto* p = static_cast<Try*>(arg);
        p->status = epicsMutexTryLock(p->mutex);
        // A successful try must be undone by the thread that made it, or the mutex would stay
        // locked after that thread ends.
        if (p->status == epicsMutexLockOK) epicsMutexUnlock(p->mutex);
        epicsEventMustTrigger(p->done);
      },
      &t);
  EXPECT_EQ(epicsEventWaitWithTimeout(t.done, kWait), epicsEventOK);
  epicsEventDestroy(t.done);
  return t.status;
}

TEST(CommonThreads, MutexesAreRecursiveAndExcludeOtherThreads) {
  epicsMutexId m = epicsMutexMustCreate();
  ASSERT_NE(m, nullptr);
  // The hold count goes 1, 2 with the recursive try, 1 after the first unlock and 0 after the
  // second. Only at 0 can the other thread get the mutex.
  EXPECT_EQ(epicsMutexLock(m), epicsMutexLockOK);
  EXPECT_EQ(epicsMutexTryLock(m), epicsMutexLockOK) << "recursive";
  EXPECT_EQ(tryFromAnotherThread(m), epicsMutexLockTimeout);
  epicsMutexUnlock(m);
  EXPECT_EQ(tryFromAnotherThread(m), epicsMutexLockTimeout) << "still held once";
  epicsMutexUnlock(m);
  EXPECT_EQ(tryFromAnotherThread(m), epicsMutexLockOK);
  epicsMutexMustLock(m);
  epicsMutexUnlock(m);
  epicsMutexDestroy(m);
}

// The C++ class wraps one C mutex: a guard holds it, a release lets go.
struct CxxMutexProbe {
  epicsMutex mutex;
  // Returns true when a fresh thread fails to lock the mutex, meaning that somebody else holds it.
  // If that thread never reports, locked stays false and the answer is true, but the failed
  // expectation marks the test.
  bool heldElsewhere() {
    struct Try {
      epicsMutex* m = nullptr;
      epicsEvent done;
      bool locked = false;
    } t;
    t.m = &mutex;
    startGated(
        "kvTryCxx",
        [](void* arg) {
          auto* p = static_cast<Try*>(arg);
          p->locked = p->m->tryLock();
          if (p->locked) p->m->unlock();
          p->done.signal();
        },
        &t);
    EXPECT_TRUE(t.done.wait(kWait));
    return !t.locked;
  }
};

TEST(CommonThreads, TheCxxMutexAndEventMatchTheLibrary) {
  // If our headers declared a class smaller than what the library's constructor fills, creating
  // one would overwrite whatever lies behind it. These checks catch such a mismatch before the
  // objects below are used.
  EXPECT_LE(bytesWrittenByConstructor<epicsMutex>(), sizeof(epicsMutex));
  EXPECT_LE(bytesWrittenByConstructor<epicsEvent>(epicsEventFull), sizeof(epicsEvent));
  CxxMutexProbe probe;
  {
    epicsGuard<epicsMutex> guard(probe.mutex);
    guard.assertIdenticalMutex(probe.mutex);
    EXPECT_TRUE(probe.heldElsewhere());
    {
      // The release unlocks the guard's mutex for the length of this inner block and locks it
      // again at the closing brace, which the next probe confirms.
      epicsGuardRelease<epicsMutex> release(guard);
      EXPECT_FALSE(probe.heldElsewhere());
    }
    EXPECT_TRUE(probe.heldElsewhere());
  }
  EXPECT_FALSE(probe.heldElsewhere());

  epicsEvent full(epicsEventFull);
  // An event created full satisfies exactly one wait, so the first try succeeds and the second
  // finds it empty.
  EXPECT_TRUE(full.tryWait());
  EXPECT_FALSE(full.tryWait());
  EXPECT_FALSE(full.wait(0.01));
  full.signal();
  // This wait has no time limit: it returns only because the signal just before it left the event
  // full.
  full.wait();
}

TEST(CommonThreads, EventsTriggerOnceAndTimeOut) {
  epicsEventId e = epicsEventCreate(epicsEventEmpty);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(epicsEventTryWait(e), epicsEventWaitTimeout);
  EXPECT_EQ(epicsEventWaitWithTimeout(e, 0.01), epicsEventWaitTimeout);
  EXPECT_EQ(epicsEventTrigger(e), epicsEventOK);
  epicsEventSignal(e);  // a second trigger of a full event changes nothing
  EXPECT_EQ(epicsEventWait(e), epicsEventOK);
  // Two triggers came before the single successful wait, yet the event is empty again: it
  // remembers that it was triggered, not how often.
  EXPECT_EQ(epicsEventTryWait(e), epicsEventWaitTimeout);
  epicsEventDestroy(e);
  epicsEventId full = epicsEventMustCreate(epicsEventFull);
  epicsEventMustWait(full);
  epicsEventDestroy(full);
}

TEST(CommonThreads, MessageQueuesCopyBoundedMessages) {
  // The queue holds two messages of at most 8 bytes. With their terminators the texts take 4, 5
  // and 6 bytes, so the third is refused for lack of a slot and not for its length.
  epicsMessageQueueId q = epicsMessageQueueCreate(2, 8);
  ASSERT_NE(q, nullptr);
  char one[] = "one", two[] = "two!", three[] = "three";
  EXPECT_EQ(epicsMessageQueueTrySend(q, one, sizeof one), 0);
  // The send without a limit would block on a full queue; here one of the two slots is still free.
  EXPECT_EQ(epicsMessageQueueSend(q, two, sizeof two), 0);
  EXPECT_EQ(epicsMessageQueueTrySend(q, three, sizeof three), -1) << "full";
  EXPECT_EQ(epicsMessageQueueSendWithTimeout(q, three, sizeof three, 0.01), -1);
  EXPECT_EQ(epicsMessageQueuePending(q), 2);
  // Nine characters and the terminator make 10 bytes, over the maximum of 8. It is sent only once
  // the queue has been emptied, so that a full queue cannot be the cause of the refusal.
  char big[] = "nine char";
  char out[16] = {};
  // A receive returns the length of the message, terminator included, and messages come out in the
  // order they were sent.
  EXPECT_EQ(epicsMessageQueueTryReceive(q, out, sizeof out), int{sizeof one});
  EXPECT_STREQ(out, "one");
  EXPECT_EQ(epicsMessageQueueReceive(q, out, sizeof out), int{sizeof two});
  EXPECT_STREQ(out, "two!");
  EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q, out, sizeof out, 0.01), -1) << "empty";
  EXPECT_EQ(epicsMessageQueueTrySend(q, big, sizeof big), -1) << "longer than the maximum";
  epicsMessageQueueDestroy(q);
}

TEST(CommonThreads, RingBytesStoreAllOrNothing) {
  // The plain and the locked ring must behave alike, so both go through the same steps.
  for (bool locked : {false, true}) {
    epicsRingBytesId ring = locked ? epicsRingBytesLockedCreate(8) : epicsRingBytesCreate(8);
    ASSERT_NE(ring, nullptr);
    char data[] = "abcdef";
    EXPECT_TRUE(epicsRingBytesIsEmpty(ring));
    EXPECT_EQ(epicsRingBytesPut(ring, data, 6), 6);
    // At most two of the requested eight bytes are left beyond the first six unless the ring is
    // larger; the put must return 0 and store no part of the data, as the used count of 6 then
    // confirms.
    EXPECT_EQ(epicsRingBytesPut(ring, data, 6), 0) << "no room for all six";
    EXPECT_EQ(epicsRingBytesUsedBytes(ring), 6);
    EXPECT_EQ(epicsRingBytesFreeBytes(ring), epicsRingBytesSize(ring) - 6);
    // The zeroed buffer supplies the terminator, since a get of four bytes copies only "abcd".
    char out[8] = {};
    EXPECT_EQ(epicsRingBytesGet(ring, out, 4), 4);
    EXPECT_STREQ(out, "abcd");
    // Two bytes remain after the get, but the mark keeps the peak of 6.
    EXPECT_EQ(epicsRingBytesHighWaterMark(ring), 6);
    epicsRingBytesFlush(ring);
    EXPECT_TRUE(epicsRingBytesIsEmpty(ring));
    // (This libCom miscounts a reset while bytes wrap; an empty ring resets to 0.)
    epicsRingBytesResetHighWaterMark(ring);
    EXPECT_EQ(epicsRingBytesHighWaterMark(ring), 0);
    EXPECT_FALSE(epicsRingBytesIsFull(ring));
    epicsRingBytesDelete(ring);
  }
}

TEST(CommonThreads, TimersRunTheirCallbackWhenTheyExpire) {
  epicsTimerQueueId queue = epicsTimerQueueAllocate(0, epicsThreadPriorityMedium);
  ASSERT_NE(queue, nullptr);
  epicsEventId fired = epicsEventMustCreate(epicsEventEmpty);
  // The event is handed over as the callback's argument, so it must outlive the timer; it is
  // destroyed at the end of the test.
  epicsTimerId timer = epicsTimerQueueCreateTimer(
      queue, [](void* arg) { epicsEventMustTrigger(static_cast<epicsEventId>(arg)); }, fired);
  ASSERT_NE(timer, nullptr);
  // The long delay leaves time to cancel before expiry. The bound of 50 leaves ample room for a
  // slow machine, and the short wait after the cancel checks that the callback did not run.
  epicsTimerStartDelay(timer, 100.0);
  EXPECT_GT(epicsTimerGetExpireDelay(timer), 50.0);
  epicsTimerCancel(timer);
  EXPECT_EQ(epicsEventWaitWithTimeout(fired, 0.01), epicsEventWaitTimeout);
  epicsTimerStartDelay(timer, 0.001);
  EXPECT_EQ(epicsEventWaitWithTimeout(fired, kWait), epicsEventOK);
  // The timer goes before the queue it belongs to.
  epicsTimerQueueDestroyTimer(queue, timer);
  epicsTimerQueueRelease(queue);

  // A passive queue runs expired timers only when its owner processes it.
  int runs = 0;
  // The first callback does nothing, so a newly started timer does not cause any processing by
  // itself. The test calls the process function by hand.
  epicsTimerQueuePassiveId passive =
      epicsTimerQueuePassiveCreate([](void*) {}, [](void*) { return 0.0; }, nullptr);
  ASSERT_NE(passive, nullptr);
  epicsTimerId ptimer = epicsTimerQueuePassiveCreateTimer(
      passive, [](void* arg) { ++*static_cast<int*>(arg); }, &runs);
  epicsTimerStartDelay(ptimer, 0.0);
  // The delay of zero makes the timer due at once, but it has not run: starting it does not call
  // the callback. The callback later runs inside the process call on this thread, so a plain int
  // suffices.
  EXPECT_EQ(runs, 0);
  epicsTimerQueuePassiveProcess(passive);
  EXPECT_EQ(runs, 1);
  epicsTimerQueuePassiveDestroyTimer(passive, ptimer);
  epicsTimerQueuePassiveDestroy(passive);
  epicsEventDestroy(fired);
}

TEST(CommonThreads, ThreadExitFunctionsRunLastRegisteredFirst) {
  struct Exits {
    std::vector<int> order;
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
  } exits;
  startGated(
      "kvExits",
      [](void* arg) {
        auto* e = static_cast<Exits*>(arg);
        // The exit functions are lambdas without captures, registered with a null argument, so
        // they reach the vector through this static pointer.
        static Exits* current;
        current = e;
        epicsAtThreadExit([](void*) { current->order.push_back(1); }, nullptr);
        epicsAtThreadExit([](void*) { current->order.push_back(2); }, nullptr);
        // The exit functions run here, inside the body, so the order is complete before done is
        // triggered and the test reads it.
        epicsExitCallAtThreadExits();
        epicsEventMustTrigger(e->done);
      },
      &exits);
  ASSERT_EQ(epicsEventWaitWithTimeout(exits.done, kWait), epicsEventOK);
  EXPECT_EQ(exits.order, (std::vector<int>{2, 1}));
  epicsEventDestroy(exits.done);
}

TEST(CommonThreadsDeathTest, EpicsExitRunsTheExitFunctionsAndExitsWithItsStatus) {
  // The block runs in a child process, so neither the registered functions nor the exit touches
  // the test program itself. The pattern is matched against the child's stderr and demands the
  // reverse of the registration order.
  EXPECT_EXIT(
      {
        epicsAtExit([](void*) { std::fputs("first registered\n", stderr); }, nullptr);
        epicsAtExit([](void*) { std::fputs("last registered\n", stderr); }, nullptr);
        epicsExit(3);
      },
      ::testing::ExitedWithCode(3), "last registered\nfirst registered");
}

// The vector has no lock of its own, so the test reads it only after the flush and the removal of
// this listener.
void collect(void* pvt, const char* message) {
  static_cast<std::vector<std::string>*>(pvt)->push_back(message);
}

// What cannot go on stops its own thread, with a line in the error log; the
// process goes on.
TEST(CommonThreads, MustSucceedAllocatesZeroedAndCantProceedSuspendsTheThread) {
  auto* block = static_cast<unsigned char*>(callocMustSucceed(16, 4, "test block"));
  ASSERT_NE(block, nullptr);
  // 16 elements of 4 bytes make 64 bytes, all of which must be zero.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
  free(block);
  free(mallocMustSucceed(8, "test malloc"));

  std::vector<std::string> messages;
  errlogAddListener(collect, &messages);
  epicsThreadId id = startGated(
      "kvStuck", [](void*) { cantProceed("stuck at %d\n", 42); }, nullptr);
  // The suspension raises no event, so it is polled: 1000 rounds of 0.01 seconds allow about 10
  // seconds. The id stays usable because the suspended thread never leaves its body.
  for (int i = 0; i < 1000 && !epicsThreadIsSuspended(id); ++i) epicsThreadSleep(0.01);
  EXPECT_TRUE(epicsThreadIsSuspended(id));
  // The flush comes before the removal so that messages still waiting in the log reach the
  // listener.
  errlogFlush();
  errlogRemoveListeners(collect, &messages);
  std::string all;
  // The pieces are joined before the search, so it does not matter whether the text came in one
  // message or several.
  for (const std::string& m : messages) all += m;
  EXPECT_NE(all.find("stuck at 42"), std::string::npos) << all;
}

}  // namespace

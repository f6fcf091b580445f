/* Scoped locking for C++: epicsGuard locks a mutex (any class with lock()
 * and unlock()) for its lifetime; epicsGuardRelease unlocks a guarded mutex
 * for its own. */
#ifndef INC_epicsGuard_H
#define INC_epicsGuard_H

#ifdef __cplusplus

template <class T>
class epicsGuardRelease;

template <class T>
class epicsGuard {
 public:
  typedef epicsGuardRelease<T> release_t;
  explicit epicsGuard(T &mutexIn) : pTargetMutex(&mutexIn) { pTargetMutex->lock(); }
  ~epicsGuard() { pTargetMutex->unlock(); }
  /* A caller that was handed a guard checks that it guards this mutex. */
  void assertIdenticalMutex(const T &mutexToVerify) const {
    (void)mutexToVerify;
#ifndef NDEBUG
    if (pTargetMutex != &mutexToVerify) __builtin_trap();
#endif
  }

 private:
  T *pTargetMutex;
  epicsGuard(const epicsGuard &);
  epicsGuard &operator=(const epicsGuard &);
  friend class epicsGuardRelease<T>;
};

template <class T>
class epicsGuardRelease {
 public:
  explicit epicsGuardRelease(epicsGuard<T> &guardIn)
      : guard(guardIn), pTargetMutex(guardIn.pTargetMutex) {
    guard.pTargetMutex = 0;
    pTargetMutex->unlock();
  }
  ~epicsGuardRelease() {
    pTargetMutex->lock();
    guard.pTargetMutex = pTargetMutex;
  }

 private:
  epicsGuard<T> &guard;
  T *pTargetMutex;
  epicsGuardRelease(const epicsGuardRelease &);
  epicsGuardRelease &operator=(const epicsGuardRelease &);
};

#endif /* __cplusplus */

#endif /* INC_epicsGuard_H */

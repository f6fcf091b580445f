// The host's locks: std::mutex and std::recursive_mutex as capabilities the
// thread-safety analysis follows, their guards, and a condition variable
// that waits under a guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

namespace kv {

// std::mutex or std::recursive_mutex as a capability. The analysis treats a
// recursive one as a plain mutex: a nested take it can see is reported.
template <class Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class MutexLock;
  Native m_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a Mutex for a scope; unlock()/lock() open a window inside it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~MutexLock() RELEASE() {}
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~RecursiveMutexLock() RELEASE() { m_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& m_;
};

// Waits release the guard's mutex and hold it again on return, so the
// analysis sees it held throughout. Conditions are tested by the caller in
// a loop, where the analysis sees the lock held (a predicate lambda is a
// function of its own to it).
class CondVar {
 public:
  void wait(MutexLock& held) { cv_.wait(held.lock_); }
  // False on timeout. The deadline is taken by value: the caller's may live
  // in what the lock guards (a queue's first entry), and go while it waits.
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& held, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(held.lock_, deadline) == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kv

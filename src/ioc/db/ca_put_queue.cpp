/*
 * Hands queued links one at a time to the send function on a single thread. push adds a link and
 * wakes run, which marks it in sending_ while it is sent, so that forget can wait out that send.
 * After stop, pushes are dropped until start is called again.
 */
#include "ca_put_queue.h"

#include <algorithm>

namespace kv {

void CaPutQueue::start(std::function<void(CaLinkPvt*)> send) {
  MutexLock lock(mutex_);
  if (thread_.joinable()) return;
  send_ = std::move(send);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void CaPutQueue::push(CaLinkPvt* pvt) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(pvt);
  }
  wake_.notifyOne();
}

void CaPutQueue::forget(CaLinkPvt* pvt) {
  MutexLock lock(mutex_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), pvt), queue_.end());
  while (sending_ == pvt) sent_.wait(lock);
}

void CaPutQueue::stop() {
  std::thread thread;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Moved out so that the join happens without the mutex, which run needs to see stopping_ and
    // return.
    thread.swap(thread_);
  }
  wake_.notifyAll();
  if (thread.joinable()) thread.join();
}

void CaPutQueue::run() {
  for (;;) {
    CaLinkPvt* pvt;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) wake_.wait(lock);
      if (stopping_) return;
      pvt = queue_.front();
      queue_.pop_front();
      sending_ = pvt;
    }
    send_(pvt);
    {
      MutexLock lock(mutex_);
      sending_ = nullptr;
    }
    sent_.notifyAll();
  }
}

}  // namespace kv

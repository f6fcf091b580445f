#include "ca_put_queue.h"

namespace kv {

void CaPutQueue::start(std::function<void(CaLinkPvt*)> send) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  send_ = std::move(send);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void CaPutQueue::push(CaLinkPvt* pvt) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(pvt);
  }
  wake_.notify_one();
}

void CaPutQueue::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    thread.swap(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void CaPutQueue::run() {
  for (;;) {
    CaLinkPvt* pvt;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      pvt = queue_.front();
      queue_.pop_front();
    }
    send_(pvt);
  }
}

}  // namespace kv

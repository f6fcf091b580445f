// Writes over CA links leave record processing through this queue: one
// thread of the host hands them to the link client, so a scan thread never
// calls into libca (whose puts may wait for a congested circuit) while it
// holds a lock set.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "mutex.h"

namespace kv {

struct CaLinkPvt;

class CaPutQueue {
 public:
  // Starts the sending thread; `send` runs on it, outside every lock.
  void start(std::function<void(CaLinkPvt*)> send);
  // Queues one send of the link's pending value. The link keeps at most one
  // entry (CaLinkPvt::Outgoing::queued), so only its newest value goes out. Dropped
  // once stopping.
  void push(CaLinkPvt* pvt);
  // Drops the link's queued send and waits for one in progress: after it,
  // the thread no longer touches pvt.
  void forget(CaLinkPvt* pvt);
  // Stops and joins the thread; what is still queued is not sent.
  void stop();

 private:
  void run();

  Mutex mutex_;
  CondVar wake_;
  CondVar sent_;  // a send ended (forget waits for it)
  std::deque<CaLinkPvt*> queue_ GUARDED_BY(mutex_);
  CaLinkPvt* sending_ GUARDED_BY(mutex_) = nullptr;  // the link being sent now
  bool stopping_ GUARDED_BY(mutex_) = true;
  std::function<void(CaLinkPvt*)> send_;  // set before the thread starts
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace kv

// TestMonitor: the events of one subscription, drained into a history.
#include <chrono>

#include "host.h"
#include "kvTestKit.h"

namespace kv {

// Held through a shared pointer, so copies of a monitor share one subscription and one history.
struct TestMonitor::State {
  std::shared_ptr<Subscription> sub;
  std::vector<TestEvent> events;

  void take(const EventCopy& ev) {
    TestEvent e;
    e.value.dbrType = ev.dbrType;
    e.value.count = ev.count;
    e.value.bytes.assign(ev.data.begin(), ev.data.end());
    e.stat = ev.stat;
    e.sevr = ev.sevr;
    e.time = ev.time;
    e.mask = ev.mask;
    events.push_back(std::move(e));
  }
  // A timeout of 0 takes only what is already queued.
  void drain() {
    std::shared_ptr<const EventCopy> ev;
    while (sub->pop(&ev, 0)) take(*ev);
  }
};

TestMonitor TestMonitor::subscribe(const std::string& pv, unsigned mask,
                                   testkit::Outcome* outcome) {
  Status s;
  TestMonitor m;
  std::shared_ptr<Subscription> sub = kv::subscribe(pv, mask, &s);
  // A monitor without state is still usable: wait gives false, events is empty and clear does
  // nothing.
  if (!sub) {
    *outcome = {s.code() ? s.code() : -1, "monitor " + pv + ": " + s.message()};
    return m;
  }
  *outcome = {};
  m.state_ = std::make_shared<State>();
  m.state_->sub = std::move(sub);
  return m;
}

// n counts the whole history since the last clear, not just new events: with 2 held, wait(3) needs
// one more.
bool TestMonitor::wait(std::size_t n, double timeoutSeconds) {
  if (!state_) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  state_->drain();
  while (state_->events.size() < n) {
    // Each pop gets only the time left to the fixed deadline, so a stream of events cannot stretch
    // the timeout.
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::shared_ptr<const EventCopy> ev;
    if (state_->sub->pop(&ev, left)) state_->take(*ev);
  }
  return state_->events.size() >= n;
}

std::size_t TestMonitor::count() { return events().size(); }

// The reference is to the live history: a later wait, count, events or clear may change it and
// invalidate iterators.
const std::vector<TestEvent>& TestMonitor::events() {
  static const std::vector<TestEvent> none;
  if (!state_) return none;
  state_->drain();
  return state_->events;
}

void TestMonitor::clear() {
  if (!state_) return;
  // Queued events are fetched first, or they would turn up as new ones after the clear.
  state_->drain();
  state_->events.clear();
}

}  // namespace kv

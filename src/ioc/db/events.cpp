// Change events: subscriptions on (record, field address) and db_post_events.
// Posting takes one short internal mutex and never waits for a consumer: a
// full queue drops its oldest event.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "dbEvent.h"
#include "field_access.h"
#include "host_state.h"

namespace kv {

// The host's side of one subscription.
struct SubState {
  dbAddr addr{};
  unsigned mask = 0;
  std::size_t capacity = 1;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  std::deque<std::shared_ptr<const EventCopy>> queue;
  std::uint64_t dropped = 0;
  std::uint64_t received = 0;
  lockRecord* owner = nullptr;  // null once cancelled; guarded by eventsMutex()

  // The notify callback runs under notifyMutex, so that cancel() can promise
  // that no callback is running or will start once it returns.
  std::mutex notifyMutex;
  std::function<void()> notify;  // guarded by notifyMutex
  bool cancelled = false;        // guarded by notifyMutex

  void push(const std::shared_ptr<const EventCopy>& event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queue.size() >= capacity) {
        queue.pop_front();
        ++dropped;
      }
      queue.push_back(event);
      ++received;
    }
    cv.notify_all();
    std::lock_guard<std::mutex> lock(notifyMutex);
    if (!cancelled && notify) notify();
  }
};

namespace {

std::mutex& eventsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// requires: lock set held. The field's value as its subscribers see it now.
std::shared_ptr<const EventCopy> makeCopy(const dbAddr& subAddr, unsigned mask) {
  dbAddr a = subAddr;
  auto ev = std::make_shared<EventCopy>();
  ev->dbrType = a.dbr_field_type;
  ev->mask = mask;
  dbCommon* prec = a.precord;
  ev->stat = prec->stat;
  ev->sevr = prec->sevr;
  ev->time = prec->time;
  if (ev->dbrType < DBR_STRING || ev->dbrType > DBR_ENUM) return ev;  // nothing to read
  long n = 0, offset = 0;
  arrayInfo(&a, &n, &offset);
  n = std::max(0L, std::min(n, std::max(a.no_elements, 1L)));
  ev->data.resize(static_cast<std::size_t>(n * dbrElementSize(ev->dbrType)));
  if (n > 0 && getValue(&a, ev->dbrType, ev->data.data(), &n) != 0) n = 0;
  ev->count = n;
  ev->data.resize(static_cast<std::size_t>(n * dbrElementSize(ev->dbrType)));
  return ev;
}

void detach(SubState& s) {
  lockRecord* r = s.owner;
  if (!r) return;
  auto& subs = r->subs;
  subs.erase(std::remove_if(subs.begin(), subs.end(),
                            [&](const std::shared_ptr<SubState>& p) { return p.get() == &s; }),
             subs.end());
  r->nSubs.store(static_cast<int>(subs.size()), std::memory_order_relaxed);
  s.owner = nullptr;
}

class SubscriptionHandle : public Subscription {
 public:
  explicit SubscriptionHandle(std::shared_ptr<SubState> state) : state_(std::move(state)) {}
  ~SubscriptionHandle() override { cancel(); }

  bool pop(std::shared_ptr<const EventCopy>* event, double timeoutSeconds) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty(); };
    if (!ready()) {
      auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
      state_->cv.wait_for(lock, timeout, ready);
    }
    if (!ready()) return false;
    *event = std::move(state_->queue.front());
    state_->queue.pop_front();
    return true;
  }
  std::size_t pending() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
  }
  std::uint64_t dropped() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
  }
  std::uint64_t received() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
  }
  void setNotify(std::function<void()> notify) override {
    std::lock_guard<std::mutex> lock(state_->notifyMutex);
    if (!state_->cancelled) state_->notify = std::move(notify);
  }
  void cancel() override {
    {
      std::lock_guard<std::mutex> lock(eventsMutex());
      detach(*state_);
    }
    std::lock_guard<std::mutex> lock(state_->notifyMutex);  // waits for a running callback
    state_->cancelled = true;
    state_->notify = nullptr;
  }

 private:
  std::shared_ptr<SubState> state_;
};

}  // namespace

void cancelAllSubscriptions() {
  std::lock_guard<std::mutex> lock(eventsMutex());
  for (auto& r : host().records) {
    for (auto& s : r->subs) s->owner = nullptr;
    r->subs.clear();
    r->nSubs.store(0, std::memory_order_relaxed);
  }
}

std::shared_ptr<Subscription> subscribe(const std::string& pv, unsigned mask, Status* status,
                                        std::size_t capacity, bool initial) {
  auto state = std::make_shared<SubState>();
  if (long st = nameToAddr(pv, &state->addr)) {
    if (status) *status = Status::Error(st, pv + ": " + statusText(st));
    return nullptr;
  }
  state->mask = mask;
  state->capacity = std::max<std::size_t>(capacity, 1);
  lockRecord* r = hostRecord(state->addr.precord);
  // Under the lock set, so that the initial value comes before any post.
  LockSetGuard guard(state->addr.precord);
  {
    std::lock_guard<std::mutex> lock(eventsMutex());
    state->owner = r;
    r->subs.push_back(state);
    r->nSubs.store(static_cast<int>(r->subs.size()), std::memory_order_relaxed);
  }
  if (initial) state->push(makeCopy(state->addr, 0));
  if (status) *status = Status::Ok();
  return std::make_shared<SubscriptionHandle>(state);
}

}  // namespace kv

// requires: the record's lock set held (the value is read at post time).
extern "C" int db_post_events(void* precord, void* pfield, unsigned int mask) {
  return kv::cBoundary("db_post_events", 0, [&] {
    lockRecord* r = kv::hostRecord(static_cast<dbCommon*>(precord));
    if (!r || r->nSubs.load(std::memory_order_relaxed) == 0) return 0;
    std::vector<std::shared_ptr<kv::SubState>> targets;
    {
      std::lock_guard<std::mutex> lock(kv::eventsMutex());
      for (const auto& s : r->subs) {
        if (s->addr.pfield == pfield && (s->mask & mask)) targets.push_back(s);
      }
    }
    if (targets.empty()) return 0;
    std::shared_ptr<const kv::EventCopy> copy = kv::makeCopy(targets.front()->addr, mask);
    for (const auto& s : targets) s->push(copy);
    return 0;
  });
}

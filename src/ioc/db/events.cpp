// Change events: subscriptions on (record, field address) and db_post_events.
// A post makes one copy of the field as it is now (its current count from
// the record support, up to the field's capacity) into a buffer reused from
// the field's pool, and queues that copy on every matching subscription.
// Posting takes the record's events mutex and each subscription's short
// mutex, and never waits for a consumer: a full queue drops its oldest event.
#include <algorithm>
#include <cstring>
#include <deque>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbEvent.h"
#include "field_access.h"
#include "host_reports.h"
#include "host_state.h"
#include "ioc.h"
#include "special.h"

namespace kv {
namespace {

// Event copies of one field whose last holder has let go, kept for the next
// post: steady posting allocates no value buffer and writes no page twice.
// Shared by the subscriptions of the field and by every copy in flight.
class CopyPool : public std::enable_shared_from_this<CopyPool> {
 public:
  std::shared_ptr<EventCopy> take() {
    EventCopy* copy = nullptr;
    {
      MutexLock lock(mutex_);
      if (!free_.empty()) {
        copy = free_.back();
        free_.pop_back();
      }
    }
    if (!copy) copy = new EventCopy;
    std::weak_ptr<CopyPool> pool = weak_from_this();
    return std::shared_ptr<EventCopy>(copy, [pool](EventCopy* c) {
      if (auto p = pool.lock()) {
        if (p->giveBack(c)) return;
      }
      delete c;
    });
  }
  ~CopyPool() {
    for (EventCopy* c : free_) delete c;
  }

 private:
  // A few per field: as many as subscribers hold at once in steady state.
  static constexpr std::size_t kKept = 4;

  bool giveBack(EventCopy* c) {
    MutexLock lock(mutex_);
    if (free_.size() >= kKept) return false;
    free_.push_back(c);
    return true;
  }

  Mutex mutex_;
  std::vector<EventCopy*> free_ GUARDED_BY(mutex_);
};

}  // namespace

// The current IOC's event system: what is not per record.
struct Events {
  // Orders a cancel against cancelAllSubscriptions, which leaves the records
  // to be freed: owner pointers are read and cleared under it. Posts never
  // take it.
  Mutex ownersMutex;
};

template <>
std::shared_ptr<Events> makePart() {
  return std::make_shared<Events>();
}

namespace {

Mutex& ownersMutex() { return Ioc::current().events().ownersMutex; }

}  // namespace

// The host's side of one subscription.
struct SubState {
  dbAddr addr{};  // no_elements: the field's capacity
  unsigned mask = 0;
  std::size_t capacity = 1;
  std::shared_ptr<CopyPool> pool;  // shared by the field's subscriptions

  mutable Mutex mutex;
  CondVar cv;
  int waiting GUARDED_BY(mutex) = 0;  // threads in pop(): a push without them wakes nobody
  std::deque<std::shared_ptr<const EventCopy>> queue GUARDED_BY(mutex);
  std::uint64_t dropped GUARDED_BY(mutex) = 0;
  std::uint64_t received GUARDED_BY(mutex) = 0;
  // The notify callback runs under notifyMutex, so that cancel() can promise
  // that no callback is running or will start once it returns. (Not under
  // mutex: a callback may take the events it is told about.)
  Mutex notifyMutex;
  std::function<void()> notify GUARDED_BY(notifyMutex);
  bool cancelled GUARDED_BY(notifyMutex) = false;
  // Null once cancelled; written under ownersMutex and the record's
  // eventsMutex, so either is enough to read it.
  lockRecord* owner GUARDED_BY(ownersMutex()) = nullptr;

  void push(const std::shared_ptr<const EventCopy>& event) {
    std::shared_ptr<const EventCopy> replaced;  // released after the lock
    {
      MutexLock lock(mutex);
      if (queue.size() >= capacity) {
        replaced = std::move(queue.front());
        queue.pop_front();
        ++dropped;
      }
      queue.push_back(event);
      ++received;
      if (waiting > 0) cv.notifyAll();
    }
    MutexLock lock(notifyMutex);
    if (!cancelled && notify) notify();
  }
};

namespace {

// Copies of at least this many bytes bypass the cache (see snapshot).
constexpr std::size_t kStreamingCopyAbove = 1u << 20;

// The value's bytes into an event copy. A large snapshot is written with
// streaming stores: the posting thread never reads it again, and through
// the cache it would cost a read of every destination line and evict what
// processing uses.
void snapshot(void* dst, const void* src, std::size_t n) {
#if defined(__SSE2__)
  if (n >= kStreamingCopyAbove) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(d) & 15)) & 15;
    std::memcpy(d, s, head);
    std::size_t i = head;
    for (; i + 64 <= n; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
    }
    _mm_sfence();  // visible to the consumers before the copy is queued
    std::memcpy(d + i, s + i, n - i);
    return;
  }
#endif
  std::memcpy(dst, src, n);
}

// The field as it is now: its current count (at most its capacity), its
// type, and the record's alarm state and time.
std::shared_ptr<const EventCopy> makeCopy(SubState& sub, unsigned mask)
    REQUIRES(lockSetOf(sub.addr.precord)) {
  dbAddr a = sub.addr;
  assertLockSetHeld(a.precord);  // a copy of sub's address
  std::shared_ptr<EventCopy> ev = sub.pool->take();
  ev->dbrType = a.dbr_field_type;
  ev->mask = mask;
  ev->count = 0;
  const dbCommon* prec = a.precord;
  ev->stat = prec->stat;
  ev->sevr = prec->sevr;
  ev->time = prec->time;
  if (ev->dbrType < DBR_STRING || ev->dbrType > DBR_ENUM) {  // nothing to read
    ev->data.clear();
    return ev;
  }
  const ArrayWindow window = ArrayWindow::of(&a);
  long n = window.count;
  // A reused buffer of the same size is written once, by the copy: resize
  // fills only what grows.
  const std::size_t bytes = static_cast<std::size_t>(n * dbrElementSize(ev->dbrType));
  ev->data.resize(bytes);
  if (window.offset == 0 && ev->dbrType != DBR_STRING && a.special == SPC_DBADDR) {
    if (bytes > 0) snapshot(ev->data.data(), a.pfield, bytes);  // an array as it lies
  } else if (n > 0 && getValue(&a, ev->dbrType, ev->data.data(), &n) != 0) {
    n = 0;
  }
  ev->count = n;
  ev->data.resize(static_cast<std::size_t>(n * dbrElementSize(ev->dbrType)));
  return ev;
}

// r: s's owner.
void detach(lockRecord* r, SubState& s) REQUIRES(ownersMutex(), r->eventsMutex) {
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
    SubState& s = *state_;
    MutexLock lock(s.mutex);
    if (s.queue.empty() && timeoutSeconds > 0) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeoutSeconds));
      ++s.waiting;
      while (s.queue.empty() && s.cv.waitUntil(lock, deadline)) {
      }
      --s.waiting;
    }
    if (s.queue.empty()) return false;
    *event = std::move(s.queue.front());
    s.queue.pop_front();
    return true;
  }
  std::size_t pending() const override {
    MutexLock lock(state_->mutex);
    return state_->queue.size();
  }
  std::uint64_t dropped() const override {
    MutexLock lock(state_->mutex);
    return state_->dropped;
  }
  std::uint64_t received() const override {
    MutexLock lock(state_->mutex);
    return state_->received;
  }
  void setNotify(std::function<void()> notify) override {
    MutexLock lock(state_->notifyMutex);
    if (!state_->cancelled) state_->notify = std::move(notify);
  }
  void cancel() override {
    {
      MutexLock owners(ownersMutex());
      if (lockRecord* r = state_->owner) {
        MutexLock lock(r->eventsMutex);
        detach(r, *state_);
      }
    }
    std::function<void()> notify;         // destroyed after the lock
    MutexLock lock(state_->notifyMutex);  // waits for a running callback
    state_->cancelled = true;
    notify.swap(state_->notify);
  }

 private:
  std::shared_ptr<SubState> state_;
};

}  // namespace

void cancelAllSubscriptions() {
  MutexLock owners(ownersMutex());
  for (auto& r : host().records) {
    MutexLock lock(r->eventsMutex);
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
  state->addr.no_elements = fieldCapacity(state->addr);
  state->mask = mask;
  state->capacity = std::max<std::size_t>(capacity, 1);
  lockRecord* r = hostRecord(state->addr.precord);
  // Under the lock set, so that the initial value comes before any post.
  LockSetGuard guard(state->addr.precord);
  {
    MutexLock owners(ownersMutex());
    MutexLock lock(r->eventsMutex);
    for (const auto& s : r->subs) {
      if (s->addr.pfield == state->addr.pfield) state->pool = s->pool;
    }
    if (!state->pool) state->pool = std::make_shared<CopyPool>();
    state->owner = r;
    r->subs.push_back(state);
    r->nSubs.store(static_cast<int>(r->subs.size()), std::memory_order_relaxed);
  }
  if (initial) state->push(makeCopy(*state, 0));
  if (status) *status = Status::Ok();
  return std::make_shared<SubscriptionHandle>(state);
}

// Copies under the record's events mutex; each queue's figures under its own.
std::vector<SubscriptionInfo> subscriptionsOf(const dbCommon* precord) {
  std::vector<SubscriptionInfo> list;
  lockRecord* r = hostRecord(precord);
  if (!r) return list;
  MutexLock lock(r->eventsMutex);
  for (const auto& s : r->subs) {
    SubscriptionInfo info;
    const dbFldDes* field = s->addr.pfldDes;
    info.field = field && field->name ? field->name : "";
    info.mask = s->mask;
    MutexLock queue(s->mutex);
    info.pending = s->queue.size();
    info.dropped = s->dropped;
    info.received = s->received;
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace kv

// requires: the record's lock set held (the value is read at post time).
extern "C" int db_post_events(void* precord, void* pfield, unsigned int mask) {
  return kv::cBoundary("db_post_events", 0, [&] {
    lockRecord* r = kv::hostRecord(static_cast<dbCommon*>(precord));
    if (!r || r->nSubs.load(std::memory_order_relaxed) == 0) return 0;
    std::shared_ptr<const kv::EventCopy> copy;  // made for the first match, shared by all
    kv::MutexLock lock(r->eventsMutex);
    for (const auto& s : r->subs) {
      if (s->addr.pfield != pfield || !(s->mask & mask)) continue;
      // precord's field: the caller holds its lock set, as the platform requires.
      kv::assertLockSetHeld(s->addr.precord);
      if (!copy) copy = kv::makeCopy(*s, mask);
      s->push(copy);
    }
    return 0;
  });
}

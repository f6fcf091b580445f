// Change events: subscriptions on (record, field address) and db_post_events.
// A post makes one copy of the field as it is now (its current count from
// the record support, up to the field's capacity) into a buffer reused from
// the field's pool, and queues that copy on every matching subscription.
//
// A post never waits for a subscriber and shares as little as it can with
// them: the record thread may serve many subscribers, each read in a thread
// of its own, and every cache line both sides write passes between cores.
// So each queue is a ring that the poster fills with plain stores (one
// poster at a time: posts hold the record's eventsMutex) and subscribers
// empty; the copy carries how many queues still hold it, set once by the
// poster, instead of a reference count bumped per subscriber; and the
// subscribers are told after all queues are filled, behind one fence.
// A full ring drops its oldest event.
#include <algorithm>
#include <atomic>
#include <cstring>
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

// An event copy and what the queues need around it: how many queues still
// hold it, and the one reference they share while they do (taken by every
// subscriber that takes the copy from its queue, let go by the last queue).
struct QueuedCopy {
  EventCopy copy;
  std::atomic<int> queues{0};
  std::shared_ptr<const EventCopy> keep;

  // One queue lets go. The queues' reference was copied by every taker
  // before its own release, so the last one alone touches it.
  void release() {
    if (queues.fetch_sub(1, std::memory_order_acq_rel) == 1) keep.reset();
  }
};

// Event copies of one field whose last holder has let go, kept for the next
// post: steady posting allocates no value buffer and writes no page twice.
// Shared by the subscriptions of the field and by every copy in flight.
class CopyPool : public std::enable_shared_from_this<CopyPool> {
 public:
  // A copy no queue holds yet, its keep the one reference to it.
  QueuedCopy* take() {
    QueuedCopy* copy = nullptr;
    {
      MutexLock lock(mutex_);
      if (!free_.empty()) {
        copy = free_.back();
        free_.pop_back();
      }
    }
    if (!copy) copy = new QueuedCopy;
    std::weak_ptr<CopyPool> pool = weak_from_this();
    copy->keep = std::shared_ptr<const EventCopy>(&copy->copy, [pool, copy](const EventCopy*) {
      if (auto p = pool.lock()) {
        if (p->giveBack(copy)) return;
      }
      delete copy;
    });
    return copy;
  }
  ~CopyPool() {
    for (QueuedCopy* c : free_) delete c;
  }

 private:
  // A few per field: as many as subscribers hold at once in steady state.
  static constexpr std::size_t kKept = 4;

  bool giveBack(QueuedCopy* c) {
    MutexLock lock(mutex_);
    if (free_.size() >= kKept) return false;
    free_.push_back(c);
    return true;
  }

  Mutex mutex_;
  std::vector<QueuedCopy*> free_ GUARDED_BY(mutex_);
};

// The most events one queue holds, whatever its subscriber asks for: the
// ring is allocated whole.
constexpr std::size_t kMaxQueueDepth = std::size_t{1} << 16;

std::size_t ringSizeFor(std::size_t capacity) {
  std::size_t n = 1;
  while (n < capacity) n <<= 1;
  return n;
}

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
//
// Its queue holds the events [tail, head) in a ring of a power of two
// slots, at most capacity of them. The poster (one at a time, under the
// owner's eventsMutex) writes a slot and then head; takers (one at a time,
// under popMutex) claim the oldest by moving tail on with a compare-and-
// swap, after reading its slot. A full ring's oldest is claimed the same
// way by the poster and dropped: a slot is written again only after tail
// has passed it, so a taker whose claim succeeds read the event it claimed.
struct SubState {
  explicit SubState(std::size_t capacity)
      : capacity(std::clamp<std::size_t>(capacity, 1, kMaxQueueDepth)),
        ringMask(ringSizeFor(this->capacity) - 1),
        slots(new std::atomic<QueuedCopy*>[ringMask + 1]) {}
  ~SubState() {
    // Nobody else refers to it any more: what is still queued goes back.
    for (std::uint64_t t = tail.load(); t != head.load(); ++t) {
      slots[t & ringMask].load()->release();
    }
  }

  // Set before the subscription is shared; read-only afterwards.
  dbAddr addr{};  // no_elements: the field's capacity
  unsigned mask = 0;
  const std::size_t capacity;
  const std::uint64_t ringMask;
  const std::unique_ptr<std::atomic<QueuedCopy*>[]> slots;
  std::shared_ptr<CopyPool> pool;  // shared by the field's subscriptions
  // Takers in a timed pop: a post without them wakes nobody. Written only
  // by those, so it stays off the lines that takers write all the time.
  std::atomic<int> waiting{0};

  // The poster's line: takers only read it.
  alignas(64) std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t tailSeen = 0;  // the poster's last look at tail

  // The takers' line.
  alignas(64) std::atomic<std::uint64_t> tail{0};
  mutable Mutex popMutex;
  CondVar cv;

  // Set, called and cleared under the owner's eventsMutex (posts hold it
  // while they announce), so a cancel that has detached the subscription
  // knows that no callback runs or will start. (Not under popMutex: a
  // callback may take the events it is told about.) The analysis cannot
  // name the owner's mutex here; setNotify, cancel and post take it.
  alignas(64) std::function<void()> notify;
  // Null once cancelled; written under ownersMutex and the record's
  // eventsMutex, so either is enough to read it.
  lockRecord* owner GUARDED_BY(ownersMutex()) = nullptr;

  // Tail first: head read after it is never behind it. A taker that stalled
  // while the poster dropped may leave tail further behind than the ring is
  // deep: never more than capacity are queued.
  std::size_t pending() const {
    const std::uint64_t t = tail.load();
    const std::uint64_t h = head.load();
    return static_cast<std::size_t>(std::min<std::uint64_t>(h - t, capacity));
  }

  // Queues c, holding one of its queue references; the poster's side.
  void put(QueuedCopy* c) {
    const std::uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tailSeen >= capacity) {
      tailSeen = tail.load(std::memory_order_acquire);
      if (h - tailSeen >= capacity) dropOldest(h);
    }
    slots[h & ringMask].store(c, std::memory_order_relaxed);
    head.store(h + 1, std::memory_order_release);
    received.store(received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The poster tells whoever waits or listens, once every queue of the post
  // is filled and fenced (see announceAfter).
  void announce() {
    if (waiting.load(std::memory_order_relaxed) > 0) {
      MutexLock lock(popMutex);
      cv.notifyAll();
    }
    if (notify) notify();
  }

  // The oldest event, if any; the taker's side.
  bool take(std::shared_ptr<const EventCopy>* event) REQUIRES(popMutex) {
    std::uint64_t t = tail.load(std::memory_order_acquire);
    // seq_cst: a taker that found the ring empty and then waits or is
    // re-armed must not miss a post that did not see it (see announceAfter).
    while (t != head.load(std::memory_order_seq_cst)) {
      QueuedCopy* c = slots[t & ringMask].load(std::memory_order_acquire);
      if (tail.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        *event = c->keep;
        c->release();
        return true;
      }
    }
    return false;
  }

 private:
  // The ring is full at h: claims the oldest as a taker would, unless a
  // taker made room meanwhile.
  void dropOldest(std::uint64_t h) {
    std::uint64_t t = tailSeen;
    while (h - t >= capacity) {
      QueuedCopy* oldest = slots[t & ringMask].load(std::memory_order_acquire);
      if (tail.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        oldest->release();
        dropped.store(dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        ++t;
      }
    }
    tailSeen = t;
  }
};

namespace {

// After the post's queues are filled: one fence orders every put before
// every look at a taker's state (waiting here, a consumer's own "already
// told" flag in its notify), as a taker orders its own state before its
// look at head. One fence per post, not one per subscriber.
void announceAfter(const std::vector<std::shared_ptr<SubState>>& subs, unsigned mask) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// ThreadSanitizer does not model fences, and g++ says so in that build:
// what this one orders is all atomics, so there is no race for it to miss.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  for (const auto& s : subs) {
    if (s->mask & mask) s->announce();
  }
}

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
QueuedCopy* fillCopy(QueuedCopy* queued, dbAddr& a, unsigned mask) REQUIRES(lockSetOf(a.precord)) {
  EventCopy* ev = &queued->copy;
  ev->dbrType = a.dbr_field_type;
  ev->mask = mask;
  ev->count = 0;
  const dbCommon* prec = a.precord;
  ev->stat = prec->stat;
  ev->sevr = prec->sevr;
  ev->time = prec->time;
  if (ev->dbrType < DBR_STRING || ev->dbrType > DBR_ENUM) {  // nothing to read
    ev->data.clear();
    return queued;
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
  return queued;
}

QueuedCopy* makeCopy(SubState& sub, unsigned mask) REQUIRES(lockSetOf(sub.addr.precord)) {
  dbAddr a = sub.addr;
  assertLockSetHeld(a.precord);  // a copy of sub's address
  QueuedCopy* queued = sub.pool->take();
  try {
    return fillCopy(queued, a, mask);
  } catch (...) {
    queued->keep.reset();  // back to the pool: no queue holds it
    throw;
  }
}

FieldSubscriptions* fieldOf(lockRecord* r, const void* pfield) REQUIRES(r->eventsMutex) {
  for (FieldSubscriptions& f : r->subscribed) {
    if (f.pfield == pfield) return &f;
  }
  return nullptr;
}

void countSubscriptions(lockRecord* r) REQUIRES(r->eventsMutex) {
  int n = 0;
  for (const FieldSubscriptions& f : r->subscribed) n += static_cast<int>(f.subs.size());
  r->nSubs.store(n, std::memory_order_relaxed);
}

// r: s's owner.
void detach(lockRecord* r, SubState& s) REQUIRES(ownersMutex(), r->eventsMutex) {
  if (FieldSubscriptions* f = fieldOf(r, s.addr.pfield)) {
    auto& subs = f->subs;
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](const std::shared_ptr<SubState>& p) { return p.get() == &s; }),
               subs.end());
    if (subs.empty()) {
      r->subscribed.erase(r->subscribed.begin() + (f - r->subscribed.data()));
    }
  }
  countSubscriptions(r);
  s.owner = nullptr;
}

class SubscriptionHandle : public Subscription {
 public:
  explicit SubscriptionHandle(std::shared_ptr<SubState> state) : state_(std::move(state)) {}
  ~SubscriptionHandle() override { cancel(); }

  bool pop(std::shared_ptr<const EventCopy>* event, double timeoutSeconds) override {
    SubState& s = *state_;
    MutexLock lock(s.popMutex);
    if (s.take(event)) return true;
    if (timeoutSeconds <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    // Counted before the ring is looked at again, so that a post either is
    // seen now or sees the waiter (see announceAfter).
    s.waiting.fetch_add(1);
    bool taken = false;
    while (!(taken = s.take(event))) {
      if (!s.cv.waitUntil(lock, deadline)) {
        taken = s.take(event);
        break;
      }
    }
    s.waiting.fetch_sub(1);
    return taken;
  }
  std::size_t pending() const override { return state_->pending(); }
  std::uint64_t dropped() const override { return state_->dropped.load(); }
  std::uint64_t received() const override { return state_->received.load(); }
  void setNotify(std::function<void()> notify) override {
    std::function<void()> old;  // destroyed after the locks
    MutexLock owners(ownersMutex());
    if (lockRecord* r = state_->owner) {  // none once cancelled: nothing to call it
      MutexLock lock(r->eventsMutex);
      old.swap(state_->notify);
      state_->notify = std::move(notify);
    }
  }
  void cancel() override {
    std::function<void()> notify;  // destroyed after the locks
    MutexLock owners(ownersMutex());
    if (lockRecord* r = state_->owner) {
      // Waits for a post that is announcing: none reaches it afterwards.
      MutexLock lock(r->eventsMutex);
      detach(r, *state_);
      notify.swap(state_->notify);
    }
  }

 private:
  std::shared_ptr<SubState> state_;
};

}  // namespace

void cancelAllSubscriptions() {
  MutexLock owners(ownersMutex());
  for (auto& r : host().records) {
    MutexLock lock(r->eventsMutex);
    for (auto& f : r->subscribed) {
      for (auto& s : f.subs) s->owner = nullptr;
    }
    r->subscribed.clear();
    r->nSubs.store(0, std::memory_order_relaxed);
  }
}

std::shared_ptr<Subscription> subscribe(const std::string& pv, unsigned mask, Status* status,
                                        std::size_t capacity, bool initial) {
  dbAddr addr{};
  if (long st = nameToAddr(pv, &addr)) {
    if (status) *status = Status::Error(st, pv + ": " + statusText(st));
    return nullptr;
  }
  auto state = std::make_shared<SubState>(capacity);
  state->addr = addr;
  state->addr.no_elements = fieldCapacity(state->addr);
  state->mask = mask;
  lockRecord* r = hostRecord(state->addr.precord);
  // Under the lock set, so that the initial value comes before any post.
  LockSetGuard guard(state->addr.precord);
  {
    MutexLock owners(ownersMutex());
    MutexLock lock(r->eventsMutex);
    FieldSubscriptions* field = fieldOf(r, state->addr.pfield);
    if (!field) {
      r->subscribed.push_back(FieldSubscriptions{state->addr.pfield, {}});
      field = &r->subscribed.back();
      state->pool = std::make_shared<CopyPool>();
    } else {
      state->pool = field->subs.front()->pool;
    }
    state->owner = r;
    field->subs.push_back(state);
    countSubscriptions(r);
  }
  if (initial) {
    MutexLock lock(r->eventsMutex);  // the queue's one poster at a time
    QueuedCopy* copy = makeCopy(*state, 0);
    copy->queues.store(1, std::memory_order_relaxed);
    state->put(copy);  // nobody to tell yet: the notify comes later
  }
  if (status) *status = Status::Ok();
  return std::make_shared<SubscriptionHandle>(state);
}

// Copies under the record's events mutex.
std::vector<SubscriptionInfo> subscriptionsOf(const dbCommon* precord) {
  std::vector<SubscriptionInfo> list;
  lockRecord* r = hostRecord(precord);
  if (!r) return list;
  MutexLock lock(r->eventsMutex);
  for (const FieldSubscriptions& f : r->subscribed) {
    for (const auto& s : f.subs) {
      SubscriptionInfo info;
      const dbFldDes* field = s->addr.pfldDes;
      info.field = field && field->name ? field->name : "";
      info.mask = s->mask;
      info.pending = s->pending();
      info.dropped = s->dropped.load();
      info.received = s->received.load();
      list.push_back(std::move(info));
    }
  }
  return list;
}

namespace {

// Queues one copy of the field on each of its subscriptions that take one of
// mask's events, then tells them.
void post(lockRecord* r, const void* pfield, unsigned mask) REQUIRES(r->eventsMutex) {
  FieldSubscriptions* field = fieldOf(r, pfield);
  if (!field) return;
  int matching = 0;
  for (const auto& s : field->subs) matching += (s->mask & mask) != 0;
  if (matching == 0) return;
  SubState& first = *field->subs.front();
  // The field's record: the caller holds its lock set, as the platform requires.
  assertLockSetHeld(first.addr.precord);
  QueuedCopy* copy = makeCopy(first, mask);
  copy->queues.store(matching, std::memory_order_relaxed);  // before any queue shows it
  for (const auto& s : field->subs) {
    if (s->mask & mask) s->put(copy);
  }
  announceAfter(field->subs, mask);
}

}  // namespace
}  // namespace kv

// requires: the record's lock set held (the value is read at post time).
extern "C" int db_post_events(void* precord, void* pfield, unsigned int mask) {
  return kv::cBoundary("db_post_events", 0, [&] {
    lockRecord* r = kv::hostRecord(static_cast<dbCommon*>(precord));
    if (!r || r->nSubs.load(std::memory_order_relaxed) == 0) return 0;
    kv::MutexLock lock(r->eventsMutex);
    kv::post(r, pfield, mask);
    return 0;
  });
}

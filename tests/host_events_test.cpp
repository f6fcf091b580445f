// Change events: subscriptions get the value at post time, in order, by mask,
// with alarm state and time; the queue is bounded and never blocks a post.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbEvent.h"
#include "host_reports.h"
#include "kvTestRecord.h"
#include "recGbl.h"
#include "test_host.h"

namespace kv::test {
namespace {

class Events : public ::testing::Test {
 protected:
  Events() : host_(false, true) {
    host_.loadRecords(R"(
      record(kvTest, "t") { field(NELM, "4") }
    )");
    host_.init();
  }
  TestHost host_;
};

TEST_F(Events, PostsArriveInOrderFilteredByMask) {
  Monitor values = host_.monitor("t.VAL", DBE_VALUE);
  Monitor alarms = host_.monitor("t.VAL", DBE_ALARM);
  for (double v : {1.0, 2.0, 3.0}) host_.putOk("t.VAL", v);  // pp: each put processes
  ASSERT_TRUE(values.wait(3));
  const auto& h = values.history();
  ASSERT_EQ(h.size(), 3u);
  double seen[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(h[i]->dbrType, DBR_DOUBLE);
    ASSERT_EQ(h[i]->count, 1);
    std::memcpy(&seen[i], h[i]->data.data(), sizeof(double));
    EXPECT_TRUE(h[i]->mask & DBE_VALUE);
  }
  EXPECT_EQ(seen[0], 1.0);
  EXPECT_EQ(seen[1], 2.0);
  EXPECT_EQ(seen[2], 3.0);
  // Only the first processing changed the alarm (UDF INVALID -> none).
  EXPECT_EQ(alarms.count(), 1u);
  EXPECT_EQ(alarms.history()[0]->sevr, epicsSevNone);
}

TEST_F(Events, TheCopyCarriesAlarmAndTimeAndIsSharedBySubscribers) {
  const epicsTimeStamp now = host_.setClock(epicsTimeStamp{1000, 42});
  Monitor a = host_.monitor("t.VAL");
  Monitor b = host_.monitor("t.VAL");
  Monitor other = host_.monitor("t.LVAL");
  host_.putOk("t.VAL", 5.0);
  ASSERT_TRUE(a.wait(1));
  ASSERT_TRUE(b.wait(1));
  EXPECT_EQ(a.history()[0], b.history()[0]);  // one copy per post
  const EventCopy& ev = *a.history()[0];
  EXPECT_EQ(ev.time.secPastEpoch, now.secPastEpoch);
  EXPECT_EQ(ev.time.nsec, now.nsec);
  EXPECT_EQ(ev.stat, epicsAlarmNone);
  EXPECT_EQ(ev.sevr, epicsSevNone);
  EXPECT_EQ(a.last<double>(), 5.0);
  EXPECT_EQ(other.count(), 0u);
}

TEST_F(Events, AFieldPutIsPostedUnlessProcessingPostsIt) {
  Monitor lval = host_.monitor("t.LVAL", DBE_LOG);
  Monitor val = host_.monitor("t.VAL", DBE_VALUE);
  host_.putOk("t.LVAL", epicsInt32{8});
  ASSERT_TRUE(lval.wait(1));
  EXPECT_EQ(lval.last<epicsInt32>(), 8);
  EXPECT_EQ(lval.history()[0]->mask, unsigned{DBE_VALUE | DBE_LOG});
  host_.putOk("t.VAL", 1.5);  // VAL is pp(TRUE): posted once, by the processing
  ASSERT_TRUE(val.wait(1));
  EXPECT_FALSE(val.wait(2, 0.05));
}

TEST_F(Events, ArraySubscriptionsFollowTheBufferAndItsCount) {
  Monitor arr = host_.monitor("t.ARR");
  host_.putOk("t.ARR", std::vector<double>{1, 2, 3});
  ASSERT_TRUE(arr.wait(1));
  const EventCopy& ev = *arr.history()[0];
  EXPECT_EQ(ev.count, 3);  // NORD, from get_array_info
  ASSERT_EQ(ev.data.size(), 3 * sizeof(double));
  double v[3];
  std::memcpy(v, ev.data.data(), sizeof v);
  EXPECT_EQ(v[2], 3.0);
  // Posted against the buffer's address, as record support posts it.
  dbCommon* prec = host_.record("t");
  dbScanLock(prec);
  db_post_events(prec, host_.recordAs<kvTestRecord>("t")->arr, DBE_VALUE);
  db_post_events(prec, &host_.recordAs<kvTestRecord>("t")->arr, DBE_VALUE);  // the member: no one
  dbScanUnlock(prec);
  EXPECT_TRUE(arr.wait(2));
  EXPECT_FALSE(arr.wait(3, 0.05));
}

TEST_F(Events, AFullQueueDropsTheOldestAndCounts) {
  Status st;
  auto sub = subscribe("t.LVAL", DBE_VALUE, &st, 3);
  ASSERT_TRUE(sub) << st.message();
  for (epicsInt32 i = 1; i <= 5; ++i) host_.putOk("t.LVAL", i);
  EXPECT_EQ(sub->pending(), 3u);
  EXPECT_EQ(sub->dropped(), 2u);
  EXPECT_EQ(sub->received(), 5u);
  Monitor m(sub);
  EXPECT_EQ(m.count(), 3u);
  epicsInt32 first;
  std::memcpy(&first, m.history()[0]->data.data(), sizeof first);
  EXPECT_EQ(first, 3);
}

// A depth of 0 holds one event; any depth past the largest holds the largest.
TEST_F(Events, AQueueDepthOutOfRangeIsBroughtIntoIt) {
  Status st;
  auto none = subscribe("t.LVAL", DBE_VALUE, &st, 0);
  auto huge = subscribe("t.LVAL", DBE_VALUE, &st, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(none && huge);
  for (epicsInt32 i = 1; i <= 3; ++i) host_.putOk("t.LVAL", i);
  EXPECT_EQ(none->pending(), 1u);
  EXPECT_EQ(none->dropped(), 2u);
  EXPECT_EQ(huge->pending(), 3u);
  EXPECT_EQ(huge->dropped(), 0u);
}

// The poster and takers on other cores, one per subscription of the field:
// each sees a strictly rising sequence, never more queued than its depth,
// and every post taken or counted dropped; a copy shared by several queues
// goes back once (ASan and the leak checker see a double or a missing one).
TEST_F(Events, TakersRacingThePosterLoseNothingUncounted) {
  constexpr epicsInt32 kPosts = 20000;
  const struct {
    std::size_t depth;
    int subscribers;
  } cases[] = {{4, 1}, {1, 3}, {2, 3}};
  dbCommon* prec = host_.record("t");
  kvTestRecord* rec = host_.recordAs<kvTestRecord>("t");
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", " + std::to_string(c.subscribers) +
                 " subscribers");
    std::vector<std::shared_ptr<Subscription>> subs;
    for (int i = 0; i < c.subscribers; ++i) {
      Status st;
      subs.push_back(subscribe("t.LVAL", DBE_VALUE, &st, c.depth));
      ASSERT_TRUE(subs.back()) << st.message();
    }
    dbScanLock(prec);
    rec->lval = 0;
    dbScanUnlock(prec);
    std::atomic<bool> done{false};
    struct Seen {
      std::uint64_t taken = 0;
      epicsInt32 last = 0;
      bool rising = true, withinDepth = true;
    };
    std::vector<Seen> seen(subs.size());
    std::vector<std::thread> takers;
    for (std::size_t k = 0; k < subs.size(); ++k) {
      takers.emplace_back([&, k] {
        Subscription& sub = *subs[k];
        Seen& s = seen[k];
        std::shared_ptr<const EventCopy> ev;
        while (!done || sub.pending() > 0) {
          s.withinDepth = s.withinDepth && sub.pending() <= c.depth;
          if (!sub.pop(&ev, 0.001)) continue;
          epicsInt32 v;
          std::memcpy(&v, ev->data.data(), sizeof v);
          s.rising = s.rising && v > s.last;
          s.last = v;
          ++s.taken;
        }
      });
    }
    for (epicsInt32 i = 1; i <= kPosts; ++i) {
      dbScanLock(prec);
      rec->lval = i;
      db_post_events(prec, &rec->lval, DBE_VALUE);
      dbScanUnlock(prec);
    }
    done = true;
    for (std::thread& t : takers) t.join();
    for (std::size_t k = 0; k < subs.size(); ++k) {
      EXPECT_TRUE(seen[k].rising) << k;
      EXPECT_TRUE(seen[k].withinDepth) << k;
      EXPECT_EQ(seen[k].last, kPosts) << k;
      EXPECT_EQ(subs[k]->received(), std::uint64_t{kPosts}) << k;
      EXPECT_EQ(seen[k].taken + subs[k]->dropped(), std::uint64_t{kPosts}) << k;
    }
  }
}

// Subscriptions on one field come and go while others stay: each keeps its
// own mask, and a field whose last one went takes new ones.
TEST_F(Events, SubscriptionsOnOneFieldComeAndGoIndependently) {
  Status st;
  auto a = subscribe("t.VAL", DBE_VALUE, &st);
  auto b = subscribe("t.VAL", DBE_ALARM, &st);
  auto c = subscribe("t.VAL", DBE_VALUE, &st);
  auto d = subscribe("t.LVAL", DBE_VALUE, &st);
  ASSERT_TRUE(a && b && c && d);
  a->cancel();
  host_.putOk("t.VAL", 1.0);  // the first processing also clears UDF's alarm
  EXPECT_EQ(a->pending(), 0u);
  EXPECT_EQ(b->pending(), 1u);
  EXPECT_EQ(c->pending(), 1u);
  EXPECT_EQ(d->pending(), 0u);
  host_.putOk("t.VAL", 2.0);
  EXPECT_EQ(b->pending(), 1u);
  EXPECT_EQ(c->pending(), 2u);
  b->cancel();
  c->cancel();
  auto e = subscribe("t.VAL", DBE_VALUE, &st);
  ASSERT_TRUE(e);
  host_.putOk("t.VAL", 3.0);
  Monitor m(e);
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(m.last<double>(), 3.0);
  const auto left = subscriptionsOf(host_.record("t"));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].field, "LVAL");
  EXPECT_EQ(left[1].field, "VAL");
}

// Cancel while another thread posts flat out: once cancel returns, the
// notify callback is not running and is not called again.
TEST_F(Events, NoNotifyRunsOnceCancelHasReturned) {
  dbCommon* prec = host_.record("t");
  kvTestRecord* rec = host_.recordAs<kvTestRecord>("t");
  for (int round = 0; round < 20; ++round) {
    Status st;
    auto sub = subscribe("t.LVAL", DBE_VALUE, &st, 4);
    ASSERT_TRUE(sub);
    std::atomic<int> running{0}, calls{0};
    std::atomic<bool> cancelled{false}, late{false};
    sub->setNotify([&] {
      ++running;
      if (cancelled) late = true;
      ++calls;
      std::this_thread::yield();  // a window for a cancel that does not wait
      --running;
    });
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      for (epicsInt32 i = 1; !stop; ++i) {
        dbScanLock(prec);
        rec->lval = i;
        db_post_events(prec, &rec->lval, DBE_VALUE);
        dbScanUnlock(prec);
      }
    });
    while (calls < 10) std::this_thread::yield();
    sub->cancel();
    const int runningAfterCancel = running;
    cancelled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    poster.join();
    EXPECT_EQ(runningAfterCancel, 0) << "round " << round;
    EXPECT_FALSE(late) << "round " << round;
  }
}

// A taker waiting in pop is woken by a post from another thread, well
// before its timeout.
TEST_F(Events, AWaitingTakerIsWokenByAPost) {
  Status st;
  auto sub = subscribe("t.LVAL", DBE_VALUE, &st);
  ASSERT_TRUE(sub);
  for (epicsInt32 round = 1; round <= 20; ++round) {
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      host_.putOk("t.LVAL", round);
    });
    std::shared_ptr<const EventCopy> ev;
    const auto t0 = std::chrono::steady_clock::now();
    const bool got = sub->pop(&ev, 30.0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    poster.join();
    ASSERT_TRUE(got);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "round " << round;
  }
}

// What a taker holds stays valid after its subscription is gone; what was
// still queued goes back with the subscription (the leak checker sees it).
TEST_F(Events, ATakenEventOutlivesItsSubscription) {
  std::shared_ptr<const EventCopy> kept;
  {
    Status st;
    auto sub = subscribe("t.LVAL", DBE_VALUE, &st, 8);
    ASSERT_TRUE(sub);
    for (epicsInt32 i = 1; i <= 3; ++i) host_.putOk("t.LVAL", i);
    ASSERT_TRUE(sub->pop(&kept, 0));
  }
  host_.putOk("t.LVAL", epicsInt32{9});
  epicsInt32 v;
  std::memcpy(&v, kept->data.data(), sizeof v);
  EXPECT_EQ(v, 1);
}

TEST_F(Events, CancelAndInitialValue) {
  host_.putOk("t.LVAL", epicsInt32{4});
  Status st;
  auto sub = subscribe("t.LVAL", DBE_VALUE, &st, 8, true);
  ASSERT_TRUE(sub);
  Monitor m(sub);
  ASSERT_TRUE(m.wait(1));
  EXPECT_EQ(m.history()[0]->mask, 0u);
  EXPECT_EQ(m.last<epicsInt32>(), 4);
  int notified = 0;
  sub->setNotify([&] { ++notified; });
  host_.putOk("t.LVAL", epicsInt32{5});
  EXPECT_EQ(notified, 1);
  sub->cancel();
  host_.putOk("t.LVAL", epicsInt32{6});
  EXPECT_EQ(m.count(), 2u);
  EXPECT_FALSE(subscribe("t.NOPE", DBE_VALUE, &st));
  EXPECT_EQ(st.code(), S_db_notFound);
}

TEST_F(Events, ResetAlarmsMakesThePendingAlarmCurrent) {
  Monitor stat = host_.monitor("t.STAT", DBE_ALARM);
  Monitor sevr = host_.monitor("t.SEVR", DBE_VALUE);
  dbCommon* prec = host_.record("t");
  dbScanLock(prec);
  EXPECT_EQ(recGblSetSevr(prec, epicsAlarmHigh, epicsSevMinor), 1);
  EXPECT_EQ(recGblSetSevr(prec, epicsAlarmLow, epicsSevMinor), 0);  // not higher
  EXPECT_EQ(recGblResetAlarms(prec), DBE_ALARM);
  EXPECT_EQ(prec->stat, epicsAlarmHigh);
  EXPECT_EQ(prec->sevr, epicsSevMinor);
  EXPECT_EQ(prec->nsta, 0);
  EXPECT_EQ(prec->nsev, 0);
  recGblSetSevr(prec, epicsAlarmHigh, epicsSevMinor);
  EXPECT_EQ(recGblResetAlarms(prec), 0);  // unchanged: nothing posted
  dbScanUnlock(prec);
  EXPECT_EQ(stat.count(), 1u);
  EXPECT_EQ(sevr.count(), 1u);
  EXPECT_EQ(stat.last<epicsUInt16>(), epicsAlarmHigh);  // menus post their index
}

}  // namespace
}  // namespace kv::test

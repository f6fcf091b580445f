// The per-connection protocol state on a fake set of process variables: the
// connection sequence, reads and writes, subscriptions and their end, flow
// control, access rights and their changes, and malformed requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/circuit.h"
#include "core/wire.h"

namespace kv::ca {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A process variable of doubles (or any one base type) held in memory.
struct FakePv {
  std::uint16_t type = dbr::kDouble;
  // The channel's largest count. A request for 11 elements is refused because of it, whereas the
  // size of values is the current count and may be smaller.
  std::uint32_t maxCount = 10;
  std::vector<double> values{1.5};
  // Changing this field tells nobody. A circuit sees the new rights once it asks again, prompted
  // by accessNotify or by a new provider generation.
  std::uint32_t rights = kRightRead | kRightWrite;
  std::uint32_t writeStatus = eca::kNormal;
  // One slot, not a list: the channel that called watchAccess last is the one notified.
  std::function<void()> accessNotify;
  // Shared by the variable and the monitor reading it. Because the variable holds its own
  // reference, a post after the monitor is gone still has a valid queue to push to.
  struct Queue {
    std::deque<std::vector<double>> updates;
    std::function<void()> notify;
  };
  // Entries stay after a cancel, so later posts still call the old notify. The circuit has to cope
  // with such late calls, and the cancel and replace tests below depend on that.
  std::vector<std::shared_ptr<Queue>> monitors;

  // The value is queued before notify runs, so whoever is woken finds it there. Each queue gets
  // its own copy and is drained at its own pace.
  void post(std::vector<double> v) {
    values = std::move(v);
    for (auto& q : monitors) {
      q->updates.push_back(values);
      q->notify();
    }
  }
};

// Gives exactly count elements, cutting the vector or filling up with zeros: {1, 2, 3} with count
// 5 becomes 1, 2, 3, 0, 0. The bytes are moved into the result, so it does not point into a local
// buffer.
DbrValue doubles(const std::vector<double>& v, std::uint32_t count) {
  std::vector<std::uint8_t> bytes(count * sizeof(double), 0);
  std::memcpy(bytes.data(), v.data(), std::min<std::size_t>(v.size(), count) * sizeof(double));
  DbrValue out;
  out.count = count;
  out.own(std::move(bytes));
  return out;
}

// Hands out queued updates one per call. A count of 0 takes the size of each update as it comes,
// so the length may change from one update to the next.
class FakeMonitor : public Monitor {
 public:
  FakeMonitor(std::shared_ptr<FakePv::Queue> q, std::uint32_t count) : q_(q), count_(count) {}
  bool next(bool latestOnly, DbrValue* value, std::uint32_t* status) override {
    // Has to come first: with an empty queue the erase below would form an iterator before the
    // beginning.
    if (q_->updates.empty()) return false;
    // Drops all but the newest entry. With 10, 11 and 12 queued, 12 alone is left and is returned.
    if (latestOnly) q_->updates.erase(q_->updates.begin(), q_->updates.end() - 1);
    auto v = q_->updates.front();
    q_->updates.pop_front();
    *value = doubles(v, count_ ? count_ : static_cast<std::uint32_t>(v.size()));
    *status = eca::kNormal;
    return true;
  }

 private:
  std::shared_ptr<FakePv::Queue> q_;
  std::uint32_t count_;
};

class FakeChannel : public Channel {
 public:
  // Keeps a reference to the variable, so the provider must outlive any circuit with open
  // channels. The tests get this order from the fixture member and a local Peer.
  FakeChannel(std::string name, FakePv& pv) : name_(std::move(name)), pv_(pv) {}
  const std::string& name() const override { return name_; }
  std::uint16_t nativeType() const override { return pv_.type; }
  std::uint32_t elementCount() const override { return pv_.maxCount; }
  std::uint32_t currentCount() override { return static_cast<std::uint32_t>(pv_.values.size()); }
  // Reads the field afresh at each call and caches nothing, so noticing a change is left to the
  // circuit.
  std::uint32_t rights(const ClientIdentity& who) override {
    lastUser = who.user;
    return pv_.rights;
  }
  // The remainder gives the base type, so a double passes plain or with metadata: the TIME form is
  // 20, and 20 % 7 is 6, the plain double. Other base types fail, which is how tests provoke a
  // conversion error.
  std::uint32_t read(std::uint16_t type, std::uint32_t count, DbrValue* value) override {
    if (type % dbr::kBases != dbr::kDouble || type > dbr::kCtrl + dbr::kDouble) {
      return eca::kNoConvert;
    }
    *value = doubles(pv_.values, count ? count : static_cast<std::uint32_t>(pv_.values.size()));
    value->meta.status = 7;
    return eca::kNormal;
  }
  // Relies on the caller having checked that the value holds count doubles, since the copy has no
  // check of its own. The variable takes the new length, so a write also sets the current count. A
  // forced failure returns before anything is stored.
  std::uint32_t write(std::uint16_t, std::uint32_t count, const DbrValue& value) override {
    if (pv_.writeStatus != eca::kNormal) return pv_.writeStatus;
    pv_.values.assign(count, 0);
    std::memcpy(pv_.values.data(), value.elements, count * sizeof(double));
    return eca::kNormal;
  }
  // The first value is queued without calling notify, so the circuit must look at a new
  // subscription by itself and not wait to be woken.
  std::unique_ptr<Monitor> subscribe(std::uint16_t, std::uint32_t count, std::uint16_t,
                                     std::function<void()> notify, std::uint32_t*) override {
    auto q = std::make_shared<FakePv::Queue>();
    q->notify = std::move(notify);
    q->updates.push_back(pv_.values);
    pv_.monitors.push_back(q);
    return std::make_unique<FakeMonitor>(q, count);
  }
  void watchAccess(std::function<void()> notify) override { pv_.accessNotify = notify; }

  std::string lastUser;

 private:
  std::string name_;
  FakePv& pv_;
};

class FakeProvider : public Provider {
 public:
  // A map keeps its elements in place when others are added, which the references held by channels
  // and tests need.
  std::map<std::string, FakePv> pvs;
  // Raising this number makes a circuit ask for the rights of its channels again on its next
  // service pass, without any accessNotify call.
  std::uint64_t generation = 0;

  bool exists(const std::string& name) override { return pvs.count(name) != 0; }
  // Null means there is no such name; the circuit turns that into a failed creation.
  std::unique_ptr<Channel> open(const std::string& name) override {
    auto it = pvs.find(name);
    if (it == pvs.end()) return nullptr;
    return std::make_unique<FakeChannel>(name, it->second);
  }
  std::uint64_t accessGeneration() const override { return generation; }
};

// A client's side of one circuit: sends messages, collects the replies.
class Peer {
 public:
  // start() runs in the body, after the members are built, so a wake it causes would find a live
  // counter. It also puts the server's VERSION in the output, which a test must read or discard
  // before counting replies.
  explicit Peer(FakeProvider& provider, CircuitConfig config = {})
      : circuit(
            provider, 0x7F000001, [this] { ++wakes; }, config) {
    circuit.start();
  }

  bool send(const ClientMessage& m) {
    Bytes bytes;
    encode(m, &bytes);
    return sendBytes(bytes);
  }
  // False means that the connection must be closed. Any error reply is still in the output and can
  // be read afterwards.
  bool sendBytes(const Bytes& bytes) { return circuit.receive(bytes.data(), bytes.size()); }

  // Everything the circuit has to send now (after a service pass).
  std::vector<ServerMessage> replies(std::size_t budget = 1 << 30) {
    circuit.service(budget);
    std::vector<ServerMessage> out;
    ByteQueue& q = circuit.output();
    std::size_t at = 0;
    while (at < q.size()) {
      Header h;
      // The result is the length of the header, which is longer in the extended form, so the
      // payload starts n bytes on and not at a fixed offset.
      const std::size_t n = readHeader(q.data() + at, q.size() - at, &h);
      EXPECT_NE(n, 0u);
      // Payloads are padded to multiples of 8 bytes; a client steps from message to message by
      // this size.
      EXPECT_EQ(h.payloadSize % 8, 0u) << "command " << h.command;
      ServerMessage m;
      EXPECT_EQ(decodeServerMessage(h, q.data() + at + n, &m), DecodeStatus::kOk);
      out.push_back(std::move(m));
      at += n + h.payloadSize;
    }
    // Consumed in one go at the end, because the loop reads through offsets into the queue's own
    // memory.
    q.consume(at);
    return out;
  }

  // VERSION, names and one channel; returns its SID.
  std::uint32_t connect(const std::string& name, std::uint32_t cid = 1) {
    send(Version{0, 13, 0});
    send(ClientName{"alice"});
    send(HostName{"somewhere"});
    send(CreateChanRequest{name, cid, 13});
    auto r = replies();
    for (const auto& m : r) {
      if (auto* c = std::get_if<CreateChanResponse>(&m)) return c->sid;
    }
    ADD_FAILURE() << "no channel " << name;
    return 0;
  }

  Circuit circuit;
  std::atomic<int> wakes{0};
};

// Goes through the layout of the type, since a TIME payload has a status and a time stamp ahead of
// its elements. The copy is skipped for count 0, when there may be no memory behind either
// pointer.
std::vector<double> valuesOf(const std::vector<std::uint8_t>& payload, std::uint16_t type,
                             std::uint32_t count) {
  DbrValue v;
  EXPECT_TRUE(decodeDbr(*dbrLayout(type), count, payload.data(), payload.size(), &v));
  std::vector<double> out(count);
  if (count) std::memcpy(out.data(), v.elements, count * sizeof(double));
  return out;
}

class CircuitTest : public ::testing::Test {
 protected:
  // Indexing alone creates a variable with the defaults: one value, 1.5, and full rights. The
  // second one holds 9, so an update shows which variable it came from.
  CircuitTest() {
    provider.pvs["pv"];
    provider.pvs["other"].values = {9};
  }
  FakeProvider provider;
};

TEST_F(CircuitTest, RightsComeBeforeTheChannelAndUnknownNamesFail) {
  Peer peer(provider);
  // The server greets without being asked. Reading it here keeps it out of the counts that follow.
  auto greeting = peer.replies();
  ASSERT_EQ(greeting.size(), 1u);
  EXPECT_EQ(std::get<Version>(greeting[0]).minor, kMinorVersion);

  peer.send(Version{0, 13, 0});
  peer.send(ClientName{"alice"});
  peer.send(HostName{"console"});
  peer.send(CreateChanRequest{"pv", 7, 13});
  peer.send(CreateChanRequest{"missing", 8, 13});
  auto r = peer.replies();
  // VERSION and the two names have no reply. The three messages are the rights and the creation of
  // the first channel, in that order, and the failure of the second.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(std::get<AccessRights>(r[0]).cid, 7u);
  EXPECT_EQ(std::get<AccessRights>(r[0]).rights, kRightRead | kRightWrite);
  const auto& created = std::get<CreateChanResponse>(r[1]);
  EXPECT_EQ(created.cid, 7u);
  EXPECT_EQ(created.type, dbr::kDouble);
  EXPECT_EQ(created.count, 10u);
  EXPECT_NE(created.sid, 0u);
  EXPECT_EQ(std::get<CreateChFail>(r[2]).cid, 8u);

  peer.send(Echo{});
  peer.send(ReadSync{});
  r = peer.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Echo>(r[0]));
  EXPECT_TRUE(std::holds_alternative<ReadSync>(r[1]));
}

// Both requests ask for an answer by their reply flag, and the unknown name still gets none, so a
// client learns of it by silence.
TEST_F(CircuitTest, SearchOverTcpAnswersFoundNamesOnly) {
  // libca drops a circuit that sends NOT_FOUND.
  Peer peer(provider);
  peer.replies();
  peer.send(SearchRequest{"pv", kSearchDoReply, 13, 1});
  peer.send(SearchRequest{"missing", kSearchDoReply, 13, 2});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<SearchResponse>(r[0]).cid, 1u);
}

TEST_F(CircuitTest, ReadsGiveTheCurrentCountOrExactlyTheCountAsked) {
  provider.pvs["pv"].values = {1, 2, 3};
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  const std::uint16_t timeDouble = dbr::kTime + dbr::kDouble;
  // Count 0 asks for as many elements as there are now, here 3. The next request wants 5, which is
  // within the channel's 10, and gets the missing two as zeros.
  peer.send(ReadNotifyRequest{timeDouble, 0, sid, 100});
  peer.send(ReadNotifyRequest{dbr::kDouble, 5, sid, 101});
  peer.send(ReadNotifyRequest{dbr::kString, 1, sid, 102});  // the fake cannot convert
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 3u);
  const auto& current = std::get<ReadNotifyResponse>(r[0]);
  EXPECT_EQ(current.ioid, 100u);
  EXPECT_EQ(current.status, eca::kNormal);
  EXPECT_EQ(current.type, timeDouble);
  EXPECT_EQ(valuesOf(current.data, timeDouble, current.count), (std::vector<double>{1, 2, 3}));
  const auto& padded = std::get<ReadNotifyResponse>(r[1]);
  EXPECT_EQ(valuesOf(padded.data, dbr::kDouble, padded.count),
            (std::vector<double>{1, 2, 3, 0, 0}));
  const auto& failed = std::get<ReadNotifyResponse>(r[2]);
  EXPECT_EQ(failed.status, eca::kNoConvert);
  // One string element takes 40 bytes, so the failed reply has the size that its type and count
  // promise.
  EXPECT_EQ(failed.data.size(), 40u) << "a failed read still carries its payload";
}

TEST_F(CircuitTest, WritesStoreAndReportFailuresTheWayTheyWereAsked) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv", 3);
  // Two doubles in network byte order, as a client would send them. That they arrive as 4.5 and -1
  // shows that the circuit converts before it calls write.
  Bytes two(16);
  wire::putDouble(two.data(), 4.5);
  wire::putDouble(two.data() + 8, -1);
  peer.send(WriteNotifyRequest{dbr::kDouble, 2, sid, 50, two});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<WriteNotifyResponse>(r[0]).status, eca::kNormal);
  EXPECT_EQ(provider.pvs["pv"].values, (std::vector<double>{4.5, -1}));

  // The same failure is reported in two ways: a plain write gets an ERROR naming the client's
  // channel and holding the request, a notify write gets its own response with the status and the
  // request's ioid.
  provider.pvs["pv"].writeStatus = eca::kPutFail;
  peer.send(WriteRequest{dbr::kDouble, 1, sid, 3, Bytes(8)});
  peer.send(WriteNotifyRequest{dbr::kDouble, 1, sid, 51, Bytes(8)});
  r = peer.replies();
  ASSERT_EQ(r.size(), 2u);
  const auto& error = std::get<ErrorMessage>(r[0]);  // WRITE has no reply of its own
  EXPECT_EQ(error.status, eca::kPutFail);
  EXPECT_EQ(error.cid, 3u);
  EXPECT_EQ(error.request.command, kWrite);
  EXPECT_EQ(std::get<WriteNotifyResponse>(r[1]).status, eca::kPutFail);
  EXPECT_EQ(std::get<WriteNotifyResponse>(r[1]).ioid, 51u);
}

TEST_F(CircuitTest, SubscriptionSendsAtOnceThenPerPostUntilCancelled) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  const std::uint16_t type = dbr::kTime + dbr::kDouble;
  peer.send(EventAddRequest{type, 1, sid, 77, 5});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  auto first = std::get<EventAddResponse>(r[0]);
  EXPECT_EQ(first.subid, 77u);
  EXPECT_EQ(valuesOf(first.data, type, 1), std::vector<double>{1.5});

  // Taken after the first reply has been read, when nothing is waiting, so the increase can come
  // from the post alone.
  const int wakesBefore = peer.wakes;
  provider.pvs["pv"].post({2.5});
  EXPECT_GT(peer.wakes, wakesBefore) << "a post wakes the circuit";
  r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(valuesOf(std::get<EventAddResponse>(r[0]).data, type, 1), std::vector<double>{2.5});

  peer.send(EventCancelRequest{type, 1, sid, 77});
  // The post comes after the cancel but before the replies are read. The fake still queues it and
  // calls notify, so the circuit itself must drop it.
  provider.pvs["pv"].post({3.5});
  r = peer.replies();
  ASSERT_EQ(r.size(), 1u) << "the confirmation and nothing after it";
  const auto& confirm = std::get<EventAddResponse>(r[0]);
  EXPECT_TRUE(confirm.data.empty());
  EXPECT_EQ(confirm.subid, 77u);
  // The confirmation looks like an update without data, and its status field holds the SID in
  // place of a status code.
  EXPECT_EQ(confirm.status, sid);
}

TEST_F(CircuitTest, ClearingAChannelEndsItsSubscriptions) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv", 4);
  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 1, 1});
  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 2, 1});
  EXPECT_EQ(peer.replies().size(), 2u);
  EXPECT_EQ(peer.circuit.report().subscriptions, 2u);
  // One reply answers for the channel and both subscriptions; no separate cancel confirmations are
  // sent.
  peer.send(ClearChannel{sid, 4});
  provider.pvs["pv"].post({8});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<ClearChannel>(r[0]).cid, 4u);
  EXPECT_EQ(peer.circuit.report().subscriptions, 0u);
  EXPECT_TRUE(peer.circuit.report().channels.empty());
  // The SID is dead from here on, so the read gets an ERROR and not a read response.
  peer.send(ReadNotifyRequest{dbr::kDouble, 1, sid, 9});
  r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<ErrorMessage>(r[0]).status, eca::kBadChId);
}

TEST_F(CircuitTest, EventsOffHoldsUpdatesAndOnSendsOnlyTheLatest) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  const std::uint32_t other = peer.connect("other", 2);
  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 1, 1});
  peer.send(EventAddRequest{dbr::kDouble, 1, other, 2, 1});
  EXPECT_EQ(peer.replies().size(), 2u);

  // While events are off the three posts stay queued in the monitor. Turning them on takes the
  // latestOnly path of next(), which discards 10 and 11. The other subscription has nothing queued
  // and stays silent.
  peer.send(EventsOff{});
  for (double v : {10.0, 11.0, 12.0}) provider.pvs["pv"].post({v});
  EXPECT_TRUE(peer.replies().empty());
  peer.send(EventsOn{});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u) << "only the subscription that changed, once";
  EXPECT_EQ(std::get<EventAddResponse>(r[0]).subid, 1u);
  EXPECT_EQ(valuesOf(std::get<EventAddResponse>(r[0]).data, dbr::kDouble, 1),
            std::vector<double>{12});
}

TEST_F(CircuitTest, ServiceStopsAtTheBudgetAndResumes) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 1, 1});
  for (double v : {1.0, 2.0, 3.0}) provider.pvs["pv"].post({v});
  std::size_t updates = 0;
  // The first pass always runs, as a peer with nothing pending would otherwise skip the loop. The
  // limit of 10 ends the test if pending work never clears.
  for (int pass = 0; pass < 10 && (pass == 0 || peer.circuit.hasPendingWork()); ++pass) {
    auto r = peer.replies(1);  // one message per pass
    EXPECT_LE(r.size(), 1u);
    updates += r.size();
  }
  // The initial 1.5 was still unsent when the posts came, so the queue held 1.5, 1, 2 and 3. With
  // events on, none of them is merged.
  EXPECT_EQ(updates, 4u);  // the first value and three posts
  EXPECT_FALSE(peer.circuit.hasPendingWork());
}

// The connection's loop sleeps unless hasPendingWork(); a post it was woken
// for but has not served yet (its output was full) must still count, or the
// subscription waits for good: later posts do not wake it again.
TEST_F(CircuitTest, APostIsPendingWorkUntilServed) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 1, 1});
  EXPECT_EQ(peer.replies().size(), 1u);
  EXPECT_FALSE(peer.circuit.hasPendingWork());
  provider.pvs["pv"].post({4});
  // Pending before any service pass has run: the notify call alone must leave a mark that
  // hasPendingWork sees.
  EXPECT_TRUE(peer.circuit.hasPendingWork());
  const int wakes = peer.wakes;
  provider.pvs["pv"].post({5});
  EXPECT_EQ(peer.wakes, wakes) << "a subscription already waiting costs no wake";
  EXPECT_TRUE(peer.circuit.hasPendingWork());
  // The second post caused no wake, yet its value is sent too: one pass goes on until the monitor
  // is empty.
  EXPECT_EQ(peer.replies().size(), 2u);
  EXPECT_FALSE(peer.circuit.hasPendingWork());
}

TEST_F(CircuitTest, RightsAreEnforcedAndSentAgainWhenTheyChange) {
  FakePv& pv = provider.pvs["pv"];
  pv.rights = kRightRead;
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv", 5);
  peer.send(WriteNotifyRequest{dbr::kDouble, 1, sid, 1, Bytes(8)});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<WriteNotifyResponse>(r[0]).status, eca::kNoWtAccess);
  // The eight payload bytes are a double of 0, so the unchanged 1.5 proves that the refusal came
  // before the channel's write.
  EXPECT_EQ(pv.values, std::vector<double>{1.5});

  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 1, 1});
  EXPECT_EQ(peer.replies().size(), 1u);
  pv.rights = 0;
  pv.accessNotify();  // e.g. the record's access group was changed
  r = peer.replies();
  // At least one, as this step settles just that the new rights come first and for the right cid.
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(std::get<AccessRights>(r[0]).rights, 0u);
  EXPECT_EQ(std::get<AccessRights>(r[0]).cid, 5u);
  peer.send(ReadNotifyRequest{dbr::kDouble, 1, sid, 2});
  // The read is answered on receipt and the post is handled in the service pass, hence the order
  // of the two replies. Both are refused by the rights sent before.
  pv.post({4});
  r = peer.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(std::get<ReadNotifyResponse>(r[0]).status, eca::kNoRdAccess);
  const auto& update = std::get<EventAddResponse>(r[1]);
  EXPECT_EQ(update.status, eca::kNoRdAccess);
  EXPECT_FALSE(update.data.empty()) << "an empty payload would mean cancelled";
  // The payload is a zero, not the posted 4: the value must not leak to a client without read
  // rights.
  EXPECT_EQ(valuesOf(update.data, dbr::kDouble, 1), std::vector<double>{0});

  // New rules everywhere: asked again, sent only where they differ.
  pv.rights = kRightRead | kRightWrite;
  // Nobody calls accessNotify here, so the circuit has to compare generations during its service
  // pass. The second, empty pass shows that it remembers the one it has seen.
  provider.generation++;
  r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<AccessRights>(r[0]).rights, kRightRead | kRightWrite);
  EXPECT_TRUE(peer.replies().empty());
}

// A subscription of count 0 (the field's current count) that fails still
// sends one element: a payload of none would read as a cancel.
TEST_F(CircuitTest, AFailedUpdateOfACountZeroSubscriptionCarriesAPayload) {
  FakePv& pv = provider.pvs["pv"];
  pv.values = {1, 2, 3};
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  // Count 0 follows the variable, so the first update has 3 elements. After the rights are gone
  // the posted pair does not set the count; the failure goes out with one zero element.
  peer.send(EventAddRequest{dbr::kDouble, 0, sid, 3, 1});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<EventAddResponse>(r[0]).count, 3u);
  pv.rights = 0;
  pv.accessNotify();
  peer.replies();  // the new rights
  pv.post({4, 5});
  r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  const auto& update = std::get<EventAddResponse>(r[0]);
  EXPECT_EQ(update.status, eca::kNoRdAccess);
  EXPECT_EQ(update.count, 1u);
  EXPECT_EQ(valuesOf(update.data, dbr::kDouble, 1), std::vector<double>{0});
}

// EVENT_ADD with an ID in use replaces that subscription: updates come from
// the new channel only, and only one subscription is held.
TEST_F(CircuitTest, AReusedSubscriptionIdReplacesTheOldSubscription) {
  Peer peer(provider);
  const std::uint32_t sid = peer.connect("pv");
  const std::uint32_t other = peer.connect("other", 2);
  peer.send(EventAddRequest{dbr::kDouble, 1, sid, 7, 1});
  // Sent before the replies are read, so the old subscription still has its first value, 1.5,
  // waiting. Only the 9 of the new channel may come out.
  peer.send(EventAddRequest{dbr::kDouble, 1, other, 7, 1});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u) << "what the old one had queued is not sent";
  EXPECT_EQ(valuesOf(std::get<EventAddResponse>(r[0]).data, dbr::kDouble, 1),
            std::vector<double>{9});
  EXPECT_EQ(peer.circuit.report().subscriptions, 1u);
  // The old queue is still in the fake and its notify is called again; the circuit must not take
  // this for news of the subscription that now has ID 7.
  provider.pvs["pv"].post({2});
  EXPECT_TRUE(peer.replies().empty()) << "the replaced subscription is gone";
  provider.pvs["other"].post({10});
  r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  const auto& update = std::get<EventAddResponse>(r[0]);
  EXPECT_EQ(update.subid, 7u);
  EXPECT_EQ(valuesOf(update.data, dbr::kDouble, 1), std::vector<double>{10});
}

TEST_F(CircuitTest, RightsFollowTheStatedUserName) {
  Peer peer(provider);
  peer.connect("pv");
  // The name changes after the channel exists, so the identity has to be kept per circuit and
  // updated, not fixed at creation. The address comes from the connection and stays.
  peer.send(ClientName{"bob"});
  peer.replies();
  auto report = peer.circuit.report();
  EXPECT_EQ(report.identity.user, "bob");
  EXPECT_EQ(report.identity.address, 0x7F000001u);
}

// Malformed or refused requests on a connected channel (SID 1): the reply
// they get and whether the connection survives.
struct BadCase {
  const char* what;
  Bytes request;
  std::uint16_t replyCommand;  // 0xFFFF: no reply
  // Checked for those two replies alone; cases that expect a failed creation or silence put 0
  // here.
  std::uint32_t status;        // ERROR / WRITE_NOTIFY status
  // Must equal what receive returns. When true, the connection also has to answer an ECHO
  // afterwards.
  bool stays;
};

Bytes bytesOf(const ClientMessage& m) {
  Bytes b;
  encode(m, &b);
  return b;
}

// Builds what a ClientMessage cannot express: unknown commands, and headers whose announced size
// differs from the bytes that follow. With 64 announced and 8 appended, the message is incomplete.
Bytes rawHeader(std::uint16_t command, std::uint16_t type, std::uint32_t count, std::uint32_t p1,
                std::uint32_t p2, std::uint32_t payload, std::size_t payloadBytes = 0) {
  Bytes b;
  appendHeader(dataHeader(command, type, count, p1, p2, payload), &b);
  b.resize(b.size() + payloadBytes, 0);
  return b;
}

// Each request is wrong in one respect. The TIME write carries 24 bytes, the right size for one
// element, so its type is what gets refused; the short write needs 24 bytes for 3 elements and
// brings 8.
TEST_F(CircuitTest, MalformedRequestsGetAnErrorOrCloseTheConnection) {
  const std::uint16_t none = 0xFFFF;
  const BadCase cases[] = {
      {"unknown command", rawHeader(99, 0, 0, 0, 0, 0), kError, eca::kInternal, true},
      {"a server's command", rawHeader(kRsrvIsUp, 13, 5064, 1, 0, 0), kError, eca::kInternal, true},
      {"no such channel", bytesOf(ReadNotifyRequest{6, 1, 999, 1}), kError, eca::kBadChId, true},
      {"type beyond 38", bytesOf(ReadNotifyRequest{39, 1, 1, 1}), kError, eca::kBadType, true},
      {"reading PUT_ACKT", bytesOf(ReadNotifyRequest{35, 1, 1, 1}), kError, eca::kBadType, true},
      {"count beyond the channel", bytesOf(ReadNotifyRequest{6, 11, 1, 1}), kError, eca::kBadCount,
       true},
      {"subscription count beyond", bytesOf(EventAddRequest{6, 11, 1, 1, 1}), kError,
       eca::kBadCount, true},
      {"empty mask", bytesOf(EventAddRequest{6, 1, 1, 1, 0}), kError, eca::kBadMask, true},
      {"cancel of nothing", bytesOf(EventCancelRequest{6, 1, 1, 5}), kError, eca::kBadMonId, true},
      {"write payload short of its count", bytesOf(WriteNotifyRequest{6, 3, 1, 1, Bytes(8)}),
       kWriteNotify, eca::kBadCount, true},
      {"write of no elements", bytesOf(WriteNotifyRequest{6, 0, 1, 1, {}}), kWriteNotify,
       eca::kBadCount, true},
      {"write of a TIME type", bytesOf(WriteNotifyRequest{20, 1, 1, 1, Bytes(24)}), kWriteNotify,
       eca::kBadType, true},
      {"plain write to no channel", bytesOf(WriteRequest{6, 1, 999, 1, Bytes(8)}), kError,
       eca::kBadChId, true},
      {"create without a name", rawHeader(kCreateChan, 0, 0, 9, 13, 0), kCreateChFail, 0, true},
      {"create with a huge name", bytesOf(CreateChanRequest{std::string(1000, 'x'), 9, 13}),
       kCreateChFail, 0, true},
      {"payload beyond the limit", rawHeader(kWrite, 6, 1, 1, 1, 1u << 30), kError, eca::kTooLarge,
       false},
      {"half a header", Bytes(9, 0), none, 0, true},
      {"header announcing more than arrives", rawHeader(kWrite, 6, 1, 1, 1, 64, 8), none, 0, true},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer per case, because half a message stays in the receive buffer and would swallow
    // the start of the next request. The first channel of a peer gets SID 1, which the table has
    // written into its requests.
    Peer peer(provider);
    ASSERT_EQ(peer.connect("pv"), 1u);
    EXPECT_EQ(peer.sendBytes(c.request), c.stays);
    auto r = peer.replies();
    if (c.replyCommand == none) {
      EXPECT_TRUE(r.empty());
      // Skips the ECHO check: the circuit is waiting for the rest of the message and would take
      // the ECHO's bytes for it.
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    if (c.replyCommand == kError) {
      const auto* e = std::get_if<ErrorMessage>(&r[0]);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, c.status);
      // The expected command is read back from the request's own bytes, which works for the
      // hand-made headers as well.
      Header request;
      readHeader(c.request.data(), c.request.size(), &request);
      EXPECT_EQ(e->request.command, request.command) << "the failed request travels along";
    } else if (c.replyCommand == kWriteNotify) {
      ASSERT_TRUE(std::holds_alternative<WriteNotifyResponse>(r[0]));
      EXPECT_EQ(std::get<WriteNotifyResponse>(r[0]).status, c.status);
    } else {
      EXPECT_TRUE(std::holds_alternative<CreateChFail>(r[0]));
    }
    // Still serving what is valid.
    if (c.stays) {
      peer.send(Echo{});
      auto after = peer.replies();
      ASSERT_EQ(after.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<Echo>(after[0]));
    }
  }
}

TEST_F(CircuitTest, ReplyBeyondTheLimitIsRefused) {
  provider.pvs["pv"].values.assign(10, 1);
  CircuitConfig config;
  // Ten doubles take 80 bytes, over this limit of 64, while the count itself is allowed by the
  // channel. The error is therefore about size and not about count, and it comes as an ERROR in
  // place of the read response.
  config.maxPayload = 64;
  Peer peer(provider, config);
  const std::uint32_t sid = peer.connect("pv");
  peer.send(ReadNotifyRequest{dbr::kDouble, 10, sid, 1});
  auto r = peer.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<ErrorMessage>(r[0]).status, eca::kTooLarge);
}

}  // namespace
}  // namespace kv::ca

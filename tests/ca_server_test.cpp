// The Channel Access server's sockets and threads against raw clients on
// loopback: every update a subscription is owed reaches the client without
// a request from it, counts of subscriptions follow the field, channels
// announce the length a buffer was allocated with, and a soak of a record
// processing flat out delivers every update in order.
#include "ca_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/dbr.h"
#include "dbAccess.h"
#include "free_port.h"
#include "kelVoxRecord.h"
#include "loopback_server.h"
#include "raw_ca_client.h"
#include "registryFunction.h"
#include "test_host.h"

namespace kv::test {
namespace {

using namespace kv::ca;
using Clock = std::chrono::steady_clock;

// VALA[0] and VAL count the processings.
long countInVala(kelVoxRecord* rec) {
  const double next = rec->val + 1;
  static_cast<double*>(rec->vala)[0] = next;
  return static_cast<long>(next);
}

class CaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(registryFunctionAdd("countInVala", reinterpret_cast<REGISTRYFUNCTION>(countInVala)),
              0);
    port_ = freeLoopbackPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { kv::ca::stopServer(); }

  void startIoc(const std::string& db) {
    host_.loadRecords(db);
    host_.init();
    const kv::Status st = startLoopbackServer(port_);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  std::uint16_t tcpPort() const { return static_cast<std::uint16_t>(kv::ca::serverTcpPort()); }

  TestHost host_;
  int port_ = 0;
};

// A record processing flat out for two seconds, monitored as a scalar (VAL)
// and as a 1,000-element array (VALA) by a client that reads in small,
// slow pieces, so that the server's output keeps backing up. Every update
// arrives in order with the field's count, none stalls, and the last value
// of each arrives once processing stops. (A full queue drops its oldest
// update by design, so values may skip but never repeat or go back.)
TEST_F(CaServer, SoakOfARecordProcessingFlatOutDeliversInOrderWithoutStalls) {
  startIoc(R"(record(kelVox, "soak") {
    field(SNAM, "countInVala") field(FTVA, "DOUBLE") field(NOVA, "1000") })");
  RawCaClient client(tcpPort());
  const auto sids = client.open({"soak.VAL", "soak.VALA"});
  ASSERT_EQ(sids.size(), 2u);
  ASSERT_TRUE(client.send(EventAddRequest{dbr::kDouble, 0, sids[0], 0, DBE_VALUE}));
  ASSERT_TRUE(client.send(EventAddRequest{dbr::kDouble, 0, sids[1], 1, DBE_VALUE}));

  std::atomic<bool> processing{true};
  std::atomic<double> processed{0};
  std::thread processor([&] {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    double n = 0;
    while (Clock::now() < end) {
      host_.process("soak");
      processed = ++n;
    }
    processing = false;
  });

  const std::uint32_t wantCount[2] = {1, 1000};
  double last[2] = {-1, -1};
  std::size_t updates[2] = {0, 0};
  double longestGapMs = 0;
  std::string fault;
  Clock::time_point previous = Clock::now();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  Header h;
  const std::uint8_t* payload;
  std::uint32_t subid;
  while (fault.empty() && Clock::now() < deadline) {
    const bool done = !processing && last[0] == processed && last[1] == processed;
    if (done) break;
    if (!client.update(&subid, &payload, &h, 5.0)) {
      fault = "no update for 5 s";
      break;
    }
    const Clock::time_point now = Clock::now();
    if (processing) {
      longestGapMs =
          std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - previous).count());
    }
    previous = now;
    if (subid > 1) {
      fault = "unknown subscription " + std::to_string(subid);
    } else if (h.dataCount != wantCount[subid]) {
      fault = "count " + std::to_string(h.dataCount) + " on subscription " + std::to_string(subid);
    } else {
      const double v = beDouble(payload);
      if (v <= last[subid])
        fault = "value " + std::to_string(v) + " after " + std::to_string(last[subid]);
      last[subid] = v;
      ++updates[subid];
    }
    // Pauses now and then, so that the output backs up and then drains at once.
    if ((updates[0] + updates[1]) % 500 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  processor.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(last[0], processed.load()) << "the scalar's last value";
  EXPECT_EQ(last[1], processed.load()) << "the array's last value";
  EXPECT_LT(longestGapMs, 1000.0);
  EXPECT_GT(updates[0], 100u);
  EXPECT_GT(updates[1], 100u);
}

}  // namespace
}  // namespace kv::test

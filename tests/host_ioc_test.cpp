// The IOC's owner: one current instance at a time, each starting from
// nothing; one teardown that stops what started newest first while the
// records and the host's threads are still there; a piece an init hook
// starts that cannot start fails iocInit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "callback.h"
#include "dbd_model.h"
#include "host.h"
#include "initHooks.h"
#include "ioc.h"
#include "iocInit.h"
#include "registryFunction.h"
#include "test_host.h"

namespace kv::test {
namespace {

void marker() {}
const auto kMarker = reinterpret_cast<REGISTRYFUNCTION>(&marker);

TEST(IocOwner, OneInstanceAtATimeEachFromNothingAndTheFirstUseOneGivesWay) {
  // C code that ran before any instance was made has one of its own.
  ASSERT_EQ(registryFunctionAdd("marker", kMarker), 1);
  Status st;
  std::unique_ptr<Ioc> first = Ioc::create(&st);
  ASSERT_TRUE(first) << st.message();
  EXPECT_EQ(&Ioc::current(), first.get());
  EXPECT_EQ(registryFunctionFind("marker"), nullptr) << "the first-use instance was dropped";

  ASSERT_EQ(registryFunctionAdd("marker", kMarker), 1);
  ASSERT_TRUE(loadDatabaseText("menu(m) { choice(m0, \"zero\") }", "one.dbd").ok());
  std::unique_ptr<Ioc> second = Ioc::create(&st);
  EXPECT_FALSE(second);
  EXPECT_NE(st.message().find("already running in this process"), std::string::npos)
      << st.message();
  EXPECT_EQ(&Ioc::current(), first.get()) << "the refused one changed nothing";
  EXPECT_EQ(registryFunctionFind("marker"), kMarker);

  first.reset();
  std::unique_ptr<Ioc> third = Ioc::create(&st);
  ASSERT_TRUE(third) << st.message();
  EXPECT_EQ(registryFunctionFind("marker"), nullptr);
  EXPECT_TRUE(definitions().menus.empty());
}

// What the stops saw, and a callback they asked for.
struct Teardown {
  bool active = false;
  std::vector<std::string> order;
  std::mutex mutex;
  std::condition_variable ran;
  bool callbackRan = false;
  CALLBACK cb{};  // outlives a request that never ran
};
Teardown* gTeardown = nullptr;

void noteCallback(CALLBACK*) {
  std::lock_guard<std::mutex> lock(gTeardown->mutex);
  gTeardown->callbackRan = true;
  gTeardown->ran.notify_all();
}

// A stop names itself, whether its record is still there and whether the
// callback threads still serve a request.
void stopAndLook(const std::string& name) {
  Teardown& t = *gTeardown;
  std::string seen = name + (findRecord("r") ? ": record" : ": no record");
  callbackSetCallback(noteCallback, &t.cb);
  callbackSetPriority(priorityLow, &t.cb);
  std::unique_lock<std::mutex> lock(t.mutex);
  t.callbackRan = false;
  lock.unlock();
  const bool queued = callbackRequest(&t.cb) == 0;
  lock.lock();
  const bool ran =
      queued && t.ran.wait_for(lock, std::chrono::seconds(5), [&] { return t.callbackRan; });
  t.order.push_back(seen + (ran ? ", callback" : ", no callback"));
}

void onRunning(initHookState state) {
  if (!gTeardown || !gTeardown->active || state != initHookAfterIocRunning) return;
  atIocShutdown([] { stopAndLook("started last"); });
}

TEST(IocOwner, ShutdownStopsWhatStartedNewestFirstWhileRecordsAndCallbacksRemain) {
  Teardown t;
  gTeardown = &t;
  ASSERT_EQ(initHookRegister(onRunning), 0);
  {
    TestHost host(false, true);
    host.loadRecords(R"(record(kvTest, "r") {})");
    // Registered before iocInit, as a module configured by the start-up
    // script does: it stops after everything iocInit started.
    atIocShutdown([] { gTeardown->order.push_back(findRecord("r") ? "configured: record" : "-"); });
    t.active = true;
    host.init();
    host.shutdown();
    t.active = false;
    EXPECT_EQ(t.order,
              (std::vector<std::string>{"started last: record, callback", "configured: record"}));
    EXPECT_FALSE(iocRunning());
    EXPECT_EQ(findRecord("r"), nullptr);

    host.shutdown();
    EXPECT_EQ(t.order.size(), 2u) << "each stop runs once";
  }
  gTeardown = nullptr;
}

// An init hook's piece that cannot start: the platform's iocInit and ours
// both fail with its reason, and the records run on.
bool gFailServer = false;
void onServerStep(initHookState state) {
  if (gFailServer && state == initHookAfterCaServerInit) {
    iocInitFailed(Status::Error(-1, "demo server: port 5064 taken"));
  }
}

TEST(IocOwner, APieceAnInitHookCannotStartFailsIocInitAndTheRecordsRunOn) {
  ASSERT_EQ(initHookRegister(onServerStep), 0);
  for (const bool cApi : {false, true}) {
    SCOPED_TRACE(cApi ? "iocInit()" : "kv::iocInit()");
    TestHost host(false, true);
    host.loadRecords(R"(record(kvTest, "r") {})");
    gFailServer = true;
    if (cApi) {
      EXPECT_EQ(::iocInit(), -1);
      EXPECT_EQ(host.errors(), (std::vector<std::string>{"demo server: port 5064 taken"}));
    } else {
      const Status st = kv::iocInit();
      EXPECT_EQ(st.message(), "demo server: port 5064 taken");
    }
    gFailServer = false;
    EXPECT_TRUE(iocRunning());
    host.process("r");
    EXPECT_TRUE(kv::iocInit().message().find("already running") != std::string::npos);
  }
}

}  // namespace
}  // namespace kv::test

// sumA tested with GoogleTest: one IOC per test, from kvTestIoc.h.
#include <vector>

#include "alarm.h"
#include "kvTestIoc.h"

class SumA : public ::testing::Test {
 protected:
  void SetUp() override {
    ioc.loadDatabase("my.dbd");
    ioc.loadRecords("my.db", "P=test:");
    ioc.init();
  }
  kv::TestIoc ioc;
};

TEST_F(SumA, AddsTheElementsOfA) {
  ioc.put("test:sum.A", std::vector<double>{1, 2, 3, 4.5});
  ioc.process("test:sum");
  // 1 + 2 + 3 + 4.5 = 10.5 is exact in binary, so the comparison needs no tolerance.
  EXPECT_EQ(ioc.get<double>("test:sum.VALA"), 10.5);
  ioc.expectAlarm("test:sum", epicsSevNone, epicsAlarmNone);
}

TEST_F(SumA, PostsEachNewSum) {
  kv::TestMonitor vala = ioc.monitor("test:sum.VALA", DBE_VALUE);
  // Four equal elements sum to 4.0, then 8.0, so each round changes VALA.
  for (double x : {1.0, 2.0}) {
    ioc.put("test:sum.A", std::vector<double>{x, x, x, x});
    ioc.process("test:sum");
  }
  // ASSERT ends the test if the wait fails, before events()[0] is read.
  ASSERT_TRUE(vala.wait(2));
  EXPECT_EQ(vala.events()[0].as<double>(), 4.0);
  EXPECT_EQ(vala.last<double>(), 8.0);
}

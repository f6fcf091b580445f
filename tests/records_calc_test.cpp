// calc: expressions through the platform's engine, inputs from links and
// constants, bad expressions at load, at init and on a put, posts of the
// variables, and puts that do or do not process.
#include <gtest/gtest.h>

#include <cmath>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

TEST(Calc, EvaluatesWithLinkedAndConstantInputs) {
  const struct {
    const char* expr;
    double val;
  } cases[] = {
      {"A+B*C", 7},
      {"A<<2+1", 8},
      {"(A>B)?10:20", 20},
      {"MAX(A,B,C)", 3},
      {"C%2", 1},
      {"2^3^2", 64},
      {"ATAN2(0,1)", std::acos(0.0)},
      {"D:=A+B;D*2", 6},
      {"VAL+1", 1},
      {"0xFFFFFFFF", -1},
      {"A+B+C+D+E+F+G+H+I+J+K+L", 1 + 2 + 3 + 12 * 0 + 45},
  };
  for (const auto& c : cases) {
    RecordsHost host;
    host.start(std::string(R"(
      record(ai, "one") { field(VAL, "1") }
      record(calc, "x") { field(INPA, "one") field(INPB, "2") field(INPC, "3")
                          field(INPL, "45") field(CALC, ")") +
               c.expr + R"(") })");
    host.process("x");
    EXPECT_DOUBLE_EQ(host.num("x"), c.val) << c.expr;
    EXPECT_EQ(host.alarm("x"), "NO_ALARM/NO_ALARM") << c.expr;
  }
}

TEST(Calc, BadExpressionsAreRefusedWhereverTheyComeFrom) {
  RecordsHost host;
  Status s = host.loadRecordsStatus(R"db(
record(calc, "comma") { field(CALC, "1,2") }
record(calc, "paren") { field(CALC, "1)") }
record(calc, "good") { field(CALC, "A+1") field(INPA, "2") })db");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(
      s.message().find("test.db:2: record comma field CALC: \"1,2\" is not a valid expression"),
      std::string::npos)
      << s.message();
  EXPECT_NE(s.message().find("test.db:3: record paren field CALC"), std::string::npos);
  host.init();
  // The text stays; init reports it again and every processing fails.
  EXPECT_EQ(host.get<std::string>("comma.CALC"), "1,2");
  bool reported = false;
  for (const std::string& e : host.errors()) {
    if (e.find("comma") != std::string::npos && e.find("Illegal CALC field") != std::string::npos)
      reported = true;
  }
  EXPECT_TRUE(reported);
  host.process("comma");
  EXPECT_EQ(host.alarm("comma"), "CALC/INVALID");
  host.process("good");
  EXPECT_DOUBLE_EQ(host.num("good"), 3);
  // A bad put is refused with its text kept and nothing processed.
  EXPECT_EQ(host.putText("good.CALC", "A>>"), S_db_badField);
  EXPECT_EQ(host.get<std::string>("good.CALC"), "A>>");
  EXPECT_EQ(host.alarm("good"), "NO_ALARM/NO_ALARM");
  host.process("good");
  EXPECT_EQ(host.alarm("good"), "CALC/INVALID");
  // A good one processes the (Passive) record.
  EXPECT_EQ(host.putText("good.CALC", "A*10"), 0);
  EXPECT_DOUBLE_EQ(host.num("good"), 20);
  EXPECT_EQ(host.alarm("good"), "NO_ALARM/NO_ALARM");
}

TEST(Calc, VariablesArePostedWhenTheyChangeAndValPutsDoNotProcess) {
  RecordsHost host;
  host.start(R"(
    record(ao, "src") {}
    record(calc, "x") { field(INPA, "src") field(CALC, "B:=A*2;B+VAL") })");
  Monitor a = host.monitor("x.A", DBE_VALUE);
  Monitor b = host.monitor("x.B", DBE_VALUE);
  host.putOk("src", 1.0);
  host.process("x");  // also the alarm change UDF -> NO_ALARM: all variables post
  const std::size_t aFirst = a.count(), bFirst = b.count();
  EXPECT_GE(aFirst, 1u);
  host.process("x");  // A unchanged, B unchanged
  EXPECT_EQ(a.count(), aFirst);
  EXPECT_EQ(b.count(), bFirst);
  host.putOk("src", 3.0);
  host.process("x");
  EXPECT_EQ(a.count(), aFirst + 1);
  EXPECT_EQ(b.count(), bFirst + 1);
  EXPECT_DOUBLE_EQ(host.num("x.B"), 6);
  Monitor val = host.monitor("x", DBE_VALUE);
  host.putOk("x", 100.0);  // VAL is not pp: posted, not processed
  EXPECT_TRUE(val.wait(1));
  EXPECT_DOUBLE_EQ(host.num("x"), 100);
}

TEST(Calc, FailedFetchKeepsValAndRaisesTheLinkAlarm) {
  RecordsHost host;
  host.start(R"(record(calc, "x") { field(INPA, "nowhere CA") field(CALC, "A+1") })");
  host.process("x");
  EXPECT_EQ(host.alarm("x"), "LINK/INVALID");
  EXPECT_EQ(host.get<epicsUInt8>("x.UDF"), 1);
}

}  // namespace
}  // namespace kv::test

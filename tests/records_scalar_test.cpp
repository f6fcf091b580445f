// longin, longout, stringin, stringout: integer alarms and deadbands, drive
// limits, strings from other record types, post rules and UDF.
#include <gtest/gtest.h>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// These tests put values into the four scalar record types or process them, then compare value,
// alarm and number of posts. A put to VAL processes the record, so its alarm and its posts can be
// checked straight afterwards without a process call. Records that get their value through INP or
// DOL are processed explicitly instead. Step tables depend on their order, because deadbands and
// hysteresis compare with what earlier steps left behind.
TEST(Longin, IntegerDeadbandsAndHysteresis) {
  RecordsHost host;
  host.start(R"(record(longin, "n") { field(MDEL, "2") field(ADEL, "-1")
                  field(HIGH, "10") field(HSV, "MINOR") field(HYST, "3") })");
  Monitor value = host.monitor("n", DBE_VALUE);
  Monitor log = host.monitor("n", DBE_LOG);
  const struct {
    epicsInt32 val;
    std::size_t values, logs;
    const char* alarm;
  } steps[] = {
      {1, 0, 1, "NO_ALARM/NO_ALARM"},  // within MDEL of 0: only the alarm change posts
      {3, 1, 2, "NO_ALARM/NO_ALARM"}, {4, 1, 3, "NO_ALARM/NO_ALARM"},
      {10, 2, 4, "HIGH/MINOR"},       {8, 2, 5, "HIGH/MINOR"},  // within HYST of the limit
      {7, 3, 6, "HIGH/MINOR"},                                  // still |7 - 10| = 3
      {6, 3, 7, "NO_ALARM/NO_ALARM"},
  };
  for (const auto& s : steps) {
    // MDEL measures from the last posted value, not from the previous one. Going to 3 is a change
    // of 3 from the initial 0 and posts, while 8 is exactly 2 from the posted 10 and does not.
    // HYST holds the alarm down to 10 - 3 = 7, so 6 is the first value to clear it.
    host.putOk("n", s.val);
    EXPECT_EQ(value.count(), s.values) << s.val;
    EXPECT_EQ(log.count(), s.logs) << s.val;  // ADEL < 0: every processing
    EXPECT_EQ(host.alarm("n"), s.alarm) << s.val;
  }
}

TEST(Longin, AnEmptyInputDefinesTheRecordWhenProcessed) {
  RecordsHost host;
  host.start(R"(
    record(longin, "empty") {}
    record(longin, "src") { field(VAL, "-5") }
    record(longin, "copy") { field(INP, "src") })");
  EXPECT_EQ(host.alarm("empty"), "UDF/INVALID");
  // An empty INP still counts as a successful read here, so processing alone clears UDF; a
  // stringout without a value keeps it, as the last test in this group shows.
  host.process("empty");
  EXPECT_EQ(host.alarm("empty"), "NO_ALARM/NO_ALARM");
  host.process("copy");
  EXPECT_EQ(host.get<epicsInt32>("copy"), -5);
}

TEST(Longout, DriveLimitsAndIvovUnclamped) {
  RecordsHost host;
  host.start(R"(
    record(longout, "o") { field(OUT, "dst") field(DRVH, "100") field(DRVL, "-100")
                           field(HIHI, "50") field(HHSV, "INVALID")
                           field(IVOA, "Set output to IVOV") field(IVOV, "1000") }
    record(longin, "dst") {})");
  host.putOk("o", epicsInt32{20});
  EXPECT_EQ(host.get<epicsInt32>("dst"), 20);
  // The clamp rewrites VAL itself as well as the output. No low alarm has a severity set, so -100
  // goes out normally.
  host.putOk("o", epicsInt32{-500});
  EXPECT_EQ(host.get<epicsInt32>("o"), -100);
  EXPECT_EQ(host.get<epicsInt32>("dst"), -100);
  host.putOk("o", epicsInt32{500});  // clamped to 100, HIHI INVALID: IVOV instead
  // IVOV replaces the value after the clamp and is not clamped again, so VAL and the output both
  // hold 1000 although DRVH is 100. The alarm remains the one raised by the clamped 100.
  EXPECT_EQ(host.get<epicsInt32>("o"), 1000);
  EXPECT_EQ(host.get<epicsInt32>("dst"), 1000);
  EXPECT_EQ(host.alarm("o"), "HIHI/INVALID");
}

TEST(Longout, ControlLimitsAreTheDriveLimitsWhenTheyClamp) {
  RecordsHost host;
  host.start(R"(
    record(longout, "drive") { field(DRVH, "9") field(DRVL, "1") field(HOPR, "20") }
    record(longout, "display") { field(HOPR, "20") field(LOPR, "-20") })");
  // The first record has DRVH above DRVL, so 9 and 1 win over HOPR 20. The second sets neither
  // drive limit and falls back to HOPR and LOPR.
  for (auto [pv, upper, lower] :
       {std::tuple{"drive", 9.0, 1.0}, std::tuple{"display", 20.0, -20.0}}) {
    dbAddr addr;
    // The assertion has to stop the test on failure, since addr.precord is followed two lines
    // further on.
    ASSERT_EQ(dbNameToAddr(pv, &addr), 0);
    dbr_ctrlDouble c{};
    // The record support table does not carry the entry's real signature, so the type given here
    // must match the function exactly.
    routine<long (*)(dbAddr*, dbr_ctrlDouble*)>(addr.precord->rset->get_control_double)(&addr, &c);
    EXPECT_EQ(c.upper_ctrl_limit, upper) << pv;
    EXPECT_EQ(c.lower_ctrl_limit, lower) << pv;
  }
}

TEST(Stringin, ReadsOtherRecordTypesAsText) {
  RecordsHost host;
  host.start(R"(
    record(bo, "state") { field(ZNAM, "off") field(ONAM, "on") field(VAL, "1") }
    record(longin, "count") { field(VAL, "12345") }
    record(ai, "level") { field(VAL, "2.5") field(PREC, "2") }
    record(stringin, "s1") { field(INP, "state") }
    record(stringin, "s2") { field(INP, "count") }
    record(stringin, "s3") { field(INP, "level") })");
  // The text follows the source's own formatting: the bo gives ONAM for 1, and PREC 2 turns 2.5
  // into "2.50".
  const struct {
    const char* rec;
    const char* text;
  } cases[] = {{"s1", "on"}, {"s2", "12345"}, {"s3", "2.50"}};
  for (const auto& c : cases) {
    host.process(c.rec);
    EXPECT_EQ(host.get<std::string>(c.rec), c.text) << c.rec;
    EXPECT_EQ(host.alarm(c.rec), "NO_ALARM/NO_ALARM") << c.rec;  // no UDF alarm, ever
  }
}

TEST(StringRecords, PostOnChangeOrAlways) {
  for (const char* type : {"stringin", "stringout"}) {
    RecordsHost host;
    host.start(std::string("record(") + type + R"(, "change") { field(VAL, "a") }
                  record()" +
               type + R"(, "always") { field(VAL, "a") field(MPST, "Always") })");
    Monitor change = host.monitor("change", DBE_VALUE);
    Monitor always = host.monitor("always", DBE_VALUE);
    // Two puts repeat the loaded text and only "b" differs, so the default setting posts once and
    // Always posts three times.
    for (const char* v : {"a", "a", "b"}) {
      host.putOk("change", std::string(v));
      host.putOk("always", std::string(v));
    }
    EXPECT_EQ(change.count(), 1u) << type;  // OVAL was "a" from the start
    EXPECT_EQ(always.count(), 3u) << type;
  }
}

TEST(Stringout, ClosedLoopOutputAndUdf) {
  RecordsHost host;
  host.start(R"(
    record(stringin, "src") { field(VAL, "hello") }
    record(stringout, "o") { field(DOL, "src") field(OMSL, "closed_loop") field(OUT, "dst PP") }
    record(stringin, "dst") {}
    record(stringout, "unset") {})");
  // With closed_loop, processing fetches src through DOL before writing OUT. The fetch also
  // defines the record, which has no VAL of its own.
  host.process("o");
  EXPECT_EQ(host.get<std::string>("dst"), "hello");
  EXPECT_EQ(host.alarm("o"), "NO_ALARM/NO_ALARM");
  // Nothing supplies a value here, so processing leaves the record undefined until the put to VAL
  // below.
  host.process("unset");
  EXPECT_EQ(host.alarm("unset"), "UDF/INVALID");
  host.putOk("unset", std::string("x"));
  EXPECT_EQ(host.alarm("unset"), "NO_ALARM/NO_ALARM");
}

}  // namespace
}  // namespace kv::test

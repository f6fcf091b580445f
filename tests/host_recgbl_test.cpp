// Record-global services: the record-error line and its status table,
// precision by field type, and time stamps from the (injectable) clock.
#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbCommon.h"
#include "devSup.h"
#include "kvTestRecord.h"
#include "recGbl.h"
#include "test_host.h"

namespace kv::test {
namespace {

TEST(RecGbl, RecordErrorIsOneLineWithStatusTextRecordAndCaller) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "demo:calc") {})");
  recGblRecordError(S_db_BadSub, host.record("demo:calc"), "kelVoxRecord(process) NO SUBROUTINE");
  recGblRecordError(S_db_errArg, nullptr, "caller");
  recGblRecordError(0x12345, host.record("demo:calc"), "x");
  std::vector<std::string> e = host.errors();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0],
            "Subroutine not found PV: demo:calc kelVoxRecord(process) NO SUBROUTINE");
  EXPECT_EQ(e[1], "Error in argument caller");
  EXPECT_EQ(e[2], "0x12345 unknown status PV: demo:calc x");
}

TEST(RecGbl, StatusTableHasThePlatformCodes) {
  const struct {
    long code;
    const char* symbol;
    const char* text;
  } cases[] = {
      {S_db_notFound, "S_db_notFound", "Process Variable Not Found"},
      {S_db_badDbrtype, "S_db_badDbrtype", "Illegal Database Request Type"},
      {S_db_noMod, "S_db_noMod", "Attempt to modify noMod field"},
      {S_db_badChoice, "S_db_badChoice", "Illegal choice"},
      {S_db_badField, "S_db_badField", "Illegal field value"},
      {S_db_noRSET, "S_db_noRSET", "missing record support entry table"},
      {S_db_noSupport, "S_db_noSupport", "RSET or DSXT routine not defined"},
      {S_db_BadSub, "S_db_BadSub", "Subroutine not found"},
      {S_db_errArg, "S_db_errArg", "Error in argument"},
      {S_db_putDisabled, "S_db_putDisabled", "putFields are disabled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusSymbol(c.code), c.symbol);
    EXPECT_EQ(statusText(c.code), c.text);
  }
  EXPECT_EQ(statusSymbol(S_dev_noDevSup), "S_dev_noDevSup");
}

TEST(RecGbl, PrecisionFollowsTheFieldType) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  const struct {
    const char* pv;
    long in, out;
  } cases[] =
      {
          {"r.LVAL", 5, 0},  {"r.NELM", -3, 0}, {"r.VAL", 4, 4},  {"r.VAL", 15, 15},
          {"r.VAL", 16, 15}, {"r.VAL", -1, 15}, {"r.SVAL", 7, 7}, {"r.MODE", 7, 7},
          {"r.ARR", 9, 9},  // NOACCESS in its descriptor: unchanged
      };
  for (const auto& c : cases) {
    dbAddr a;
    ASSERT_EQ(dbNameToAddr(c.pv, &a), 0) << c.pv;
    long p = c.in;
    recGblGetPrec(&a, &p);
    EXPECT_EQ(p, c.out) << c.pv << " " << c.in;
  }
}

TEST(RecGbl, TimeStampsComeFromTheClock) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  host.init();
  // Far ahead of the real clock: the platform's clock never goes back.
  const epicsTimeStamp ahead{4000000000u, 456};
  const epicsTimeStamp now = host.setClock(ahead);
  EXPECT_EQ(now.secPastEpoch, ahead.secPastEpoch);
  EXPECT_EQ(now.nsec, ahead.nsec);
  host.process("r");
  EXPECT_EQ(host.record("r")->time.secPastEpoch, ahead.secPastEpoch);
  EXPECT_EQ(host.record("r")->time.nsec, ahead.nsec);
  // An earlier time than one already read gives the latest reading again.
  const epicsTimeStamp back = host.setClock(epicsTimeStamp{123, 0});
  EXPECT_EQ(back.secPastEpoch, ahead.secPastEpoch);
}

}  // namespace
}  // namespace kv::test

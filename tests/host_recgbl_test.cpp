// Record-global services: the record-error line and its status table,
// precision by field type, and time stamps from the (injectable) clock.
#include <gtest/gtest.h>

#include <cerrno>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "devSup.h"
#include "kvTestRecord.h"
#include "recGbl.h"
#include "test_host.h"

namespace kv::test {
namespace {

// Each recGblRecordError call becomes one string in host.errors(): status text, then "PV: " and
// the record name, then the caller's text. With a null record the PV part drops out, as in the
// second line.
TEST(RecGbl, RecordErrorIsOneLineWithStatusTextRecordAndCaller) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "demo:calc") {})");
  recGblRecordError(S_db_BadSub, host.record("demo:calc"), "kelVoxRecord(process) NO SUBROUTINE");
  recGblRecordError(S_db_errArg, nullptr, "caller");
  // This code has no entry in the status table, so the line starts with the number in hex and
  // "unknown status" in place of a text.
  recGblRecordError(0x12345, host.record("demo:calc"), "x");
  std::vector<std::string> e = host.errors();
  // A fatal check, because the lines below index e[0] to e[2] and a shorter vector would be read
  // past its end.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], "Subroutine not found PV: demo:calc kelVoxRecord(process) NO SUBROUTINE");
  EXPECT_EQ(e[1], "Error in argument caller");
  EXPECT_EQ(e[2], "0x12345 unknown status PV: demo:calc x");
}

// The comparisons go by content only as long as statusSymbol and statusText return a string class:
// EXPECT_EQ on two char pointers would compare addresses.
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
      {EADDRINUSE, "EADDRINUSE", "Address already in use"},  // module 0: the system's errors
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusSymbol(c.code), c.symbol);
    EXPECT_EQ(statusText(c.code), c.text);
  }
  EXPECT_EQ(statusSymbol(S_dev_noDevSup), "S_dev_noDevSup");
}

// For VAL a precision from 0 to 15 is kept, while 16 and -1 both become 15. The integer fields
// LVAL and NELM come out as 0 whatever goes in, and the remaining rows keep their value.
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
    // recGblGetPrec reads the wanted precision from p and writes the result back there, so each
    // row works on a copy.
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
  // setClock returns what the clock reads after the call, which need not be the time asked for:
  // the later request for 123 seconds gives 4000000000 again. That number fits the unsigned
  // seconds field but would overflow a signed 32-bit one.
  const epicsTimeStamp now = host.setClock(ahead);
  EXPECT_EQ(now.secPastEpoch, ahead.secPastEpoch);
  EXPECT_EQ(now.nsec, ahead.nsec);
  // Processing is the step that stamps the record, so the time field is looked at only afterwards.
  host.process("r");
  EXPECT_EQ(host.record("r")->time.secPastEpoch, ahead.secPastEpoch);
  EXPECT_EQ(host.record("r")->time.nsec, ahead.nsec);
  // An earlier time than one already read gives the latest reading again.
  const epicsTimeStamp back = host.setClock(epicsTimeStamp{123, 0});
  EXPECT_EQ(back.secPastEpoch, ahead.secPastEpoch);
}

// The record and field name in the message come from the dbAddr alone. A null address prints "PV:
// Unknown", and status 0 puts no status text in front.
TEST(RecGbl, AddressErrorsNameTheFieldAndTheSupport) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  dbAddr a;
  ASSERT_EQ(dbNameToAddr("r.VAL", &a), 0);
  recGblDbaddrError(S_db_badField, &a, "caller");
  // The caller is passed before the routine name but printed last: "get_array_info" goes inside
  // the parentheses and "dbGet" ends the line.
  recGblRecSupError(S_db_noSupport, &a, "dbGet", "get_array_info");
  recGblDbaddrError(0, nullptr, "nothing known");
  EXPECT_EQ(host.errors(),
            (std::vector<std::string>{
                "Illegal field value PV: r.VAL caller",
                "RSET or DSXT routine not defined Record Support Routine (get_array_info) not "
                "available for PV: r.VAL dbGet",
                "PV: Unknown nothing known"}));
}

// NELM, for example, is unsigned 32-bit, so its range runs from 0 to 4294967295, while a double
// gets plus and minus 1e30 and not its full range.
TEST(RecGbl, LimitDefaultsAreTheRangeOfTheFieldsType) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  const struct {
    const char* pv;
    double upper, lower;
  } cases[] = {
      {"r.LVAL", 2147483647.0, -2147483648.0},
      {"r.NELM", 4294967295.0, 0},
      {"r.PREC", 32767, -32768},
      {"r.VAL", 1e30, -1e30},
      {"r.MODE", -5, -6},  // a menu: left as it was
  };
  for (const auto& c : cases) {
    dbAddr a;
    ASSERT_EQ(dbNameToAddr(c.pv, &a), 0) << c.pv;
    // The starting values -5 and -6 match no numeric row's expected limits, so a call that wrote
    // nothing would fail there. The MODE row expects exactly these values back.
    dbr_grDouble g{-5, -6};
    dbr_ctrlDouble k{-5, -6};
    recGblGetGraphicDouble(&a, &g);
    recGblGetControlDouble(&a, &k);
    EXPECT_EQ(g.upper_disp_limit, c.upper) << c.pv;
    EXPECT_EQ(g.lower_disp_limit, c.lower) << c.pv;
    EXPECT_EQ(k.upper_ctrl_limit, c.upper) << c.pv;
    EXPECT_EQ(k.lower_ctrl_limit, c.lower) << c.pv;
    dbr_alDouble al{1, 2, 3, 4};
    recGblGetAlarmDouble(&a, &al);
    // The four limits start as 1 + 2 + 3 + 4 = 10, so they must have been written for the sum to
    // be 0. This holds for the menu field too, whose display and control limits stay untouched.
    EXPECT_EQ(al.upper_alarm_limit + al.upper_warning_limit + al.lower_warning_limit +
                  al.lower_alarm_limit,
              0);
  }
}

TEST(RecGbl, SetSevrRaisesOnlyAHigherPendingSeverity) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  auto* prec = reinterpret_cast<kvTestRecord*>(host.record("r"));
  // Clears the pending status and severity first, so that the MINOR alarm below counts as a rise.
  prec->nsta = prec->nsev = 0;
  EXPECT_TRUE(recGblSetSevr(prec, READ_ALARM, MINOR_ALARM));
  EXPECT_FALSE(recGblSetSevr(prec, WRITE_ALARM, MINOR_ALARM)) << "not higher";
  EXPECT_TRUE(recGblSetSevr(prec, HIHI_ALARM, MAJOR_ALARM));
  // MAJOR outranks the pending MINOR, so status and severity are replaced together; the refused
  // WRITE_ALARM left no trace.
  EXPECT_EQ(prec->nsta, HIHI_ALARM);
  EXPECT_EQ(prec->nsev, MAJOR_ALARM);
}

// The common library's alarm names are the menus' choices, index by index.
TEST(RecGbl, AlarmNamesAreTheMenuChoices) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  dbCommon* prec = host.record("r");
  for (int i = 0; i < ALARM_NSTATUS; ++i) {
    // Set directly in the record structure, without a put, so that reading r.STAT as a string is
    // the one step that turns the index into a name.
    prec->stat = static_cast<epicsEnum16>(i);
    EXPECT_EQ(host.get<std::string>("r.STAT"), epicsAlarmConditionStrings[i]) << i;
  }
  for (int i = 0; i < ALARM_NSEV; ++i) {
    prec->sevr = static_cast<epicsEnum16>(i);
    EXPECT_EQ(host.get<std::string>("r.SEVR"), epicsAlarmSeverityStrings[i]) << i;
  }
  // lastEpicsAlarmCond is the highest index, so the count is one more. If the two differed, the
  // loop above would miss names or read past the library's table.
  EXPECT_EQ(ALARM_NSTATUS, lastEpicsAlarmCond + 1);
  // Ties two names to their constants, since the loop compares one table with the other and would
  // not notice both being shifted alike.
  EXPECT_STREQ(epicsAlarmConditionStrings[SOFT_ALARM], "SOFT");
  EXPECT_STREQ(epicsAlarmConditionStrings[UDF_ALARM], "UDF");
}

// No TestHost is needed, as the call works on a link built by hand. A name ending in ".TIME" loses
// that suffix and gets the pvlOptTSELisTime bit; another field name is left alone.
TEST(RecGbl, ATselNamingATimeFieldReadsTheTimeStamp) {
  // A local array and not a literal, so that cutting the suffix in place would write to memory the
  // test owns.
  char text[] = "other.TIME";
  DBLINK link{};
  link.type = PV_LINK;
  link.value.pv_link.pvname = text;
  recGblTSELwasModified(&link);
  EXPECT_STREQ(link.value.pv_link.pvname, "other");
  EXPECT_TRUE(link.value.pv_link.pvlMask & pvlOptTSELisTime);
  char plain[] = "other.VAL";
  link.value.pv_link.pvname = plain;
  // The first call left pvlOptTSELisTime set; without this reset the final check for 0 could not
  // hold.
  link.value.pv_link.pvlMask = 0;
  recGblTSELwasModified(&link);
  EXPECT_STREQ(link.value.pv_link.pvname, "other.VAL");
  EXPECT_EQ(link.value.pv_link.pvlMask, 0);
}

}  // namespace
}  // namespace kv::test

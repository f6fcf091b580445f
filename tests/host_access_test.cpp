// Field access through the host: addresses, get and put with conversion,
// the put rules (NOMOD, DISP, specials, processing) and array fields.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dbAccess.h"
#include "dbCommon.h"
#include "kvTestRecord.h"
#include "special.h"
#include "test_host.h"

namespace kv::test {
namespace {

class Access : public ::testing::Test {
 protected:
  Access() : host_(false, true) {
    host_.loadRecords(R"(
      record(kvTest, "t") { field(PREC, "2") field(NELM, "5") }
      record(kvTest, "s") { field(NELM, "3") field(FTVL, "STRING") }
      record(kvTest, "scanned") { field(SCAN, "10 second") }
    )");
    host_.init();
  }
  kvTestRecord* t() { return host_.recordAs<kvTestRecord>("t"); }
  TestHost host_;
};

struct AddrCase {
  const char* pv;
  long status;
  short fieldType;
  short dbrType;
  short fieldSize;
};

TEST_F(Access, NameToAddrFillsTheAddress) {
  const AddrCase cases[] = {
      {"t.VAL", 0, DBF_DOUBLE, DBR_DOUBLE, 8},
      {"t", 0, DBF_DOUBLE, DBR_DOUBLE, 8},  // VAL by default
      {"t.SHRT", 0, DBF_STRING, DBR_STRING, 8},
      {"t.NAME", 0, DBF_STRING, DBR_STRING, 61},
      {"t.MODE", 0, DBF_MENU, DBR_ENUM, 2},
      {"t.INP", 0, DBF_INLINK, DBR_STRING, sizeof(DBLINK)},
      {"t.RSET", 0, DBF_NOACCESS, DBR_NOACCESS, sizeof(void*)},
      {"t.NOPE", S_db_notFound, 0, 0, 0},
      {"nope.VAL", S_db_notFound, 0, 0, 0},
      {"nope", S_db_notFound, 0, 0, 0},
  };
  for (const AddrCase& c : cases) {
    dbAddr a{};
    EXPECT_EQ(dbNameToAddr(c.pv, &a), c.status) << c.pv;
    if (c.status) continue;
    EXPECT_EQ(a.precord, host_.record("t")) << c.pv;
    EXPECT_EQ(a.field_type, c.fieldType) << c.pv;
    EXPECT_EQ(a.dbr_field_type, c.dbrType) << c.pv;
    EXPECT_EQ(a.field_size, c.fieldSize) << c.pv;
    EXPECT_EQ(a.no_elements, 1) << c.pv;
  }
}

TEST_F(Access, ArrayFieldAddressComesFromCvtDbaddr) {
  dbAddr a{};
  ASSERT_EQ(dbNameToAddr("t.ARR", &a), 0);
  EXPECT_EQ(a.pfield, t()->arr);
  EXPECT_EQ(a.no_elements, 5);
  EXPECT_EQ(a.field_type, DBF_DOUBLE);
  EXPECT_EQ(a.dbr_field_type, DBR_DOUBLE);
  EXPECT_EQ(a.field_size, 8);
  EXPECT_EQ(a.special, SPC_DBADDR);
  // The field index survives the record support's rewrite of the address.
  EXPECT_EQ(dbGetFieldIndex(&a), kvTestRecordARR);
}

TEST_F(Access, ConversionsThroughFields) {
  host_.putOk("t.VAL", std::string(" 12.75 "));
  host_.getEq("t.VAL", 12.75);
  host_.getEq<epicsInt32>("t.VAL", 12);
  host_.getEq<std::string>("t.VAL", "12.75");  // PREC 2 from get_precision
  host_.putOk("t.LVAL", std::string("0x10"));
  host_.getEq<std::string>("t.LVAL", "16");
  host_.putOk("t.SVAL", epicsFloat64{0.5});
  host_.getEq<std::string>("t.SVAL", "0.5");
  host_.putOk("t.MODE", std::string("AUTO"));
  host_.getEq<epicsUInt16>("t.MODE", 2);
  host_.putOk("t.MODE", epicsInt32{1});
  host_.getEq<std::string>("t.MODE", "ON");
}

TEST_F(Access, PutThatDoesNotConvertChangesNothing) {
  host_.putOk("t.VAL", 3.0);
  host_.putOk("t.MODE", std::string("ON"));
  host_.putFails(S_db_badField, "t.VAL", std::string("abc"));
  host_.putFails(S_db_badField, "t.VAL", std::string("3.0x"));
  host_.putFails(S_db_badChoice, "t.MODE", std::string("BOGUS"));
  host_.putFails(S_db_badChoice, "t.MODE", epicsInt32{3});
  host_.putFails(S_db_badField, "t.SHRT", std::string("12345678"));  // holds 7
  host_.getEq("t.VAL", 3.0);
  host_.getEq<std::string>("t.MODE", "ON");
  host_.getEq<std::string>("t.SHRT", "");
  host_.putOk("t.SHRT", std::string("1234567"));
  host_.getEq<std::string>("t.SHRT", "1234567");
}

TEST_F(Access, FieldsClientsMayNotWrite) {
  host_.putFails(S_db_noMod, "t.NAFT", epicsInt32{1});  // SPC_NOMOD
  host_.putFails(S_db_noMod, "t.STAT", epicsInt32{0});
  host_.putFails(S_db_noMod, "t.RSET", std::string("x"));  // NOACCESS
}

TEST_F(Access, DispRefusesPutsButItsOwnReset) {
  host_.putOk("t.DISP", epicsUInt8{1});
  host_.putFails(S_db_putDisabled, "t.LVAL", epicsInt32{5});
  host_.putOk("t.DISP", epicsUInt8{0});
  host_.putOk("t.LVAL", epicsInt32{5});
}

TEST_F(Access, SpecialIsCalledBeforeAndAfterAPut) {
  host_.putOk("t.SMOD", epicsInt32{7});
  host_.getEq<epicsUInt32>("t.NBEF", 1);
  host_.getEq<epicsUInt32>("t.NAFT", 1);
  host_.getEq<epicsInt32>("t.SMOD", 7);

  // A failing before-call refuses the put.
  host_.putOk("t.SREJ", epicsInt32{1});
  host_.putFails(S_db_badField, "t.SMOD", epicsInt32{8});
  host_.getEq<epicsInt32>("t.SMOD", 7);
  host_.getEq<epicsUInt32>("t.NBEF", 2);
  host_.getEq<epicsUInt32>("t.NAFT", 1);

  // A failing after-call is the put's status; the value is written.
  host_.putOk("t.SREJ", epicsInt32{2});
  host_.putFails(S_db_BadSub, "t.SMOD", epicsInt32{9});
  host_.getEq<epicsInt32>("t.SMOD", 9);
  host_.getEq<epicsUInt32>("t.NAFT", 2);

  // Other fields do not reach special().
  host_.putOk("t.LVAL", epicsInt32{1});
  host_.getEq<epicsUInt32>("t.NBEF", 3);
}

TEST_F(Access, PutProcessesPassiveRecordsThroughPpFieldsAndProc) {
  host_.putOk("t.VAL", 1.0);  // VAL is pp(TRUE)
  host_.getEq<epicsUInt32>("t.NPRC", 1);
  host_.putOk("t.LVAL", epicsInt32{1});  // not pp
  host_.getEq<epicsUInt32>("t.NPRC", 1);
  host_.putOk("t.PROC", epicsUInt8{0});  // any write to PROC
  host_.getEq<epicsUInt32>("t.NPRC", 2);

  host_.putOk("scanned.VAL", 1.0);  // not Passive: the put does not process
  host_.getEq<epicsUInt32>("scanned.NPRC", 0);
  host_.putOk("scanned.PROC", epicsUInt8{1});
  host_.getEq<epicsUInt32>("scanned.NPRC", 1);
}

TEST_F(Access, PutToAnActiveRecordAsksForReprocessing) {
  dbCommon* prec = host_.record("t");
  dbScanLock(prec);
  prec->pact = 1;
  dbScanUnlock(prec);
  host_.putOk("t.VAL", 2.0);
  host_.getEq<epicsUInt32>("t.NPRC", 0);
  host_.getEq<epicsUInt8>("t.RPRO", 1);
  dbScanLock(prec);
  prec->pact = 0;
  dbScanUnlock(prec);
  // The next processing ends with its forward link, which queues the
  // reprocessing on the scan-once thread.
  host_.process("t");
  for (int i = 0; i < 200 && host_.get<epicsUInt32>("t.NPRC") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host_.getEq<epicsUInt32>("t.NPRC", 2);
  host_.getEq<epicsUInt8>("t.RPRO", 0);
}

// Record support that never calls recGblFwdLink (where RPRO is usually
// honoured) still has the reprocessing a put asked for: dbProcess queues it.
long processWithoutForwardLink(dbCommon* pcommon) noexcept {
  auto* prec = reinterpret_cast<kvTestRecord*>(pcommon);
  ++prec->nprc;
  return 0;
}

TEST_F(Access, ReprocessingIsQueuedWhenRecordSupportSkipsTheForwardLink) {
  dbCommon* prec = host_.record("t");
  rset ownSupport = *prec->rset;
  ownSupport.process =
      reinterpret_cast<RECSUPFUN>(reinterpret_cast<void (*)()>(&processWithoutForwardLink));
  dbScanLock(prec);
  rset* const kvTestSupport = prec->rset;
  prec->rset = &ownSupport;
  prec->pact = 1;
  dbScanUnlock(prec);
  host_.putOk("t.VAL", 2.0);
  host_.getEq<epicsUInt8>("t.RPRO", 1);
  dbScanLock(prec);
  prec->pact = 0;
  dbScanUnlock(prec);
  host_.process("t");
  for (int i = 0; i < 500 && host_.get<epicsUInt32>("t.NPRC") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host_.getEq<epicsUInt32>("t.NPRC", 2);
  host_.getEq<epicsUInt8>("t.RPRO", 0);
  dbScanLock(prec);
  prec->rset = kvTestSupport;
  dbScanUnlock(prec);
}

TEST_F(Access, ArrayPutsSetTheCountAndGetsDeliverIt) {
  host_.arrayEq<double>("t.ARR", {});
  host_.putOk("t.ARR", std::vector<double>{1, 2, 3});
  host_.getEq<epicsUInt32>("t.NORD", 3);
  host_.arrayEq<double>("t.ARR", {1, 2, 3});
  host_.arrayEq<epicsInt32>("t.ARR", {1, 2, 3});
  host_.getEq("t.ARR", 1.0);  // one element asked for, one delivered

  // Never beyond the capacity of 5.
  host_.putOk("t.ARR", std::vector<double>{1, 2, 3, 4, 5, 6, 7});
  host_.getEq<epicsUInt32>("t.NORD", 5);
  host_.arrayEq<double>("t.ARR", {1, 2, 3, 4, 5});

  // A conversion failure leaves elements and count alone.
  host_.putFails(S_db_badField, "t.ARR", std::vector<std::string>{"9", "x"});
  host_.arrayEq<double>("t.ARR", {1, 2, 3, 4, 5});

  host_.putOk("s.ARR", std::vector<std::string>{"a", "bc"});
  host_.arrayEq<std::string>("s.ARR", {"a", "bc"});
}

// A record support may report its valid elements from any offset (a ring
// buffer): reads, text and writes follow them round the end of the buffer,
// and an offset outside the buffer counts from its start.
TEST_F(Access, ArraysAreReadAndWrittenFromTheirOffsetRoundTheEnd) {
  host_.putOk("t.ARR", std::vector<double>{0, 1, 2, 3, 4});
  host_.putOk("t.OFFS", epicsInt32{3});
  host_.arrayEq<double>("t.ARR", {3, 4, 0, 1, 2});      // copied as it lies
  host_.arrayEq<epicsInt32>("t.ARR", {3, 4, 0, 1, 2});  // converted
  std::vector<std::string> text;
  ASSERT_TRUE(getFieldText("t.ARR", &text).ok());
  EXPECT_EQ(text, (std::vector<std::string>{"3.00", "4.00", "0.00", "1.00", "2.00"}));

  // Written from the offset on: elements 3, 4, then 0.
  host_.putOk("t.ARR", std::vector<epicsInt32>{30, 40, 50});
  const double* raw = static_cast<const double*>(t()->arr);
  EXPECT_EQ(std::vector<double>(raw, raw + 5), (std::vector<double>{50, 1, 2, 30, 40}));
  host_.arrayEq<double>("t.ARR", {30, 40, 50});
  ASSERT_TRUE(putFieldText("t.ARR", {"7", "8", "9"}).ok());
  EXPECT_EQ(std::vector<double>(raw, raw + 5), (std::vector<double>{9, 1, 2, 7, 8}));
  host_.putOk("t.ARR", std::vector<double>{6});  // one stretch, converted in place
  EXPECT_EQ(raw[3], 6);

  for (epicsInt32 outside : {5, -1}) {
    SCOPED_TRACE(outside);
    host_.putOk("t.OFFS", outside);
    host_.arrayEq<double>("t.ARR", {9});
  }
}

TEST_F(Access, NRequestSaysHowManyWereDelivered) {
  host_.putOk("t.ARR", std::vector<double>{4, 5, 6});
  dbAddr a{};
  ASSERT_EQ(dbNameToAddr("t.ARR", &a), 0);
  double buf[5] = {-1, -1, -1, -1, -1};
  long n = 2;
  ASSERT_EQ(dbGetField(&a, DBR_DOUBLE, buf, nullptr, &n, nullptr), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(buf[2], -1);
  n = 5;
  ASSERT_EQ(dbGetField(&a, DBR_DOUBLE, buf, nullptr, &n, nullptr), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(buf[3], -1);
}

TEST_F(Access, FieldTextKeepsWholeStringsAndLinks) {
  const std::string forty(40, 'd');
  ASSERT_TRUE(putFieldText("t.DESC", {forty}).ok());  // DESC holds 40, more than a DBR_STRING
  std::vector<std::string> text;
  ASSERT_TRUE(getFieldText("t.DESC", &text).ok());
  EXPECT_EQ(text, std::vector<std::string>{forty});
  EXPECT_EQ(putFieldText("t.DESC", {forty + "d"}).code(), S_db_badField);

  ASSERT_TRUE(putFieldText("t.ARR", {"1.5", "2"}).ok());
  ASSERT_TRUE(getFieldText("t.ARR", &text).ok());
  EXPECT_EQ(text, (std::vector<std::string>{"1.50", "2.00"}));
  EXPECT_EQ(putFieldText("t.MODE", {"nope"}).code(), S_db_badChoice);
  EXPECT_EQ(getFieldText("t.NOPE", &text).code(), S_db_notFound);
}

class AccessBeforeInit : public ::testing::Test {
 protected:
  AccessBeforeInit() : host_(false, true) {
    host_.loadRecords(R"(record(kvTest, "t") {} record(kvTest, "u") {})");
  }
  TestHost host_;
};

TEST_F(AccessBeforeInit, LinkFieldsAreTextUntilInit) {
  host_.putOk("t.INP", std::string("u.VAL PP MS"));
  host_.getEq<std::string>("t.INP", "u.VAL PP MS");
  const DBLINK& inp = host_.recordAs<kvTestRecord>("t")->inp;
  EXPECT_EQ(inp.type, PV_LINK);
  host_.putFails(S_db_badField, "t.INP", std::string("u.VAL XX"));
  host_.getEq<std::string>("t.INP", "u.VAL PP MS");
  // Text longer than a DBR_STRING reaches the link whole.
  const std::string longName = std::string(55, 'x') + ".VAL";
  ASSERT_TRUE(putFieldText("t.INP", {longName + " NPP MSS"}).ok());
  EXPECT_EQ(inp.value.pv_link.pvname, longName);
  EXPECT_EQ(inp.value.pv_link.pvlMask, pvlOptMSS);
  host_.putOk("t.INP", std::string("u.VAL PP MS"));
  host_.init();
  EXPECT_EQ(inp.type, DB_LINK);
}

}  // namespace
}  // namespace kv::test

// Links: text to struct link, resolution at iocInit, and what gets, puts and
// forward links through them do (processing order, severities, constants).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "host_state.h"
#include "kvTestRecord.h"
#include "links.h"
#include "recGbl.h"
#include "test_host.h"

namespace kv::test {
namespace {

const DBLINK& linkOf(TestHost& host, const std::string& record, const char* field) {
  kvTestRecord* prec = host.recordAs<kvTestRecord>(record);
  if (!std::strcmp(field, "INP")) return prec->inp;
  if (!std::strcmp(field, "OUT")) return prec->out;
  return prec->flnk;
}

struct LinkCase {
  const char* field;
  const char* text;
  short type;
  const char* pvname;  // PV_LINK; constantStr of CONSTANT; string of INST_IO
  short mask;
};

TEST(LinkText, ParsesIntoTheLinkStructure) {
  const LinkCase cases[] = {
      {"INP", "", CONSTANT, "", 0},
      {"INP", "  3.25 ", CONSTANT, "3.25", 0},
      {"INP", "-1e3", CONSTANT, "-1e3", 0},
      {"INP", "@card 1 signal 2", INST_IO, "card 1 signal 2", 0},
      {"INP", "src", PV_LINK, "src", 0},
      {"INP", "src.LVAL", PV_LINK, "src.LVAL", 0},
      {"INP", "src.VAL PP", PV_LINK, "src.VAL", pvlOptPP},
      {"INP", "src.VAL MS PP", PV_LINK, "src.VAL", pvlOptPP | pvlOptMS},
      {"INP", "src.VAL NPP MSS", PV_LINK, "src.VAL", pvlOptMSS},
      {"INP", "src.VAL PP NPP", PV_LINK, "src.VAL", 0},  // the last word wins
      {"INP", "src.VAL MSI", PV_LINK, "src.VAL", pvlOptMSI},
      {"INP", "src.VAL CA NMS", PV_LINK, "src.VAL", pvlOptCA},
      {"INP", "src.VAL CP", PV_LINK, "src.VAL", pvlOptCP},
      {"INP", "src.VAL CPP", PV_LINK, "src.VAL", pvlOptCPP},
      {"OUT", "dst.VAL PP MS", PV_LINK, "dst.VAL", pvlOptPP | pvlOptMS},
      {"FLNK", "next", PV_LINK, "next", pvlOptFWD},
  };
  for (const LinkCase& c : cases) {
    TestHost host(false, true);
    std::string db =
        std::string("record(kvTest, \"r\") { field(") + c.field + ", \"" + c.text + "\") }";
    host.loadRecords(db);
    const DBLINK& l = linkOf(host, "r", c.field);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(l.type, c.type);
    ASSERT_NE(l.text, nullptr);
    switch (c.type) {
      case CONSTANT:
        EXPECT_STREQ(l.value.constantStr, c.pvname);
        break;
      case INST_IO:
        EXPECT_STREQ(l.value.instio.string, c.pvname);
        break;
      default:
        EXPECT_STREQ(l.value.pv_link.pvname, c.pvname);
        EXPECT_EQ(l.value.pv_link.pvlMask, c.mask);
        EXPECT_EQ(l.value.pv_link.precord, host.record("r"));
    }
  }
}

TEST(LinkText, BadLinkTextIsAnErrorNamingFileLineRecordAndField) {
  const struct {
    const char* field;
    const char* text;
    const char* says;
  } cases[] = {
      {"INP", "src.VAL XX", "unknown option XX"},   {"OUT", "dst.VAL CP", "for input links only"},
      {"FLNK", "next CPP", "for input links only"}, {"INP", "src.", "malformed"},
      {"INP", "#C1 S2", "not supported"},           {"INP", "a\\001b", "control character"},
      {"INP", "@io\\000x", "control character"},
  };
  for (const auto& c : cases) {
    TestHost host(false, true);
    std::string db = std::string("record(kvTest, \"r\") {\n  field(") + c.field + ", \"" + c.text +
                     "\")\n  field(LVAL, \"4\")\n}";
    Status s = host.loadRecordsStatus(db);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s.code(), S_db_badField);
    EXPECT_NE(s.message().find(std::string("test.db:2: record r field ") + c.field + ": "),
              std::string::npos)
        << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
    // The record keeps its other fields; the link stays empty.
    host.getEq<epicsInt32>("r.LVAL", 4);
    EXPECT_EQ(linkOf(host, "r", c.field).type, CONSTANT);
  }
}

class Links : public ::testing::Test {
 protected:
  Links() : host_(false, true) {}
  void load(const std::string& db) {
    host_.loadRecords(db);
    host_.init();
  }
  kvTestRecord* rec(const std::string& name) { return host_.recordAs<kvTestRecord>(name); }
  // Busy, as an asynchronous record is between its start and its completion.
  void setActive(const std::string& name, bool active) {
    dbCommon* prec = host_.record(name);
    dbScanLock(prec);
    prec->pact = active;
    dbScanUnlock(prec);
  }
  TestHost host_;
};

TEST_F(Links, ResolvedAtInitToDbOrCaLinks) {
  load(R"(
    record(kvTest, "src") {}
    record(kvTest, "local") { field(INP, "src.LVAL") }
    record(kvTest, "viaCa") { field(INP, "src.VAL CA") }
    record(kvTest, "remote") { field(INP, "elsewhere:x.VAL") }
    record(kvTest, "badField") { field(INP, "src.NOSUCH PP") }
  )");
  EXPECT_EQ(rec("local")->inp.type, DB_LINK);
  EXPECT_EQ(rec("viaCa")->inp.type, CA_LINK);
  EXPECT_EQ(rec("remote")->inp.type, CA_LINK);
  EXPECT_EQ(rec("badField")->inp.type, CA_LINK);
  EXPECT_EQ(dbIsLinkConnected(&rec("local")->inp), 1);
  EXPECT_EQ(dbIsLinkConnected(&rec("remote")->inp), 0);
  EXPECT_EQ(dbIsLinkConnected(&rec("src")->inp), 0);  // CONSTANT

  // Only the existing record without the field is an error.
  std::vector<std::string> errors = host_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("record badField link INP: target src.NOSUCH"), std::string::npos)
      << errors[0];

  // The resolved address is the target's field.
  auto* pvt = static_cast<kv::DbLinkPvt*>(rec("local")->inp.value.pv_link.pvt);
  EXPECT_EQ(pvt->addr.pfield, &rec("src")->lval);
}

TEST_F(Links, DisconnectedCaLinkFailsAndRaisesALinkAlarm) {
  load(R"(
    record(kvTest, "r") { field(INP, "elsewhere:x") field(VAL, "7") }
  )");
  double v = 1;
  long n = 1;
  dbScanLock(host_.record("r"));
  EXPECT_NE(dbGetLinkValue(&rec("r")->inp, DBR_DOUBLE, &v, nullptr, &n), 0);
  EXPECT_NE(dbPutLinkValue(&rec("r")->inp, DBR_DOUBLE, &v, 1), 0);
  dbScanUnlock(host_.record("r"));
  EXPECT_EQ(v, 1);
  host_.process("r");
  host_.getEq<std::string>("r.SEVR", "INVALID");
  host_.getEq<std::string>("r.STAT", "LINK");
  host_.getEq("r.VAL", 7.0);
}

TEST_F(Links, ConstantLinkGetLeavesTheBufferAlone) {
  load(R"(record(kvTest, "r") { field(INP, "5") })");
  double v = -3;
  long n = 1;
  EXPECT_EQ(dbGetLinkValue(&rec("r")->inp, DBR_DOUBLE, &v, nullptr, &n), 0);
  EXPECT_EQ(v, -3);
  EXPECT_EQ(dbPutLinkValue(&rec("r")->inp, DBR_DOUBLE, &v, 1), 0);
  host_.getEq("r.VAL", 5.0);  // loaded by init_record through recGblInitConstantLink
}

TEST_F(Links, InputPpProcessesThePassiveTargetFirst) {
  // a reads src with PP; src reads c.LVAL when it processes.
  load(R"(
    record(kvTest, "c") {}
    record(kvTest, "src") { field(INP, "c.LVAL") }
    record(kvTest, "a") { field(INP, "src.VAL PP") }
    record(kvTest, "b") { field(INP, "src.VAL") }
  )");
  host_.putOk("c.LVAL", epicsInt32{5});
  host_.process("a");
  host_.getEq("a.VAL", 5.0);
  EXPECT_EQ(processLog(), (std::vector<std::string>{"src", "a"}));

  clearProcessLog();
  host_.putOk("c.LVAL", epicsInt32{6});
  host_.process("b");  // NPP: reads src as it is
  host_.getEq("b.VAL", 5.0);
  EXPECT_EQ(processLog(), (std::vector<std::string>{"b"}));
}

TEST_F(Links, OutputPpAndForwardLinksProcessInOrder) {
  load(R"(
    record(kvTest, "a") { field(OUT, "dst.VAL PP") field(FLNK, "next") field(VAL, "3") }
    record(kvTest, "dst") {}
    record(kvTest, "next") { field(INP, "dst.VAL") }
    record(kvTest, "npp") { field(OUT, "dst.LVAL") field(VAL, "9") }
    record(kvTest, "proc") { field(OUT, "dst.PROC") }
    record(kvTest, "periodic") { field(SCAN, "10 second") }
    record(kvTest, "toPeriodic") { field(OUT, "periodic.VAL PP") field(FLNK, "periodic") }
  )");
  host_.process("a");
  // dst is processed inside a's output write, next after a by its forward link.
  EXPECT_EQ(processLog(), (std::vector<std::string>{"dst", "a", "next"}));
  host_.getEq("dst.VAL", 3.0);
  host_.getEq("next.VAL", 3.0);

  clearProcessLog();
  host_.process("npp");
  host_.getEq<epicsInt32>("dst.LVAL", 9);
  EXPECT_EQ(processLog(), (std::vector<std::string>{"npp"}));

  clearProcessLog();
  host_.process("proc");  // a write to PROC processes without PP
  EXPECT_EQ(processLog(), (std::vector<std::string>{"dst", "proc"}));

  clearProcessLog();
  host_.process("toPeriodic");  // neither PP nor FLNK process a record that is not Passive
  EXPECT_EQ(processLog(), (std::vector<std::string>{"toPeriodic"}));
}

TEST_F(Links, OutputPpToABusyTargetAsksForReprocessing) {
  load(R"(
    record(kvTest, "a") { field(OUT, "dst.VAL PP") }
    record(kvTest, "dst") {}
  )");
  setActive("dst", true);
  host_.process("a");
  host_.getEq<epicsUInt32>("dst.NPRC", 0);
  host_.getEq<epicsUInt8>("dst.RPRO", 1);
}

TEST_F(Links, MaximizeSeverityModes) {
  const struct {
    const char* options;
    epicsEnum16 targetStat, targetSevr;
    const char* stat;
    const char* sevr;
  } cases[] = {
      {"NMS", epicsAlarmHiHi, epicsSevMajor, "NO_ALARM", "NO_ALARM"},
      {"MS", epicsAlarmHiHi, epicsSevMajor, "LINK", "MAJOR"},
      {"MSS", epicsAlarmHiHi, epicsSevMajor, "HIHI", "MAJOR"},
      {"MSI", epicsAlarmHiHi, epicsSevMajor, "NO_ALARM", "NO_ALARM"},
      {"MSI", epicsAlarmHiHi, epicsSevInvalid, "LINK", "INVALID"},
  };
  for (const auto& c : cases) {
    TestHost host(false, true);
    const std::string opts = c.options;
    host.loadRecords(
        "record(kvTest, \"src\") {}\n"
        "record(kvTest, \"in\") { field(INP, \"src.VAL " +
        opts +
        "\") }\n"
        "record(kvTest, \"out\") { field(OUT, \"dst.VAL PP " +
        opts +
        "\") }\n"
        "record(kvTest, \"dst\") {}\n");
    host.init();
    SCOPED_TRACE(c.options);
    dbCommon* src = host.record("src");
    dbScanLock(src);
    src->stat = c.targetStat;
    src->sevr = c.targetSevr;
    dbScanUnlock(src);
    host.process("in");
    host.getEq<std::string>("in.STAT", c.stat);
    host.getEq<std::string>("in.SEVR", c.sevr);

    // An output link passes the holder's pending severity to the target.
    dbCommon* out = host.record("out");
    dbScanLock(out);
    out->nsta = c.targetStat;
    out->nsev = c.targetSevr;
    long one = 1;
    double v = 0;
    dbPutLinkValue(&host.recordAs<kvTestRecord>("out")->out, DBR_DOUBLE, &v, one);  // PP: dst runs
    dbScanUnlock(out);
    host.getEq<std::string>("dst.STAT", c.stat);
    host.getEq<std::string>("dst.SEVR", c.sevr);
  }
}

TEST_F(Links, RecordsJoinedByDbLinksShareALockSet) {
  load(R"(
    record(kvTest, "a") { field(INP, "b") }
    record(kvTest, "b") { field(FLNK, "c") }
    record(kvTest, "c") {}
    record(kvTest, "alone") { field(INP, "elsewhere") }
  )");
  auto setOf = [&](const char* name) { return host_.record(name)->lset->lockSet.load(); };
  EXPECT_EQ(setOf("a"), setOf("b"));
  EXPECT_EQ(setOf("b"), setOf("c"));
  EXPECT_NE(setOf("a"), setOf("alone"));
}

// However a link got its text before iocInit (the database, a put while
// loading, as save/restore's first pass does), it is resolved and joins
// lock sets; records linking nowhere stay alone.
TEST_F(Links, ALinkGivenBeforeInitIsResolvedWhereverItCameFrom) {
  host_.loadRecords(R"(
    record(kvTest, "fromDb") { field(INP, "x") }
    record(kvTest, "fromPut") {}
    record(kvTest, "x") { field(VAL, "7") }
    record(kvTest, "alone") { field(INP, "3") }
  )");
  host_.putOk("fromPut.INP", std::string("x.VAL"));
  host_.init();
  auto setOf = [&](const char* name) { return host_.record(name)->lset->lockSet.load(); };
  for (const char* name : {"fromDb", "fromPut"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rec(name)->inp.type, DB_LINK);
    EXPECT_EQ(setOf(name), setOf("x"));
    host_.process(name);
    host_.getEq(std::string(name) + ".VAL", 7.0);
  }
  EXPECT_EQ(rec("alone")->inp.type, CONSTANT);
  EXPECT_NE(setOf("alone"), setOf("x"));
}

// A running record takes new link text through dbPutField (as dbpf and CA
// clients write it): resolved as at iocInit, with the lock sets regrouped
// by the links as they are now.
TEST_F(Links, ChangedAtRunTimeALinkIsResolvedAndItsLockSetsRegrouped) {
  load(R"(
    record(kvTest, "r") { field(INP, "x.VAL") }
    record(kvTest, "x") { field(VAL, "1") }
    record(kvTest, "y") { field(VAL, "2") field(OUT, "z") }
    record(kvTest, "z") {}
  )");
  auto setOf = [&](const char* name) { return host_.record(name)->lset->lockSet.load(); };
  ASSERT_EQ(setOf("r"), setOf("x"));

  host_.putOk("r.INP", std::string("y.VAL PP"));  // from one DB target to another
  EXPECT_EQ(rec("r")->inp.type, DB_LINK);
  EXPECT_EQ(setOf("r"), setOf("y"));
  EXPECT_EQ(setOf("y"), setOf("z"));
  EXPECT_NE(setOf("r"), setOf("x"));
  clearProcessLog();
  host_.process("r");
  host_.getEq("r.VAL", 2.0);
  EXPECT_EQ(processLog(), (std::vector<std::string>{"y", "r"}));

  ASSERT_TRUE(putFieldText("r.INP", {"5"}).ok());  // the shell's text, to a constant
  EXPECT_EQ(rec("r")->inp.type, CONSTANT);
  host_.getEq<std::string>("r.INP", "5");
  EXPECT_NE(setOf("r"), setOf("y"));
  EXPECT_EQ(setOf("y"), setOf("z"));  // the others' links still join them
  host_.putOk("y.VAL", 3.0);
  host_.process("r");
  host_.getEq("r.VAL", 2.0);  // a constant input leaves VAL as it was

  host_.putFails(S_db_badField, "r.INP", std::string("y.VAL XX"));  // not a link: nothing changes
  host_.getEq<std::string>("r.INP", "5");
  EXPECT_TRUE(host_.errors().empty()) << host_.errors()[0];

  host_.putOk("x.FLNK", std::string("z"));  // forward and output links alike
  host_.putOk("z.OUT", std::string("r.LVAL"));
  EXPECT_EQ(setOf("x"), setOf("r"));
  clearProcessLog();
  host_.process("x");
  EXPECT_EQ(processLog(), (std::vector<std::string>{"x", "z"}));
}

// A link changed back and forth between a record and a constant splits and
// joins the same lock sets over and over: the set each split needs is one
// an earlier join left empty, so the number of sets stays where it was.
TEST_F(Links, LinksChangedBackAndForthReuseTheirLockSets) {
  load(R"(
    record(kvTest, "r") { field(INP, "x") }
    record(kvTest, "x") { field(VAL, "1") }
  )");
  auto setOf = [&](const char* name) { return host_.record(name)->lset->lockSet.load(); };
  std::size_t sets = 0;
  for (int i = 0; i < 100; ++i) {
    host_.putOk("r.INP", std::string("5"));
    EXPECT_NE(setOf("r"), setOf("x"));
    host_.putOk("r.INP", std::string("x"));
    ASSERT_EQ(setOf("r"), setOf("x"));
    if (i == 0) sets = kv::host().lockSets.size();
  }
  EXPECT_EQ(kv::host().lockSets.size(), sets);
  host_.process("r");
  host_.getEq("r.VAL", 1.0);
}

// An active record keeps its links: its processing is using them. Nor does
// a thread that holds a lock set change one (a routine while processing):
// the records it holds could move to other sets under it.
TEST_F(Links, ALinkIsNotChangedWhileItsRecordIsActiveOrFromInsideALockSet) {
  load(R"(
    record(kvTest, "r") { field(INP, "x") }
    record(kvTest, "x") {}
  )");
  setActive("r", true);
  host_.putFails(S_db_putDisabled, "r.INP", std::string("5"));
  EXPECT_EQ(rec("r")->inp.type, DB_LINK);
  host_.getEq<std::string>("r.INP", "x");
  setActive("r", false);
  dbCommon* r = host_.record("r");
  dbScanLock(r);
  dbAddr inp{};
  ASSERT_EQ(dbNameToAddr("r.INP", &inp), 0);
  const char text[MAX_STRING_SIZE] = "5";
  EXPECT_EQ(dbPutField(&inp, DBR_STRING, text, 1), S_db_Blocked);
  dbScanUnlock(r);
  EXPECT_EQ(rec("r")->inp.type, DB_LINK);
  EXPECT_EQ(host_.errors(), std::vector<std::string>{
                                "dbPutField: r.INP: a link is not changed from inside a held lock "
                                "set (a routine while processing)"});
  host_.putOk("r.INP", std::string("5"));
  EXPECT_EQ(rec("r")->inp.type, CONSTANT);
}

// Processing goes on while another thread moves a record between lock sets:
// every processing runs under the set the record has at that moment (the
// thread-safety run checks the accesses).
TEST_F(Links, ProcessingGoesOnWhileLinksMoveRecordsBetweenLockSets) {
  load(R"(
    record(kvTest, "r") { field(INP, "x") }
    record(kvTest, "x") { field(VAL, "1") }
    record(kvTest, "y") { field(VAL, "2") }
  )");
  std::atomic<bool> done{false};
  std::thread processing([&] {
    while (!done.load()) {
      for (const char* name : {"r", "x", "y"}) ASSERT_TRUE(processRecord(name).ok());
    }
  });
  for (int i = 0; i < 200; ++i) host_.putOk("r.INP", std::string(i % 2 ? "x" : "y"));
  done = true;
  processing.join();
  host_.process("r");
  host_.getEq("r.VAL", 1.0);
}

// The platform's scan of a constant's text: integers at the field's width,
// keeping the low bits and stopping where the number ends; a warning whenever
// the text was not wholly used or did not fit.
TEST(ConstantLinks, InitConstantLinkScansTheTextAsThePlatformDoes) {
  const struct {
    const char* text;
    short type;
    int stored;
    const char* expect;   // the destination as text
    const char* warning;  // part of the warning, or "" for none
  } cases[] = {
      {"3.5", DBF_DOUBLE, 1, "3.5", ""},
      {" 42 ", DBF_LONG, 1, "42", ""},
      {"1e3", DBF_LONG, 1, "1", "taken as 1 (text not wholly used)"},
      {"1e3", DBF_SHORT, 1, "1", "not wholly used"},
      {"1e3", DBF_DOUBLE, 1, "1000", ""},
      {"300", DBF_CHAR, 1, "44", "taken as 44 (text out of the field's range)"},
      {"-1", DBF_UCHAR, 1, "255", "out of the field's range"},
      {"70000", DBF_USHORT, 1, "4464", "out of the field's range"},
      {"4294967295", DBF_ULONG, 1, "4294967295", ""},
      {"0x10", DBF_LONG, 1, "16", ""},
      {"2.7", DBF_UCHAR, 1, "2", "not wholly used"},
      {"1.5abc", DBF_DOUBLE, 1, "1.5", "not wholly used"},
      {"1e39", DBF_FLOAT, 1, "inf", "out of the field's range"},
      {"1", DBF_MENU, 1, "1", ""},
      {"", DBF_DOUBLE, 0, "-1", ""},
      {"abc", DBF_DOUBLE, 0, "-1", ""},
      {"abc", DBF_LONG, 0, "-1", ""},
      {"12", DBF_INLINK, 0, "-1", ""},
  };
  std::vector<std::string> lines;
  setErrorSink([&](const std::string& line) { lines.push_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
    lines.clear();
    char text[16];
    std::strcpy(text, c.text);
    DBLINK l{};
    l.type = CONSTANT;
    l.value.constantStr = text;
    union {
      double d;
      float f;
      epicsInt32 i32;
      epicsUInt32 u32;
      epicsInt16 i16;
      epicsUInt16 u16;
      epicsInt8 i8;
      epicsUInt8 u8;
    } dest;
    std::memset(&dest, 0, sizeof dest);
    const bool untouchedIsMinusOne = c.stored == 0;
    EXPECT_EQ(recGblInitConstantLink(&l, c.type, &dest), c.stored);
    std::string got;
    switch (c.type) {
      case DBF_DOUBLE:
        got = valueToString(DBR_DOUBLE, &dest.d);
        break;
      case DBF_FLOAT:
        got = valueToString(DBR_FLOAT, &dest.f);
        break;
      case DBF_LONG:
        got = std::to_string(dest.i32);
        break;
      case DBF_ULONG:
        got = std::to_string(dest.u32);
        break;
      case DBF_SHORT:
        got = std::to_string(dest.i16);
        break;
      case DBF_USHORT:
      case DBF_MENU:
        got = std::to_string(dest.u16);
        break;
      case DBF_CHAR:
        got = std::to_string(dest.i8);
        break;
      case DBF_UCHAR:
        got = std::to_string(dest.u8);
        break;
      default:
        break;
    }
    if (untouchedIsMinusOne) {
      EXPECT_EQ(dest.d, 0.0) << "nothing stored";
    } else {
      EXPECT_EQ(got, c.expect);
    }
    if (*c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(std::string("constant \"") + c.text + "\""), std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  setErrorSink(nullptr);
}

// The warning names the record and the link when the link is a record's.
TEST(ConstantLinks, WarningNamesTheRecordAndTheLink) {
  TestHost host;
  host.loadRecords(R"(
    record(kvTest, "big") { field(INP, "1e3") }
  )");
  host.clearErrors();
  DBLINK* inp = &host.recordAs<kvTestRecord>("big")->inp;
  epicsInt32 v = 0;
  EXPECT_EQ(recGblInitConstantLink(inp, DBF_LONG, &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(host.errors(), std::vector<std::string>{"Warning: record big link INP: constant "
                                                    "\"1e3\" taken as 1 (text not wholly used)"});
}

TEST(ConstantLinks, StringsAreCopiedBoundedAndOnlyFromConstants) {
  char text[64];
  std::memset(text, 'x', 50);
  text[50] = '\0';
  DBLINK l{};
  l.type = CONSTANT;
  l.value.constantStr = text;
  char dest[MAX_STRING_SIZE + 8];
  std::memset(dest, '#', sizeof dest);
  EXPECT_EQ(recGblInitConstantLink(&l, DBF_STRING, dest), 1);
  EXPECT_EQ(std::strlen(dest), 39u);
  EXPECT_EQ(dest[MAX_STRING_SIZE], '#');  // nothing beyond the 40 bytes

  l.type = PV_LINK;
  EXPECT_EQ(recGblInitConstantLink(&l, DBF_STRING, dest), 0);
  l.type = CONSTANT;
  l.value.constantStr = nullptr;
  EXPECT_EQ(recGblInitConstantLink(&l, DBF_STRING, dest), 0);
}

}  // namespace
}  // namespace kv::test

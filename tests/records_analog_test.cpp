// ai and ao: raw conversion, smoothing, limit alarms with hysteresis,
// deadbands, simulation, drive limits and rate limit, closed loop, the
// invalid output action, and the display answers clients get.
#include <gtest/gtest.h>

#include <cmath>

#include "aiRecord.h"
#include "aoRecord.h"
#include "dbAccess.h"
#include "recSup.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// Expected values follow from the raw number: 7 * 2 + 1 = 15 with ASLO and AOFF, 8 * 0.5 - 1 = 3
// with SLOPE, and 8 * 1 + 5 = 13 when LINEAR takes its offset from EGUL. NO CONVERSION ignores
// ESLO.
TEST(Ai, RawSoftChannelConvertsRval) {
  const struct {
    const char* fields;
    epicsInt32 rval;
    double val;
  } cases[] = {
      {"", 7, 7},
      {R"(field(ROFF,"3"))", 7, 10},
      {R"(field(ASLO,"2") field(AOFF,"1"))", 7, 15},
      {R"(field(ASLO,"0") field(AOFF,"1"))", 7, 8},  // ASLO 0: no multiplication
      {R"(field(LINR,"SLOPE") field(ESLO,"0.5") field(EOFF,"-1"))", 8, 3},
      {R"(field(LINR,"LINEAR") field(ESLO,"2") field(EOFF,"1"))", 8, 17},
      // ESLO 1 and EOFF 0: EOFF is taken from EGUL; SLOPE puts it back.
      {R"(field(LINR,"LINEAR") field(EGUL,"5"))", 8, 13},
      {R"(field(LINR,"SLOPE") field(EGUL,"5"))", 8, 8},
      {R"(field(LINR,"NO CONVERSION") field(ESLO,"3"))", 8, 8},
  };
  for (const auto& c : cases) {
    // A new host for each case, so no slope, offset or value carries over.
    RecordsHost host;
    host.start(std::string(R"(record(ai, "x") { field(DTYP, "Raw Soft Channel") )") + c.fields +
               "}");
    host.putOk("x.RVAL", c.rval);  // RVAL is pp: processes and converts
    EXPECT_DOUBLE_EQ(host.num("x"), c.val) << c.fields;
    EXPECT_EQ(host.alarm("x"), "NO_ALARM/NO_ALARM") << c.fields;
  }
}

// The raw 12 still reaches VAL unconverted; only the alarm tells a client that the conversion did
// not happen.
TEST(Ai, BreakpointConversionWithoutTablesRaisesSoftMajor) {
  RecordsHost host;
  host.start(R"(record(ai, "x") { field(DTYP, "Raw Soft Channel") field(LINR, "typeKdegC") })");
  host.putOk("x.RVAL", epicsInt32{12});
  EXPECT_DOUBLE_EQ(host.num("x"), 12);
  EXPECT_EQ(host.alarm("x"), "SOFT/MAJOR");
}

// With SMOO 0.5 the new VAL is half the old value and half the reading: 4 * 0.5 + 8 * 0.5 = 6. The
// steps build on each other, since each reading is mixed with the VAL left by the one before.
TEST(Ai, SoftChannelReadsItsInputAndSmoothes) {
  RecordsHost host;
  host.start(R"(
    record(ao, "src") {}
    record(ai, "x") { field(INP, "src") field(SMOO, "0.5") })");
  host.putOk("src", 4.0);
  host.process("x");
  EXPECT_DOUBLE_EQ(host.num("x"), 4);  // first read: no history to smooth with
  host.putOk("src", 8.0);
  host.process("x");
  EXPECT_DOUBLE_EQ(host.num("x"), 6);
  host.putOk("src", std::nan(""));
  host.process("x");  // a NaN read: UDF stays clear, no UDF alarm
  EXPECT_TRUE(std::isnan(host.num("x")));
  EXPECT_EQ(host.get<epicsUInt8>("x.UDF"), 0);
  host.putOk("src", 2.0);
  host.process("x");  // VAL not finite: starts again
  EXPECT_DOUBLE_EQ(host.num("x"), 2);
}

// A value can arrive by a put, by a constant INP or from the database file, and each way clears
// UDF. Processing alone does not.
TEST(Ai, UdfUntilAValueArrives) {
  RecordsHost host;
  host.start(R"(
    record(ai, "empty") {}
    record(ai, "constant") { field(INP, "2.5") }
    record(ai, "loaded") { field(VAL, "1") })");
  EXPECT_EQ(host.alarm("empty"), "UDF/INVALID");
  host.process("empty");
  EXPECT_EQ(host.alarm("empty"), "UDF/INVALID");  // nothing read, nothing put
  host.putOk("empty", 3.0);
  EXPECT_EQ(host.alarm("empty"), "NO_ALARM/NO_ALARM");
  // The constant is in VAL before the record has ever processed.
  EXPECT_DOUBLE_EQ(host.num("constant"), 2.5);
  host.process("constant");
  EXPECT_EQ(host.alarm("constant"), "NO_ALARM/NO_ALARM");
  EXPECT_EQ(host.get<epicsUInt8>("loaded.UDF"), 0);
  host.process("loaded");
  EXPECT_EQ(host.alarm("loaded"), "NO_ALARM/NO_ALARM");
}

// A run of values through the limits of the statistics example's ai.
TEST(Ai, LimitAlarmsHoldWithHysteresis) {
  RecordsHost host;
  host.start(R"(record(ai, "m") {
      field(HIGH, "2") field(HSV, "MINOR") field(HIHI, "3") field(HHSV, "MAJOR")
      field(LOW, "-2") field(LSV, "MINOR") field(LOLO, "-3") field(LLSV, "INVALID")
      field(HYST, "0.25") })");
  // The order matters, because LALM from one step decides the next. After HIHI at 3 the alarm
  // holds down to 3 - 0.25 = 2.75, so 2.8 keeps it and 2.7 drops to HIGH. HIGH then holds at 1.8
  // and ends at 1.7, below 1.75. The low side mirrors this. LALM is the limit in force, or the
  // value itself when there is no alarm.
  const struct {
    double val;
    const char* alarm;
    double lalm;
  } steps[] = {
      {0, "NO_ALARM/NO_ALARM", 0},     {2.5, "HIGH/MINOR", 2},  {3.05, "HIHI/MAJOR", 3},
      {2.8, "HIHI/MAJOR", 3},          {2.7, "HIGH/MINOR", 2},  {1.8, "HIGH/MINOR", 2},
      {1.7, "NO_ALARM/NO_ALARM", 1.7}, {-2, "LOW/MINOR", -2},   {-3.5, "LOLO/INVALID", -3},
      {-2.8, "LOLO/INVALID", -3},      {-2.7, "LOW/MINOR", -2}, {0, "NO_ALARM/NO_ALARM", 0},
  };
  for (const auto& s : steps) {
    host.putOk("m", s.val);
    EXPECT_EQ(host.alarm("m"), s.alarm) << s.val;
    EXPECT_DOUBLE_EQ(host.num("m.LALM"), s.lalm) << s.val;
  }
  host.putOk("m", std::nan(""));
  EXPECT_EQ(host.alarm("m"), "NO_ALARM/NO_ALARM");  // NaN reaches no limit
}

TEST(Ai, DeadbandsChooseValueAndLogPosts) {
  RecordsHost host;
  host.start(R"(record(ai, "m") { field(MDEL, "0.1") field(ADEL, "1") })");
  Monitor value = host.monitor("m", DBE_VALUE);
  Monitor log = host.monitor("m", DBE_LOG);
  const struct {
    double val;
    std::size_t values, logs;
  } steps[] = {{2.5, 1, 1}, {2.55, 1, 1}, {2.7, 2, 1}, {3.6, 3, 2}, {3.6, 3, 2}};
  for (const auto& s : steps) {
    host.putOk("m", s.val);
    EXPECT_EQ(value.count(), s.values) << s.val;
    EXPECT_EQ(log.count(), s.logs) << s.val;
  }
  // The next put repeats 3.6, which no deadband of zero or more would let through.
  host.putOk("m.MDEL", -1.0);
  host.putOk("m", 3.6);  // a negative deadband posts every processing
  EXPECT_EQ(value.count(), 4u);
}

TEST(Ai, SimulationModes) {
  RecordsHost host;
  host.start(R"(
    record(ao, "mode") {}
    record(ao, "src") { field(VAL, "7") }
    record(ai, "m") { field(INP, "src") field(SIOL, "1.5") field(SIMS, "MINOR") field(SIML, "mode") })");
  // The cases run on one host and in this order: the last expects 7 because mode 5 reads nothing
  // and leaves what mode 0 fetched from src.
  const struct {
    double mode;
    double val;
    const char* alarm;
  } cases[] = {{1, 1.5, "SIMM/MINOR"},  // YES: SVAL as VAL
               {2, 1, "SIMM/MINOR"},    // RAW: floor(SVAL) converted as RVAL
               {0, 7, "NO_ALARM/NO_ALARM"},
               {5, 7, "SOFT/INVALID"}};  // nothing read
  for (const auto& c : cases) {
    // This only changes the source of SIML; m takes the mode over when it is processed next.
    host.putOk("mode", c.mode);
    processRecord("m");  // a bad mode fails the processing
    EXPECT_DOUBLE_EQ(host.num("m"), c.val) << c.mode;
    EXPECT_EQ(host.alarm("m"), c.alarm) << c.mode;
  }
}

TEST(Ao, DriveLimitsRateLimitAndRaw) {
  RecordsHost host;
  host.start(R"(
    record(ao, "x") {
      field(DTYP, "Raw Soft Channel") field(OUT, "t PP")
      field(DRVH, "10") field(DRVL, "-10") field(OROC, "4")
      field(LINR, "LINEAR") field(ESLO, "0.5") field(EOFF, "1") }
    record(ao, "t") {})");
  // OVAL starts at 0 and may move by at most 4 per processing, so each row depends on the one
  // above. The second 40 is needed to cover the remaining 3 from 7 to 10. From there -40 gives 10
  // - 4 = 6, and 1.25 gives 6 - 4 = 2. RVAL is (OVAL - 1) / 0.5, for example (7 - 1) / 0.5 = 12.
  const struct {
    double put;
    double val, oval;
    epicsInt32 rval;
  } steps[] = {
      {3, 3, 3, 4},      // (3 - 1) / 0.5
      {40, 10, 7, 12},   // clamped to DRVH; OVAL moves by OROC
      {40, 10, 10, 18},  // reaches VAL
      {-40, -10, 6, 10}, {1.25, 1.25, 2, 2},
  };
  for (const auto& s : steps) {
    host.putOk("x", s.put);
    EXPECT_DOUBLE_EQ(host.num("x"), s.val) << s.put;
    EXPECT_DOUBLE_EQ(host.num("x.OVAL"), s.oval) << s.put;
    EXPECT_EQ(host.get<epicsInt32>("x.RVAL"), s.rval) << s.put;
    // With raw output the target gets RVAL and not OVAL.
    EXPECT_DOUBLE_EQ(host.num("t"), s.rval) << s.put;
  }
}

TEST(Ao, RawRoundsHalfAwayFromZeroAndSaturates) {
  const struct {
    double val;
    epicsInt32 rval;
  } cases[] = {{2.5, 3}, {-2.5, -3}, {2.4, 2}, {1e12, 2147483647}, {-1e12, -2147483647 - 1}};
  for (const auto& c : cases) {
    RecordsHost host;
    host.start(R"(record(ao, "x") {})");
    host.putOk("x", c.val);
    EXPECT_EQ(host.get<epicsInt32>("x.RVAL"), c.rval) << c.val;
  }
}

// In closed loop VAL comes from DOL at each processing, so a client's put lasts only until the
// record takes DOL again.
TEST(Ao, ClosedLoopReadsDolAndIgnoresPuts) {
  RecordsHost host;
  host.start(R"(
    record(ai, "src") { field(VAL, "2") }
    record(ao, "full") { field(DOL, "src") field(OMSL, "closed_loop") field(OUT, "dst PP") }
    record(ao, "inc") { field(DOL, "src") field(OMSL, "closed_loop") field(OIF, "Incremental") }
    record(ai, "dst") {}
    record(ao, "broken") { field(DOL, "nowhere CA") field(OMSL, "closed_loop") field(VAL, "5") })");
  host.process("full");
  EXPECT_DOUBLE_EQ(host.num("full"), 2);
  EXPECT_DOUBLE_EQ(host.num("dst"), 2);
  host.putOk("full", 9.0);  // processes, but the loop takes DOL again
  EXPECT_DOUBLE_EQ(host.num("full"), 2);
  // Incremental adds DOL to VAL at each run: 0 + 2, then 2 + 2 = 4.
  host.process("inc");
  host.process("inc");
  EXPECT_DOUBLE_EQ(host.num("inc"), 4);
  // DOL can't be read here, so VAL keeps the loaded 5 and the failure shows only in the alarm.
  host.process("broken");
  EXPECT_EQ(host.alarm("broken"), "LINK/INVALID");
  EXPECT_DOUBLE_EQ(host.num("broken"), 5);
}

// A put of 8 is over HIHI 5, whose severity is INVALID, and so triggers IVOA. The target starts at
// 1, so a 1 afterwards means nothing was written. IVOV replaces VAL as well as the output, yet the
// alarm stays HIHI, as it was decided from the 8.
TEST(Ao, InvalidOutputAction) {
  const struct {
    const char* ivoa;
    double written;
    double val;
  } cases[] = {
      {"Continue normally", 8, 8}, {"Don't drive outputs", 1, 8}, {"Set output to IVOV", -1, -1}};
  for (const auto& c : cases) {
    RecordsHost host;
    host.start(std::string(R"(
      record(ai, "dst") { field(VAL, "1") }
      record(ao, "x") { field(OUT, "dst") field(HIHI, "5") field(HHSV, "INVALID")
                        field(IVOV, "-1") field(IVOA, ")") +
               c.ivoa + R"(") })");
    host.putOk("x", 8.0);
    EXPECT_DOUBLE_EQ(host.num("dst"), c.written) << c.ivoa;
    EXPECT_DOUBLE_EQ(host.num("x"), c.val) << c.ivoa;
    EXPECT_EQ(host.alarm("x"), "HIHI/INVALID") << c.ivoa;
  }
}

// SIMM is set directly with no SIML to overwrite it, so the simulation stays on. The output then
// goes to SIOL in place of OUT, and "real" keeps its 0.
TEST(Ao, ConstantDolLoadsValAtInitAndSimulationWritesSiol) {
  RecordsHost host;
  host.start(R"(
    record(ao, "x") { field(DOL, "2.5") field(OUT, "real") field(SIOL, "sim") field(SIMM, "YES")
                      field(SIMS, "MINOR") }
    record(ai, "real") {}
    record(ai, "sim") {})");
  EXPECT_DOUBLE_EQ(host.num("x"), 2.5);
  EXPECT_EQ(host.get<epicsUInt8>("x.UDF"), 0);
  host.putOk("x", 4.0);
  EXPECT_DOUBLE_EQ(host.num("sim"), 4);
  EXPECT_DOUBLE_EQ(host.num("real"), 0);
  EXPECT_EQ(host.alarm("x"), "SIMM/MINOR");
}

// What the CA server asks the record support for GR/CTRL answers.
TEST(Analog, DisplayAnswers) {
  RecordsHost host;
  host.start(R"(
    record(ai, "i") { field(EGU, "mm") field(PREC, "3") field(HOPR, "100") field(LOPR, "-100")
                      field(HIHI, "90") field(HHSV, "MAJOR") field(LOW, "-50") field(LSV, "MINOR") }
    record(ao, "o") { field(HOPR, "20") field(LOPR, "-20") field(DRVH, "10") field(DRVL, "-10")
                      field(PREC, "20") })");
  struct Answer {
    double gu, gl, cu, cl;
  };
  // Asks for each answer through the record's support table, as a client request would, and hands
  // them back through the pointers. It returns void because ASSERT_EQ needs that; a failed
  // assertion leaves only this lambda, not the whole test.
  auto answers = [](const char* pv, Answer* a, dbr_alDouble* al, long* prec, std::string* units) {
    dbAddr addr;
    ASSERT_EQ(dbNameToAddr(pv, &addr), 0) << pv;
    // The entries are cast to their real signatures by routine<>, so each type given here has to
    // match the support routine exactly.
    rset* r = addr.precord->rset;
    dbr_grDouble g{};
    dbr_ctrlDouble c{};
    // Zero-filled so that the units read as an empty string if the routine writes nothing.
    char u[16] = {};
    routine<long (*)(dbAddr*, dbr_grDouble*)>(r->get_graphic_double)(&addr, &g);
    routine<long (*)(dbAddr*, dbr_ctrlDouble*)>(r->get_control_double)(&addr, &c);
    routine<long (*)(dbAddr*, dbr_alDouble*)>(r->get_alarm_double)(&addr, al);
    routine<long (*)(const dbAddr*, long*)>(r->get_precision)(&addr, prec);
    routine<long (*)(dbAddr*, char*)>(r->get_units)(&addr, u);
    *a = Answer{g.upper_disp_limit, g.lower_disp_limit, c.upper_ctrl_limit, c.lower_ctrl_limit};
    *units = u;
  };
  Answer a{};
  dbr_alDouble al{};
  long prec = 0;
  std::string units;
  answers("i.VAL", &a, &al, &prec, &units);
  EXPECT_EQ(units, "mm");
  EXPECT_EQ(prec, 3);
  EXPECT_DOUBLE_EQ(a.gu, 100);
  EXPECT_DOUBLE_EQ(a.cl, -100);
  EXPECT_DOUBLE_EQ(al.upper_alarm_limit, 90);
  EXPECT_TRUE(std::isnan(al.upper_warning_limit));  // HSV NO_ALARM
  EXPECT_DOUBLE_EQ(al.lower_warning_limit, -50);
  EXPECT_TRUE(std::isnan(al.lower_alarm_limit));
  // RVAL is a 32-bit integer, so the upper limit is that type's maximum and HOPR 100 plays no
  // part. The alarm limits become NaN although HIHI is set.
  answers("i.RVAL", &a, &al, &prec, &units);  // not a value field: the type's range
  EXPECT_DOUBLE_EQ(a.gu, 2147483647.0);
  EXPECT_EQ(prec, 0);
  EXPECT_TRUE(std::isnan(al.upper_alarm_limit));
  answers("o.OVAL", &a, &al, &prec, &units);
  EXPECT_DOUBLE_EQ(a.gu, 20);
  EXPECT_DOUBLE_EQ(a.cu, 10);  // control limits are the drive limits
  EXPECT_DOUBLE_EQ(a.cl, -10);
  EXPECT_EQ(prec, 20);
  // The same PREC 20 came back whole for OVAL just above; the limit applies to fields that are not
  // the record's value.
  answers("o.HOPR", &a, &al, &prec, &units);
  EXPECT_EQ(prec, 15);  // another DOUBLE field: PREC limited to 15
}

TEST(Analog, BadInputIsOneLineAndTheRestLoads) {
  RecordsHost host;
  Status s = host.loadRecordsStatus(R"(
record(ai, "a") { field(LINR, "CUBIC") }
record(ao, "b") { field(NOPE, "1") }
record(ai, "c") { field(VAL, "3") })");
  EXPECT_FALSE(s.ok());
  // One line per error, each naming file:line, record and field.
  EXPECT_EQ(s.message(),
            "test.db:2: record a field LINR: \"CUBIC\" is not a choice of menu menuConvert\n"
            "test.db:3: record b field NOPE: no such field in record type ao");
  // The two errors above do not stop the loading: a correct record after them is still created.
  EXPECT_NE(findRecord("c"), nullptr);
}

}  // namespace
}  // namespace kv::test

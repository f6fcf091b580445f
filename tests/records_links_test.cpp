// Links between the common record types and kelVox records in both
// directions, forward links and the fanout record's selections.
#include <gtest/gtest.h>

#include <cmath>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// Each test loads a small database into a fresh RecordsHost, triggers one record by a put or by
// processing it, and reads the others back, so what is checked is how a single trigger spreads
// through PP links, forward links and selections. The fanout test learns which targets ran from
// monitors, the link tests from field values and alarm text. Monitors are taken after start, when
// the records exist, and before the trigger, so they count just what it causes. Sources read
// without PP are not processed by the reader.
TEST(Fanout, SelectionModes) {
  const struct {
    const char* selm;
    int seln;
    const char* fired;  // which of t1..t3 processed
    const char* alarm;
  } cases[] = {
      {"All", 0, "111", "NO_ALARM/NO_ALARM"},       {"Specified", 2, "010", "NO_ALARM/NO_ALARM"},
      {"Specified", 0, "000", "NO_ALARM/NO_ALARM"}, {"Specified", 7, "000", "SOFT/INVALID"},
      {"Specified", 5, "000", "NO_ALARM/NO_ALARM"},  // LNK5 is CONSTANT
      {"Mask", 5, "101", "NO_ALARM/NO_ALARM"},      {"Mask", 64, "000", "SOFT/INVALID"},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps monitor counts and the alarm of f from carrying over to the
    // next row.
    RecordsHost host;
    host.start(std::string(R"(
      record(longin, "sel") { field(VAL, ")") +
               std::to_string(c.seln) + R"(") }
      record(fanout, "f") { field(SELM, ")" +
               c.selm + R"(") field(SELL, "sel")
                            field(LNK1, "t1") field(LNK2, "t2") field(LNK3, "t3") }
      record(ai, "t1") { field(MDEL, "-1") }
      record(ai, "t2") { field(MDEL, "-1") }
      record(ai, "t3") { field(MDEL, "-1") })");
    // The targets' values never change, so MDEL -1 is what makes each processing post; with the
    // default deadband a target that ran would look like one that did not.
    Monitor m[] = {host.monitor("t1", DBE_VALUE), host.monitor("t2", DBE_VALUE),
                   host.monitor("t3", DBE_VALUE)};
    host.process("f");
    std::string fired;
    // One digit for each target in order: Mask 5 is binary 101, so t1 and t3 post and the string
    // is "101".
    for (Monitor& mon : m) fired += mon.count() ? '1' : '0';
    EXPECT_EQ(fired, c.fired) << c.selm << " " << c.seln;
    EXPECT_EQ(host.alarm("f"), c.alarm) << c.selm << " " << c.seln;
  }
}

// The statistics chain: a waveform feeds a kelVox record through a DB
// link, its outputs drive an ai and an ao.
TEST(KelVoxLinks, WaveformIntoKelVoxIntoAnalogRecords) {
  RecordsHost host(true);
  host.loadDemoRoutines();
  host.start(R"(
    record(waveform, "samples") { field(FTVL, "DOUBLE") field(NELM, "4") field(FLNK, "stats") }
    record(kelVox, "stats") { field(SNAM, "waveStats") field(INPA, "samples NPP") field(NOA, "4")
                              field(OUTA, "mean PP") field(OUTD, "peak PP")
                              field(OUTB, "rms.VAL") }
    record(ai, "mean") { field(HIGH, "2") field(HSV, "MINOR") }
    record(ao, "peak") { field(DRVH, "10") field(DRVL, "-10") }
    record(waveform, "rms") { field(FTVL, "DOUBLE") field(NELM, "1") })");
  // This put is the only trigger. It processes samples, whose FLNK runs stats, whose PP outputs
  // process mean and peak. INPA is NPP because samples has just run and must not be processed
  // again from inside its own chain.
  host.putOk("samples", std::vector<double>{1, 2, 3, 4});
  EXPECT_DOUBLE_EQ(host.num("stats.VALA"), 2.5);
  EXPECT_DOUBLE_EQ(host.num("mean"), 2.5);
  // The mean of 2.5 is over HIGH, which shows that the link processed the ai and did not merely
  // store a value in it.
  EXPECT_EQ(host.alarm("mean"), "HIGH/MINOR");
  EXPECT_DOUBLE_EQ(host.num("peak"), 4);
  // The squares 1, 4, 9 and 16 average to 7.5.
  EXPECT_DOUBLE_EQ(host.num("rms"), std::sqrt(7.5));
  host.putOk("samples", std::vector<double>{1, 2, 3, 40});
  EXPECT_DOUBLE_EQ(host.num("peak"), 10);  // drive limit
  EXPECT_DOUBLE_EQ(host.num("peak.OVAL"), 10);
}

// A kelVox output array into a waveform and back into another kelVox input.
TEST(KelVoxLinks, KelVoxArrayThroughAWaveformAndBack) {
  RecordsHost host(true);
  host.loadDemoRoutines();
  host.start(R"(
    record(kelVox, "gen") { field(SNAM, "waveGen") field(NOVA, "8") field(OUTA, "wave PP") }
    record(waveform, "wave") { field(FTVL, "DOUBLE") field(NELM, "8") field(FLNK, "stats") }
    record(kelVox, "stats") { field(SNAM, "waveStats") field(INPA, "wave") field(NOA, "8") })");
  // Processing gen is enough for the whole loop: the PP output fills and processes wave, and
  // wave's FLNK runs stats on the samples just written.
  host.process("gen");
  EXPECT_EQ(host.get<epicsUInt32>("wave.NORD"), 8u);
  const std::vector<double> wave = host.get<std::vector<double>>("wave");
  ASSERT_EQ(wave.size(), 8u);
  EXPECT_NEAR(wave[2], 1.0, 1e-12);                 // sin(pi/2)
  EXPECT_NEAR(host.num("stats.VALA"), 0.0, 1e-12);  // mean of a whole sine period
  EXPECT_NEAR(host.num("stats.VALD"), 1.0, 1e-12);
}

TEST(KelVoxLinks, CommonRecordsReadKelVoxOutputs) {
  RecordsHost host(true);
  host.loadDemoRoutines();
  host.start(R"(
    record(stringin, "name") { field(VAL, "pump") }
    record(bo, "state") { field(ZNAM, "off") field(ONAM, "on") }
    record(longin, "count") {}
    record(stringin, "sep") { field(VAL, "/") }
    record(kelVox, "join") {
      field(SNAM, "strJoin")
      field(FTA, "STRING") field(INPA, "name NPP")
      field(FTB, "STRING") field(INPB, "state NPP")
      field(FTC, "STRING") field(INPC, "count NPP")
      field(FTD, "STRING") field(INPD, "sep NPP")
      field(FTVA, "STRING") field(OUTA, "msg PP")
      field(FLNK, "length") }
    record(stringin, "msg") {}
    record(longin, "length") { field(INP, "join.VAL") })");
  // The four inputs are string, menu, integer and string; each arrives in join as text because FTA
  // to FTD are STRING, so the bo gives its state name and not 0.
  host.process("join");
  EXPECT_EQ(host.get<std::string>("join.VALA"), "pump/off/0");
  EXPECT_EQ(host.get<std::string>("msg"), "pump/off/0");
  // The longin reads join.VAL when FLNK runs it, after the routine has returned: "pump/off/0" has
  // 4 + 1 + 3 + 1 + 1 = 10 characters.
  EXPECT_EQ(host.get<epicsInt32>("length"), 10);
  EXPECT_EQ(host.putText("state", "on"), 0);
  host.putOk("count", epicsInt32{12345});
  // The puts to state and count do not run join, which has to be processed again before msg and
  // length follow.
  host.process("join");
  EXPECT_EQ(host.get<std::string>("msg"), "pump/on/12345");
  EXPECT_EQ(host.get<epicsInt32>("length"), 13);
}

TEST(Links, AFailingLinkRaisesTheLinkAlarm) {
  RecordsHost host;
  host.start(R"(
    record(ai, "in") { field(INP, "missing:pv") }
    record(longout, "out") { field(OUT, "missing:pv") field(VAL, "1") }
    record(stringin, "s") { field(INP, "missing:pv") })");
  // No record here is called missing:pv. An input, an output and a string input must all report
  // that in the same way.
  for (const char* rec : {"in", "out", "s"}) {
    processRecord(rec);
    EXPECT_EQ(host.alarm(rec), "LINK/INVALID") << rec;
  }
}

}  // namespace
}  // namespace kv::test

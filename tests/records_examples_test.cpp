// The typical soft databases a kelVox application is built into, loaded
// with P=t: after base.dbd, kelVoxRecord.dbd and the demo routines, and
// driven step by step as a user drives them with dbpf.
#include <gtest/gtest.h>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// Statistics chain: waveform -> kelVox -> ai, ao, calc.
const char kStatisticsChain[] = R"(
record(waveform, "$(P)samples") {
  field(FTVL, "DOUBLE")
  field(NELM, "4")
  field(FLNK, "$(P)stats")
}
record(kelVox, "$(P)stats") {
  field(SNAM, "waveStats")
  field(INPA, "$(P)samples NPP")
  field(NOA,  "4")
  field(OUTA, "$(P)mean PP")
  field(OUTD, "$(P)peak PP")
  field(FLNK, "$(P)spread")
}
record(ai, "$(P)mean") {
  field(PREC, "3")
  field(HIGH, "2")   field(HSV,  "MINOR")
  field(HIHI, "3")   field(HHSV, "MAJOR")
  field(HYST, "0.25")
  field(MDEL, "0.1")
  field(SIOL, "1.5") field(SIMS, "MINOR")
}
record(ao, "$(P)peak") {
  field(DRVH, "10")  field(DRVL, "-10")
}
record(calc, "$(P)spread") {
  field(INPA, "$(P)stats.VALD NPP")
  field(INPB, "$(P)stats.VALC NPP")
  field(CALC, "A-B")
  field(HIGH, "2.5") field(HSV, "MINOR")
}
)";

TEST(Examples, StatisticsChain) {
  RecordsHost host(true);
  host.loadDemoRoutines();
  host.start(kStatisticsChain, "P=t:");
  EXPECT_EQ(host.alarm("t:mean"), "UDF/INVALID");
  EXPECT_EQ(host.get<epicsUInt32>("t:samples.NORD"), 0u);

  const std::vector<std::string> oneToFour{"1", "2", "3", "4"};
  ASSERT_EQ(host.putText("t:samples", oneToFour), 0);
  EXPECT_EQ(host.get<epicsUInt32>("t:samples.NORD"), 4u);
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALA"), 2.5);
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALB"), 2.7386127875258306);
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALC"), 1);
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALD"), 4);
  EXPECT_EQ(host.get<epicsInt32>("t:stats.VAL"), 0);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 2.5);
  EXPECT_EQ(host.alarm("t:mean"), "HIGH/MINOR");
  EXPECT_DOUBLE_EQ(host.num("t:mean.LALM"), 2);
  EXPECT_DOUBLE_EQ(host.num("t:peak"), 4);
  EXPECT_DOUBLE_EQ(host.num("t:peak.OVAL"), 4);
  EXPECT_EQ(host.get<epicsInt32>("t:peak.RVAL"), 4);
  EXPECT_DOUBLE_EQ(host.num("t:spread"), 3);
  EXPECT_EQ(host.alarm("t:spread"), "HIGH/MINOR");

  const struct {
    std::vector<std::string> samples;
    double mean;
    const char* meanAlarm;
    double lalm;
    double spread;
    const char* spreadAlarm;
    double peak;
  } steps[] = {
      {{"3", "3", "3", "3.2"},
       3.05,
       "HIHI/MAJOR",
       3,
       0.20000000000000018,
       "NO_ALARM/NO_ALARM",
       3.2},
      {{"2.8", "2.8", "2.8", "2.8"}, 2.8, "HIHI/MAJOR", 3, 0, "NO_ALARM/NO_ALARM", 2.8},
      {{"2.7", "2.7", "2.7", "2.7"}, 2.7, "HIGH/MINOR", 2, 0, "NO_ALARM/NO_ALARM", 2.7},
      {{"1", "2", "3", "40"}, 11.5, "HIHI/MAJOR", 3, 39, "HIGH/MINOR", 10},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(host.putText("t:samples", s.samples), 0);
    EXPECT_DOUBLE_EQ(host.num("t:mean"), s.mean) << s.mean;
    EXPECT_EQ(host.alarm("t:mean"), s.meanAlarm) << s.mean;
    EXPECT_DOUBLE_EQ(host.num("t:mean.LALM"), s.lalm) << s.mean;
    EXPECT_DOUBLE_EQ(host.num("t:spread"), s.spread) << s.mean;
    EXPECT_EQ(host.alarm("t:spread"), s.spreadAlarm) << s.mean;
    EXPECT_DOUBLE_EQ(host.num("t:peak"), s.peak) << s.mean;
    EXPECT_DOUBLE_EQ(host.num("t:peak.OVAL"), s.peak) << s.mean;
  }

  // Within MDEL: no VALUE event, but a LOG one (ADEL 0).
  ASSERT_EQ(host.putText("t:samples", {"2.7", "2.7", "2.7", "2.7"}), 0);
  Monitor value = host.monitor("t:mean", DBE_VALUE);
  Monitor log = host.monitor("t:mean", DBE_LOG);
  ASSERT_EQ(host.putText("t:samples", {"2.72", "2.72", "2.72", "2.72"}), 0);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 2.72);
  EXPECT_EQ(value.count(), 0u);
  EXPECT_EQ(log.count(), 1u);

  // Simulation: SVAL from the constant SIOL replaces the value written.
  ASSERT_EQ(host.putText("t:mean.SIMM", "YES"), 0);
  ASSERT_EQ(host.putText("t:samples", oneToFour), 0);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 1.5);
  EXPECT_EQ(host.alarm("t:mean"), "SIMM/MINOR");
  ASSERT_EQ(host.putText("t:mean.SIMM", "RAW"), 0);
  ASSERT_EQ(host.putText("t:samples", oneToFour), 0);
  EXPECT_EQ(host.get<epicsInt32>("t:mean.RVAL"), 1);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 1);
  EXPECT_EQ(host.alarm("t:mean"), "SIMM/MINOR");
}

}  // namespace
}  // namespace kv::test

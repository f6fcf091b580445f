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

// A single put to samples drives the chain: its forward link processes stats, whose PP outputs
// process mean and peak, and the forward link of stats then processes spread. Spread reads stats
// through NPP links, so it relies on running after it.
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
  // The root mean square: (1 + 4 + 9 + 16) / 4 is 7.5, and its square root is 2.7386.
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALB"), 2.7386127875258306);
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALC"), 1);
  EXPECT_DOUBLE_EQ(host.num("t:stats.VALD"), 4);
  EXPECT_EQ(host.get<epicsInt32>("t:stats.VAL"), 0);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 2.5);
  EXPECT_EQ(host.alarm("t:mean"), "HIGH/MINOR");
  // LALM holds the limit that was crossed, HIGH = 2, and not the value 2.5. The hysteresis checks
  // below depend on this.
  EXPECT_DOUBLE_EQ(host.num("t:mean.LALM"), 2);
  EXPECT_DOUBLE_EQ(host.num("t:peak"), 4);
  EXPECT_DOUBLE_EQ(host.num("t:peak.OVAL"), 4);
  EXPECT_EQ(host.get<epicsInt32>("t:peak.RVAL"), 4);
  // Peak minus minimum, 4 - 1 = 3, which is above HIGH = 2.5.
  EXPECT_DOUBLE_EQ(host.num("t:spread"), 3);
  EXPECT_EQ(host.alarm("t:spread"), "HIGH/MINOR");

  // The order matters because HYST = 0.25 carries the alarm over from step to step. 3.05 raises
  // HIHI; 2.8 is below 3 but not below 3 - 0.25 = 2.75, so HIHI stays; 2.7 is below it and drops
  // to HIGH. In the last step the ao limits 40 to DRVH = 10, while spread takes the unlimited
  // maximum from stats: 40 - 1 = 39.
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
  // Subscribed after the put of 2.7, so that value is the base for both deadbands. The next mean
  // differs by 0.02, which is inside MDEL = 0.1 but more than ADEL = 0.
  Monitor value = host.monitor("t:mean", DBE_VALUE);
  Monitor log = host.monitor("t:mean", DBE_LOG);
  ASSERT_EQ(host.putText("t:samples", {"2.72", "2.72", "2.72", "2.72"}), 0);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 2.72);
  EXPECT_EQ(value.count(), 0u);
  EXPECT_EQ(log.count(), 1u);

  // Simulation: SVAL from the constant SIOL replaces the value written.
  ASSERT_EQ(host.putText("t:mean.SIMM", "YES"), 0);
  ASSERT_EQ(host.putText("t:samples", oneToFour), 0);
  // The chain still computes 2.5, but the simulated 1.5 takes its place. It lies below HIGH, so
  // the alarm left is the one from SIMS.
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 1.5);
  EXPECT_EQ(host.alarm("t:mean"), "SIMM/MINOR");
  ASSERT_EQ(host.putText("t:mean.SIMM", "RAW"), 0);
  ASSERT_EQ(host.putText("t:samples", oneToFour), 0);
  // In RAW mode the simulated value passes through the integer RVAL first, so 1.5 is cut to 1 and
  // VAL is converted from that.
  EXPECT_EQ(host.get<epicsInt32>("t:mean.RVAL"), 1);
  EXPECT_DOUBLE_EQ(host.num("t:mean"), 1);
  EXPECT_EQ(host.alarm("t:mean"), "SIMM/MINOR");
}

// Strings and a delayed, conditional output: kelVox -> stringin, calcout -> bo.
const char kDelayedOutput[] = R"(
record(stringin, "$(P)name")  { field(VAL, "pump") }
record(bo,       "$(P)state") { field(ZNAM, "off") field(ONAM, "on") }
record(longin,   "$(P)count") { }
record(stringin, "$(P)sep")   { field(VAL, "/") }
record(kelVox, "$(P)join") {
  field(SNAM, "strJoin")
  field(FTA, "STRING") field(INPA, "$(P)name NPP")
  field(FTB, "STRING") field(INPB, "$(P)state NPP")
  field(FTC, "STRING") field(INPC, "$(P)count NPP")
  field(FTD, "STRING") field(INPD, "$(P)sep NPP")
  field(FTVA, "STRING") field(OUTA, "$(P)msg PP")
  field(FLNK, "$(P)long")
}
record(stringin, "$(P)msg") { }
record(calcout, "$(P)long") {
  field(INPA, "$(P)join.VAL NPP")
  field(CALC, "A>12")
  field(OOPT, "Transition To Non-zero")
  field(DOPT, "Use OCAL")
  field(OCAL, "1")
  field(ODLY, "0.2")
  field(OUT,  "$(P)alert PP")
}
record(bo, "$(P)alert") {
  field(ZNAM, "ok") field(ONAM, "too long")
  field(OSV,  "MINOR")
  field(HIGH, "1")
}
)";

TEST(Examples, DelayedConditionalOutput) {
  RecordsHost host(true);
  host.loadDemoRoutines();
  host.start(kDelayedOutput, "P=t:");
  // The link status fields tell a link to a record in the same database from an input that was
  // left unset, which counts as a constant.
  EXPECT_EQ(host.text("t:long.INAV"), "Local PV");
  for (const char* f : {"INBV", "INFV", "INLV"}) {
    EXPECT_EQ(host.text(std::string("t:long.") + f), "Constant") << f;
  }
  EXPECT_EQ(host.text("t:long.OUTV"), "Local PV");
  EXPECT_EQ(host.get<epicsInt32>("t:long.CLCV"), 0);
  EXPECT_EQ(host.get<epicsInt32>("t:long.OCLV"), 0);

  Monitor msg = host.monitor("t:msg", DBE_VALUE);
  ASSERT_EQ(host.putText("t:join.PROC", "1"), 0);
  EXPECT_EQ(host.get<std::string>("t:join.VALA"), "pump/off/0");
  // VAL is the length of the joined string: "pump/off/0" has 4 + 1 + 3 + 1 + 1 = 10 characters. As
  // 10 is not above 12, the calcout result stays 0 and no output is scheduled.
  EXPECT_EQ(host.get<epicsInt32>("t:join.VAL"), 10);
  EXPECT_EQ(host.get<std::string>("t:msg"), "pump/off/0");
  EXPECT_EQ(msg.count(), 1u);
  EXPECT_DOUBLE_EQ(host.num("t:long.A"), 10);
  EXPECT_DOUBLE_EQ(host.num("t:long"), 0);
  EXPECT_DOUBLE_EQ(host.num("t:long.OVAL"), 0);
  EXPECT_EQ(host.get<epicsUInt16>("t:long.DLYA"), 0);

  // The records count and state have no forward link, and join reads them through NPP links, so
  // these puts stay unseen until join is processed itself.
  ASSERT_EQ(host.putText("t:count", "12345"), 0);
  ASSERT_EQ(host.putText("t:state", "on"), 0);
  EXPECT_EQ(host.get<epicsUInt16>("t:state"), 1);
  EXPECT_EQ(host.get<std::string>("t:msg"), "pump/off/0");  // nothing else processed

  // Both subscriptions are made before the put that starts the delay, so that neither edge of DLYA
  // nor the later changes of alert can be missed.
  Monitor delay = host.monitor("t:long.DLYA", DBE_VALUE);
  Monitor alert = host.monitor("t:alert", DBE_VALUE);
  ASSERT_EQ(host.putText("t:join.PROC", "1"), 0);
  EXPECT_EQ(host.get<std::string>("t:join.VALA"), "pump/on/12345");
  // "pump/on/12345" has 4 + 1 + 2 + 1 + 5 = 13 characters, so A>12 goes from 0 to 1, the
  // transition OOPT asks for.
  EXPECT_EQ(host.get<epicsInt32>("t:join.VAL"), 13);
  EXPECT_DOUBLE_EQ(host.num("t:long"), 1);
  EXPECT_DOUBLE_EQ(host.num("t:alert"), 0);  // the output waits ODLY
  ASSERT_TRUE(delay.wait(2, 5));             // DLYA 1, then 0
  // Adds the first data byte of the two updates: one is 1 and the other 0. The sum does not tell
  // which came first.
  EXPECT_EQ(delay.history()[0]->data[0] + delay.history()[1]->data[0], 1);
  ASSERT_TRUE(alert.wait(1, 5));
  EXPECT_DOUBLE_EQ(host.num("t:long.OVAL"), 1);
  EXPECT_EQ(host.text("t:alert"), "too long");
  EXPECT_EQ(host.alarm("t:alert"), "STATE/MINOR");
  // wait counts from the subscription, so 2 means one further update after the one already seen.
  ASSERT_TRUE(alert.wait(2, 5));  // HIGH: back to 0 after a second
  EXPECT_EQ(host.text("t:alert"), "ok");
  EXPECT_EQ(host.alarm("t:alert"), "NO_ALARM/NO_ALARM");

  ASSERT_EQ(host.putText("t:join.PROC", "1"), 0);  // still 1: no transition, no output
  // The count of 2 is the earlier pair of DLYA updates; a new delay would have added to it.
  EXPECT_EQ(delay.count(), 2u);

  Monitor clcv = host.monitor("t:long.CLCV", DBE_VALUE);
  // Calcout accepts the text with status 0 and reports the bad expression through CLCV, whereas a
  // put of the same text to a calc record returns an error. The record is still processed, which
  // raises CALC/INVALID and leaves VAL at its last good result.
  EXPECT_EQ(host.putText("t:long.CALC", "A>>"), 0);
  EXPECT_TRUE(clcv.wait(1));
  EXPECT_EQ(host.get<epicsInt32>("t:long.CLCV"), -1);
  EXPECT_EQ(host.alarm("t:long"), "CALC/INVALID");
  EXPECT_DOUBLE_EQ(host.num("t:long"), 1);

  EXPECT_EQ(host.putText("t:state", "7"), S_db_badChoice);
  // No state is named "1", so the string is taken as an index below the two names.
  EXPECT_EQ(host.putText("t:state", "1"), 0);
  EXPECT_EQ(host.text("t:state"), "on");
}

// Start-up sequence, modes, fanout and disable.
const char kStartupSequence[] = R"(
record(seq, "$(P)init") {
  field(PINI, "YES")
  field(DO1,  "1")   field(LNK1, "$(P)mode PP")
  field(DLY2, "0.5") field(DO2,  "1") field(LNK2, "$(P)enable PP")
}
record(bo, "$(P)enable") { field(ZNAM, "Off") field(ONAM, "On") }
record(mbbo, "$(P)mode") {
  field(DTYP, "Raw Soft Channel")
  field(NOBT, "2")
  field(ZRST, "Off")  field(ZRVL, "0")
  field(ONST, "Slow") field(ONVL, "1")
  field(TWST, "Fast") field(TWVL, "3")
  field(THST, "Test") field(THVL, "2") field(THSV, "MINOR")
  field(OUT,  "$(P)modeRb.RVAL PP")
}
record(mbbi, "$(P)modeRb") {
  field(DTYP, "Raw Soft Channel")
  field(NOBT, "2")
  field(ZRST, "Off")  field(ZRVL, "0")
  field(ONST, "Slow") field(ONVL, "1")
  field(TWST, "Fast") field(TWVL, "3")
  field(UNSV, "MAJOR")
}
record(fanout, "$(P)tick") {
  field(SCAN, ".5 second")
  field(SELM, "Mask")
  field(SELL, "$(P)mode.RVAL NPP")
  field(LNK1, "$(P)gen")
  field(LNK2, "$(P)count")
}
record(kelVox, "$(P)gen") {
  field(SNAM, "waveGen")
  field(NOVA, "8")
  field(OUTA, "$(P)wave PP")
  field(SDIS, "$(P)enable NPP")
  field(DISV, "0")
  field(DISS, "MINOR")
}
record(waveform, "$(P)wave") { field(FTVL, "DOUBLE") field(NELM, "8") field(MPST, "On Change") }
record(calc, "$(P)count") { field(CALC, "VAL+1") }
)";

TEST(Examples, StartupSequenceModesFanoutAndDisable) {
  RecordsHost host(true);
  host.loadDemoRoutines();
  host.loadRecords(kStartupSequence, "P=t:");
  // PINI starts the sequence during init, so the subscription has to exist before it or the update
  // of enable could be missed.
  Monitor enable = host.monitor("t:enable", DBE_VALUE);
  host.init();
  // Group 1 at once on the callback thread, group 2 half a second later.
  ASSERT_TRUE(enable.wait(1, 5));
  EXPECT_EQ(host.text("t:enable"), "On");
  // The sequence writes the number 1, which mbbo takes as the state index: Slow, raw value 1,
  // which modeRb maps back to Slow.
  EXPECT_EQ(host.text("t:mode"), "Slow");
  EXPECT_EQ(host.get<epicsUInt32>("t:mode.RVAL"), 1u);
  EXPECT_EQ(host.text("t:modeRb"), "Slow");
  EXPECT_EQ(host.alarm("t:modeRb"), "NO_ALARM/NO_ALARM");
  EXPECT_EQ(host.get<epicsUInt8>("t:init.PACT"), 0);  // finished with the last group
  EXPECT_EQ(host.alarm("t:init"), "NO_ALARM/NO_ALARM");

  // With RVAL at 1 the fanout mask has its lowest bit set, so every tick processes gen, which
  // writes the waveform through its PP output.
  Monitor waves = host.monitor("t:wave", DBE_VALUE);
  Monitor hash = host.monitor("t:wave.HASH", DBE_VALUE);
  ASSERT_TRUE(waves.wait(2, 5));  // the phase moves at each tick
  // The waveform posts its contents On Change, and HASH is expected to be posted as those contents
  // change.
  EXPECT_GE(hash.count(), 1u);
  EXPECT_EQ(host.get<epicsUInt32>("t:wave.NORD"), 8u);

  const struct {
    const char* put;
    epicsUInt16 val;
    epicsUInt32 rval;
    const char* alarm;
    const char* readback;
    const char* readbackAlarm;
    // These follow from the bits of rval: bit 0 selects LNK1 (gen) and bit 1 selects LNK2 (count).
    // Raw 3 runs both, 2 runs count alone and 0 runs neither.
    bool gen, count;
  } modes[] = {
      {"Fast", 2, 3, "NO_ALARM/NO_ALARM", "Fast", "NO_ALARM/NO_ALARM", true, true},
      {"Test", 3, 2, "STATE/MINOR", "Illegal Value", "STATE/MAJOR", false, true},
      {"Off", 0, 0, "NO_ALARM/NO_ALARM", "Off", "NO_ALARM/NO_ALARM", false, false},
      {"2", 2, 3, "NO_ALARM/NO_ALARM", "Fast", "NO_ALARM/NO_ALARM", true, true},
  };
  for (const auto& m : modes) {
    ASSERT_EQ(host.putText("t:mode", m.put), 0) << m.put;
    EXPECT_EQ(host.get<epicsUInt16>("t:mode"), m.val) << m.put;
    EXPECT_EQ(host.get<epicsUInt32>("t:mode.RVAL"), m.rval) << m.put;
    EXPECT_EQ(host.alarm("t:mode"), m.alarm) << m.put;
    EXPECT_EQ(host.text("t:modeRb"), m.readback) << m.put;
    EXPECT_EQ(host.alarm("t:modeRb"), m.readbackAlarm) << m.put;
    // Ticks every half second select by RVAL: LNK1 gen (its wave), LNK2 count.
    Monitor wave = host.monitor("t:wave", DBE_VALUE);
    Monitor count = host.monitor("t:count", DBE_VALUE);
    if (m.count) {
      EXPECT_TRUE(count.wait(2, 3)) << m.put;
    } else {
      // At two ticks a second, 1.2 seconds holds at least two of them, so a selected count would
      // reach 2 within the wait.
      EXPECT_FALSE(count.wait(2, 1.2)) << m.put;  // one tick may have chosen before the put
    }
    // Needs no wait of its own: the wait on count has already spanned the ticks, and within a tick
    // gen is linked ahead of count. Two updates are required because a single one may stem from a
    // tick that began before the put.
    EXPECT_EQ(wave.count() >= 2, m.gen) << m.put;
  }
  host.putOk("t:mode", epicsInt16{16});
  EXPECT_EQ(host.alarm("t:mode"), "SOFT/INVALID");
  // The state is refused, so RVAL keeps the 3 from the last table entry.
  EXPECT_EQ(host.get<epicsUInt32>("t:mode.RVAL"), 3u);
  EXPECT_EQ(host.putText("t:mode", "Bogus"), S_db_badChoice);

  // Slow has raw value 1, so the fanout goes on choosing gen. Without that, gen would not be
  // processed and would notice neither the disable nor the enable below.
  ASSERT_EQ(host.putText("t:mode", "Slow"), 0);
  ASSERT_EQ(host.putText("t:enable", "0"), 0);
  Monitor genStat = host.monitor("t:gen.STAT", DBE_VALUE);
  // Putting 0 to enable does not touch gen. Its next tick reads SDIS, finds it equal to DISV = 0
  // and sets the DISABLE alarm instead of running the routine.
  ASSERT_TRUE(genStat.wait(1, 5));
  EXPECT_EQ(host.alarm("t:gen"), "DISABLE/MINOR");
  ASSERT_EQ(host.putText("t:enable", "1"), 0);
  // The second STAT update comes from a tick after enable went back to 1, when gen runs again and
  // its alarm clears.
  ASSERT_TRUE(genStat.wait(2, 5));
  EXPECT_EQ(host.alarm("t:gen"), "NO_ALARM/NO_ALARM");
}

}  // namespace
}  // namespace kv::test

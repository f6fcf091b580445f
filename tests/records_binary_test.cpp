// bi, bo, mbbi, mbbo: raw values and state tables, state and
// change-of-state alarms, state names as strings in both directions, and
// the multi-bit records of the start-up example wired together.
#include <gtest/gtest.h>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// Each put to RVAL processes the record, and the steps build on one another, because the
// change-of-state alarm compares the new state with the one before. The first 0 is no change, so
// ZSV alone gives MINOR. Raw 5 moves to state 1 and raises COS/MAJOR, and raw 1 stays in state 1,
// which has no severity of its own. The return to 0 meets both conditions and the higher COSV
// wins; the repeated 0 leaves ZSV again. Reordering the table changes the expected alarms.
TEST(Bi, RawValuesAndStateAlarms) {
  RecordsHost host;
  host.start(R"(record(bi, "b") {
      field(DTYP, "Raw Soft Channel")
      field(ZNAM, "off") field(ONAM, "on")
      field(ZSV, "MINOR") field(COSV, "MAJOR") })");
  const struct {
    epicsUInt32 rval;
    epicsUInt16 val;
    const char* text;
    const char* alarm;
  } steps[] = {
      {0, 0, "off", "STATE/MINOR"},
      {5, 1, "on", "COS/MAJOR"},  // any non-zero raw value is
                                  // state 1
      {1, 1, "on", "NO_ALARM/NO_ALARM"},
      {0, 0, "off", "COS/MAJOR"},
      {0, 0, "off", "STATE/MINOR"},
  };
  for (const auto& s : steps) {
    host.putOk("b.RVAL", s.rval);
    EXPECT_EQ(host.get<epicsUInt16>("b"), s.val) << s.rval;
    EXPECT_EQ(host.text("b"), s.text) << s.rval;
    EXPECT_EQ(host.alarm("b"), s.alarm) << s.rval;
  }
}

// Without a raw device type the link value goes into VAL as it is and is not reduced to 0 or 1.
// Since 7 is neither state, neither ZSV nor OSV applies, although both are MAJOR.
TEST(Bi, SoftChannelKeepsAnyNumberWithoutStateAlarms) {
  RecordsHost host;
  host.start(R"(
    record(longin, "src") {}
    record(bi, "b") { field(INP, "src") field(ZSV, "MAJOR") field(OSV, "MAJOR") })");
  host.putOk("src", epicsInt32{7});
  host.process("b");
  EXPECT_EQ(host.get<epicsUInt16>("b"), 7);
  EXPECT_EQ(host.alarm("b"), "NO_ALARM/NO_ALARM");
  // Bi spells this text with an underscore; the mbbi tests below expect "Illegal Value" with a
  // space.
  EXPECT_EQ(host.text("b"), "Illegal_Value");
}

// Strings into and out of a two-state VAL, for bi and bo alike.
TEST(Binary, StateNamesAsStrings) {
  // Both types share the expectations, so the record type is spliced into the database text and
  // streamed into each failure message.
  for (const char* type : {"bi", "bo"}) {
    RecordsHost host;
    host.start(std::string("record(") + type +
               R"(, "s") { field(ZNAM, "off") field(ONAM, "on") }
                  record()" +
               type + R"(, "unnamed") {})");
    EXPECT_EQ(host.putText("s", "on"), 0) << type;
    EXPECT_EQ(host.get<epicsUInt16>("s"), 1) << type;
    EXPECT_EQ(host.get<std::string>("s"), "on") << type;
    EXPECT_EQ(host.putText("s", "0"), 0) << type;  // an index below the count of names
    EXPECT_EQ(host.text("s"), "off") << type;
    // "7" is neither a state name nor an index below 2. The refused puts must leave VAL alone,
    // which the read of 0 after them confirms.
    EXPECT_EQ(host.putText("s", "7"), S_db_badChoice) << type;
    EXPECT_EQ(host.putText("s", "maybe"), S_db_badChoice) << type;
    EXPECT_EQ(host.get<epicsUInt16>("s"), 0) << type;
    host.putOk("s", epicsUInt16{5});  // numbers are not checked
    EXPECT_EQ(host.get<epicsUInt16>("s"), 5) << type;
    // Without names the empty name is state 0, and "1" is still an index.
    EXPECT_EQ(host.putText("unnamed", "1"), 0) << type;
    EXPECT_EQ(host.get<epicsUInt16>("unnamed"), 1) << type;
  }
}

TEST(Bo, ClosedLoopRawOutputAndInvalidOutputAction) {
  RecordsHost host;
  host.start(R"(
    record(longin, "src") {}
    record(bo, "loop") { field(DOL, "src") field(OMSL, "closed_loop")
                         field(DTYP, "Raw Soft Channel") field(OUT, "raw") }
    record(longin, "raw") {}
    record(bo, "guard") { field(OUT, "dst") field(OSV, "INVALID")
                          field(IVOA, "Set output to IVOV") field(IVOV, "0") }
    record(longin, "dst") { field(VAL, "9") })");
  // In closed_loop the bo fetches VAL from DOL when it processes. The 3 is stored unreduced and
  // reaches the raw output unchanged.
  host.putOk("src", epicsInt32{3});
  host.process("loop");
  EXPECT_EQ(host.get<epicsUInt16>("loop"), 3);
  EXPECT_EQ(host.get<epicsInt32>("raw"), 3);  // RVAL = VAL without a MASK
  // State 1 has severity INVALID through OSV, which triggers IVOA. As dst starts at 9, reading 0
  // there proves that IVOV was really written, not that the output was skipped.
  host.putOk("guard", epicsUInt16{1});
  EXPECT_EQ(host.get<epicsInt32>("dst"), 0);  // IVOV written instead of 1
  EXPECT_EQ(host.get<epicsUInt16>("guard"), 0);
  // The alarm still describes state 1, although VAL now holds the 0 taken from IVOV: the severity
  // was settled before the value was replaced.
  EXPECT_EQ(host.alarm("guard"), "STATE/INVALID");
}

TEST(Mbbi, RawValuesThroughTheStateTable) {
  RecordsHost host;
  host.start(R"(record(mbbi, "m") {
      field(DTYP, "Raw Soft Channel") field(NOBT, "2")
      field(ZRST, "Off") field(ZRVL, "0") field(ONST, "Slow") field(ONVL, "1")
      field(TWST, "Fast") field(TWVL, "3") field(TWSV, "MINOR") field(UNSV, "MAJOR") })");
  // A raw value is looked up among the state values, so it need not equal the index: raw 3 matches
  // TWVL and gives state 2. Raw 2 matches no entry, so VAL becomes 65535 and UNSV sets the
  // severity.
  const struct {
    epicsUInt32 rval;
    epicsUInt16 val;
    const char* text;
    const char* alarm;
  } steps[] = {
      {1, 1, "Slow", "NO_ALARM/NO_ALARM"},
      {3, 2, "Fast", "STATE/MINOR"},
      {2, 65535, "Illegal Value", "STATE/MAJOR"},
      {0, 0, "Off", "NO_ALARM/NO_ALARM"},
  };
  for (const auto& s : steps) {
    host.putOk("m.RVAL", s.rval);
    EXPECT_EQ(host.get<epicsUInt16>("m"), s.val) << s.rval;
    EXPECT_EQ(host.text("m"), s.text) << s.rval;
    EXPECT_EQ(host.alarm("m"), s.alarm) << s.rval;
  }
}

TEST(Mbbi, MaskShiftAndRecordsWithoutStates) {
  // MASK is NOBT one-bits moved left by SHFT, and the masked input is shifted back. With NOBT 4
  // and SHFT 4, 0x35 & 0xF0 is 0x30, which gives 3. NOBT 33 acts like 1, so the mask is 1 and 7
  // gives 1; NOBT 40 acts like 8, so the mask is 255. NOBT 0 is the exception and lets the full
  // input through. No states are defined, so VAL is the resulting number itself.
  const struct {
    const char* fields;
    epicsUInt32 mask;
    epicsInt32 in;
    epicsUInt16 val;
  } cases[] = {
      {R"(field(NOBT, "4"))", 0xF, 0x35, 5},
      {R"(field(NOBT, "4") field(SHFT, "4"))", 0xF0, 0x35, 3},
      {R"(field(NOBT, "0"))", 0xFFFFFFFF, 0x12345, 0x2345},  // low 16 bits
      {R"(field(NOBT, "32"))", 0, 7, 0},                     // the shift wraps at 32
      {R"(field(NOBT, "33"))", 1, 7, 1},
      {R"(field(NOBT, "40"))", 255, 0x1FF, 255},
  };
  for (const auto& c : cases) {
    RecordsHost host;
    host.start(std::string(R"(
      record(longin, "src") {}
      record(mbbi, "m") { field(DTYP, "Raw Soft Channel") field(INP, "src") )") +
               c.fields + "}");
    host.putOk("src", c.in);
    host.process("m");
    EXPECT_EQ(host.get<epicsUInt32>("m.MASK"), c.mask) << c.fields;
    EXPECT_EQ(host.get<epicsUInt16>("m"), c.val) << c.fields;
  }
}

TEST(Mbbi, ANewStateNameRedefinesStatesAndPostsProperty) {
  RecordsHost host;
  host.start(R"(record(mbbi, "m") {})");
  EXPECT_EQ(host.get<epicsInt16>("m.SDEF"), 0);
  EXPECT_EQ(host.putText("m", "3"), S_db_badChoice);  // no names: no strings to choose
  // The subscription precedes the put to ONST, so the property event waited for below is the one
  // that put causes.
  Monitor property = host.monitor("m", DBE_PROPERTY);
  EXPECT_EQ(host.putText("m.ONST", "one"), 0);
  EXPECT_EQ(host.get<epicsInt16>("m.SDEF"), 1);
  EXPECT_TRUE(property.wait(1));
  EXPECT_EQ(host.putText("m", "one"), 0);
  EXPECT_EQ(host.get<epicsUInt16>("m"), 1);
}

// The mode records of the start-up example: a raw mbbo writing the raw
// value of an mbbi, which maps it back.
TEST(Mbbo, DrivesAMbbiThroughRawValues) {
  RecordsHost host;
  host.start(R"(
    record(mbbo, "mode") {
      field(DTYP, "Raw Soft Channel") field(NOBT, "2")
      field(ZRST, "Off")  field(ZRVL, "0") field(ONST, "Slow") field(ONVL, "1")
      field(TWST, "Fast") field(TWVL, "3") field(THST, "Test") field(THVL, "2")
      field(THSV, "MINOR") field(OUT, "modeRb.RVAL PP") }
    record(mbbi, "modeRb") {
      field(DTYP, "Raw Soft Channel") field(NOBT, "2")
      field(ZRST, "Off")  field(ZRVL, "0") field(ONST, "Slow") field(ONVL, "1")
      field(TWST, "Fast") field(TWVL, "3") field(UNSV, "MAJOR") })");
  // One put runs the whole chain: the name becomes an index, the index becomes RVAL, and the PP
  // link writes that to modeRb and processes it. "Test" sends raw 2, which modeRb has no entry
  // for, so the two records disagree there on purpose.
  const struct {
    const char* put;
    epicsUInt16 val;
    epicsUInt32 rval;
    const char* alarm;
    const char* readback;
    const char* readbackAlarm;
  } steps[] = {
      {"Fast", 2, 3, "NO_ALARM/NO_ALARM", "Fast", "NO_ALARM/NO_ALARM"},
      {"Test", 3, 2, "STATE/MINOR", "Illegal Value", "STATE/MAJOR"},
      {"Off", 0, 0, "NO_ALARM/NO_ALARM", "Off", "NO_ALARM/NO_ALARM"},
      {"2", 2, 3, "NO_ALARM/NO_ALARM", "Fast", "NO_ALARM/NO_ALARM"},  // index fallback
  };
  for (const auto& s : steps) {
    EXPECT_EQ(host.putText("mode", s.put), 0) << s.put;
    EXPECT_EQ(host.get<epicsUInt16>("mode"), s.val) << s.put;
    EXPECT_EQ(host.get<epicsUInt32>("mode.RVAL"), s.rval) << s.put;
    EXPECT_EQ(host.alarm("mode"), s.alarm) << s.put;
    EXPECT_EQ(host.text("modeRb"), s.readback) << s.put;
    EXPECT_EQ(host.alarm("modeRb"), s.readbackAlarm) << s.put;
  }
  EXPECT_EQ(host.putText("mode", "Bogus"), S_db_badChoice);
  EXPECT_EQ(host.putText("mode", "16"), S_db_badChoice);  // 16 >= the 4 names
  host.putOk("mode", epicsInt16{16});                     // a number: stored, then refused
  EXPECT_EQ(host.alarm("mode"), "SOFT/INVALID");
  // The refused state produces no new raw value, so RVAL keeps the 3 that the last table step
  // ("2", Fast) left.
  EXPECT_EQ(host.get<epicsUInt32>("mode.RVAL"), 3u);
}

TEST(Mbbo, WithoutStatesValIsAPlainNumber) {
  RecordsHost host;
  host.start(R"(
    record(mbbo, "plain") { field(SHFT, "2") field(OUT, "dst") }
    record(longin, "dst") {}
    record(mbbo, "named") { field(ZRST, "zero") })");
  // The type of VAL depends on whether states are defined: one state name is enough to turn it
  // from a plain number into an enum.
  dbAddr addr;
  ASSERT_EQ(dbNameToAddr("plain", &addr), 0);
  EXPECT_EQ(addr.field_type, DBF_USHORT);
  ASSERT_EQ(dbNameToAddr("named", &addr), 0);
  EXPECT_EQ(addr.field_type, DBF_ENUM);
  host.putOk("plain", epicsUInt16{5});
  // SHFT acts on RVAL alone: 5 << 2 is 20, while the output link receives the unshifted 5.
  EXPECT_EQ(host.get<epicsUInt32>("plain.RVAL"), 20u);  // shifted left
  EXPECT_EQ(host.get<epicsInt32>("dst"), 5);            // Soft Channel writes VAL
}

TEST(Mbbo, ChangeOfStateAlarmsUntilValReturns) {
  RecordsHost host;
  host.start(R"(record(mbbo, "m") { field(ZRST, "a") field(ONST, "b") field(COSV, "MINOR")
                                     field(VAL, "0") })");
  host.process("m");
  EXPECT_EQ(host.alarm("m"), "NO_ALARM/NO_ALARM");
  // The alarm compares VAL with LALM, which does not follow VAL while the alarm stands. Processing
  // again therefore raises it again, and putting back 0 makes the two equal and clears it.
  host.putOk("m", epicsUInt16{1});
  EXPECT_EQ(host.alarm("m"), "COS/MINOR");
  host.process("m");
  EXPECT_EQ(host.alarm("m"), "COS/MINOR");  // LALM still 0
  host.putOk("m", epicsUInt16{0});
  EXPECT_EQ(host.alarm("m"), "NO_ALARM/NO_ALARM");
}

}  // namespace
}  // namespace kv::test

// seq, calcout and bo's HIGH: what runs on the callback threads. Delayed
// work is waited for through monitors, never by sleeping.
#include <gtest/gtest.h>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// These tests start seq and calcout records and check which outputs were written, in what order
// and with which alarm. A seq with work to do returns from processing while its groups still run
// on a callback thread, so its results may be read only after a monitor has seen the end of the
// run. Such monitors must exist before the record is processed, or the event could pass unseen.
// The calcout tests set no delay and read their results directly after a put or a process call.
TEST(Seq, SelectionModesCopyTheChosenGroups) {
  const struct {
    const char* selm;
    int seln;
    const char* written;  // which of d1..d3 received their DOn
    const char* alarm;
  } cases[] = {
      {"All", 0, "111", "NO_ALARM/NO_ALARM"},   {"Specified", 2, "010", "NO_ALARM/NO_ALARM"},
      {"Specified", 11, "000", "SOFT/INVALID"}, {"Mask", 5, "101", "NO_ALARM/NO_ALARM"},
      {"Mask", 0, "000", "NO_ALARM/NO_ALARM"},
  };
  for (const auto& c : cases) {
    RecordsHost host;
    host.start(std::string(R"(
      record(seq, "s") { field(SELM, ")") +
               c.selm + R"(") field(SELN, ")" + std::to_string(c.seln) + R"(")
        field(DO1, "1") field(LNK1, "d1") field(DO2, "2") field(LNK2, "d2")
        field(DOL3, "src") field(LNK3, "d3") }
      record(ao, "src") { field(VAL, "3") }
      record(ao, "d1") {} record(ao, "d2") {} record(ao, "d3") {})");
    Monitor done = host.monitor("s.PACT", DBE_VALUE);
    Monitor sevr = host.monitor("s.SEVR", DBE_VALUE);
    host.process("s");
    // The record finishes on the callback thread; its alarm reset posts SEVR.
    EXPECT_TRUE(sevr.wait(1, 5)) << c.selm;
    // Each target is compared with its own group number, so a group that copied another group's
    // value would show as 0 just like one that never ran. The third value comes from src through
    // DOL3 and the other two are constants.
    std::string written;
    for (int i = 1; i <= 3; ++i) {
      written += host.num("d" + std::to_string(i)) == i ? '1' : '0';
    }
    EXPECT_EQ(written, c.written) << c.selm << " " << c.seln;
    EXPECT_EQ(host.alarm("s"), c.alarm) << c.selm << " " << c.seln;
    EXPECT_EQ(host.get<epicsUInt8>("s.PACT"), 0) << c.selm;
    (void)done;
  }
}

TEST(Seq, GroupsRunInOrderAfterTheirDelaysAndTheForwardLinkComesLast) {
  RecordsHost host;
  host.start(R"(
    record(seq, "s") { field(DLY1, "0.05") field(DO1, "1") field(LNK1, "d PP")
                       field(DLY2, "0.05") field(DO2, "2") field(LNK2, "d PP")
                       field(FLNK, "after") }
    record(ai, "d") { field(MDEL, "-1") }
    record(ai, "after") { field(INP, "d") field(MDEL, "-1") })");
  Monitor d = host.monitor("d", DBE_VALUE);
  Monitor after = host.monitor("after", DBE_VALUE);
  host.process("s");
  // This holds because DLY1 keeps the first group waiting; without a delay the run could be over
  // before the field is read.
  EXPECT_EQ(host.get<epicsUInt8>("s.PACT"), 1);  // active while the groups run
  // The forward link follows both copies, so waiting for after first means d has already been
  // processed twice.
  ASSERT_TRUE(after.wait(1, 5));
  ASSERT_TRUE(d.wait(2, 1));
  EXPECT_DOUBLE_EQ(d.history()[0]->data.empty() ? 0 : d.last<double>(), 2);
  // Had the forward link run between the groups, after would have read 1 from d.
  EXPECT_DOUBLE_EQ(host.num("after"), 2);  // FLNK after the last copy
}

TEST(Calcout, OutputOptions) {
  const struct {
    const char* oopt;
    const char* values;  // A for successive processings
    const char* outputs;
  } cases[] = {
      {"Every Time", "0110", "1111"},         {"On Change", "0110", "0101"},  // PVAL starts at 0
      {"When Zero", "0110", "1001"},          {"When Non-zero", "0110", "0110"},
      {"Transition To Zero", "0110", "0001"}, {"Transition To Non-zero", "0110", "0100"},
  };
  for (const auto& c : cases) {
    RecordsHost host;
    host.start(std::string(R"(
      record(ao, "a") {}
      record(calcout, "co") { field(INPA, "a") field(CALC, "A") field(OUT, "d PP")
                              field(OOPT, ")") +
               c.oopt + R"(") }
      record(ai, "d") { field(MDEL, "-1") })");
    Monitor out = host.monitor("d", DBE_VALUE);
    std::string outputs;
    // The digits are successive values of A. For 0, 1, 1, 0 with a previous value of 0, On Change
    // writes at the second and fourth step, giving "0101", and Transition To Zero only at the
    // fourth.
    for (const char* v = c.values; *v; ++v) {
      host.putOk("a", static_cast<double>(*v - '0'));
      // The put to a does not run co, so a higher count after the process call can only come from
      // OUT; MDEL -1 on d makes even an unchanged value post.
      const std::size_t before = out.count();
      host.process("co");
      outputs += out.count() > before ? '1' : '0';
    }
    EXPECT_EQ(outputs, c.outputs) << c.oopt;
  }
}

// A link changed at run time shows its new state; a new constant input
// loads its variable.
TEST(Calcout, ALinkChangedAtRunTimeShowsItsNewState) {
  RecordsHost host;
  host.start(R"(
    record(calcout, "co") { field(INPA, "src") field(CALC, "A") field(OUT, "7") }
    record(ai, "src") { field(VAL, "2") })");
  EXPECT_EQ(host.text("co.INAV"), "Local PV");
  EXPECT_EQ(host.text("co.OUTV"), "Constant");
  Monitor a = host.monitor("co.A");
  // Replacing the link with a constant loads 7 into A and posts it, with no process call in
  // between.
  host.putOk("co.INPA", std::string("7"));
  EXPECT_EQ(host.text("co.INAV"), "Constant");
  EXPECT_DOUBLE_EQ(host.num("co.A"), 7);
  EXPECT_TRUE(a.wait(1));
  host.putOk("co.OUT", std::string("src PP"));
  EXPECT_EQ(host.text("co.OUTV"), "Local PV");
  // CALC is just A, so 7 overwrites the 2 loaded in src, which proves that the new OUT is in use.
  host.process("co");
  EXPECT_DOUBLE_EQ(host.num("src"), 7);
  // No local record has this name, so the link turns external and stays unconnected.
  host.putOk("co.INPA", std::string("elsewhere:x"));
  EXPECT_EQ(host.text("co.INAV"), "Ext PV NC");
}

TEST(Calcout, OcalAndInvalidOutputAction) {
  RecordsHost host;
  // The load reports the bad OCAL, yet the record stays in the database: the host still starts and
  // bad.OCLV is read below.
  EXPECT_FALSE(host.loadRecordsStatus(R"(
    record(calcout, "bad") { field(OCAL, "1,2") field(DOPT, "Use OCAL") })")
                   .ok());
  host.start(R"(
    record(calcout, "co") { field(INPA, "5") field(CALC, "A") field(DOPT, "Use OCAL")
                            field(OCAL, "VAL+A") field(OUT, "d") field(HIHI, "100")
                            field(HHSV, "INVALID") field(IVOA, "Set output to IVOV")
                            field(IVOV, "-1") }
    record(ai, "d") {})");
  // OCAL gives 0 + 5 = 5 here and 5 + 5 = 10 the next time. If VAL in it meant the CALC result,
  // the first run would already give 10.
  host.process("co");
  EXPECT_DOUBLE_EQ(host.num("co.OVAL"), 5);  // VAL in OCAL is the previous OVAL
  host.process("co");
  EXPECT_DOUBLE_EQ(host.num("co.OVAL"), 10);
  EXPECT_DOUBLE_EQ(host.num("d"), 10);
  EXPECT_EQ(host.get<epicsInt32>("bad.OCLV"), -1);
  // The put processes the record. VAL becomes 5 * 50 = 250, over HIHI 100 with INVALID severity,
  // so d receives IVOV and not the OCAL result of 10 + 5 = 15.
  host.putOk("co.CALC", std::string("A*50"));
  EXPECT_EQ(host.alarm("co"), "HIHI/INVALID");
  EXPECT_DOUBLE_EQ(host.num("d"), -1);
}

}  // namespace
}  // namespace kv::test

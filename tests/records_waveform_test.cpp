// waveform: NORD from puts and from input links, element types, the NELM 1
// scalar, posting by MPST with the hash, and simulation.
#include <gtest/gtest.h>

#include "dbAccess.h"
#include "records_fixture.h"

namespace kv::test {
namespace {

// Arrays enter a waveform by a put, through INP or through SIOL, and each test then checks the
// contents, NORD, the posts or the alarm. A put to VAL processes the record, while a waveform that
// reads a link is processed explicitly after its source has been filled. NORD follows the number
// of elements delivered, which may be smaller than NELM.
TEST(Waveform, PutsAndLinksSetNord) {
  RecordsHost host;
  host.start(R"(
    record(waveform, "src") { field(FTVL, "DOUBLE") field(NELM, "4") }
    record(waveform, "dst") { field(FTVL, "LONG") field(NELM, "3") field(INP, "src") }
    record(ai, "one") { field(VAL, "7.5") }
    record(waveform, "fromScalar") { field(FTVL, "DOUBLE") field(NELM, "3") field(INP, "one") })");
  EXPECT_EQ(host.get<epicsUInt32>("src.NORD"), 0u);
  host.putOk("src", std::vector<double>{1.5, 2.5, 3.5, 4.5});
  EXPECT_EQ(host.get<epicsUInt32>("src.NORD"), 4u);
  host.process("dst");  // three of four, converted to LONG
  host.arrayEq<epicsInt32>("dst", {1, 2, 3});
  // A shorter put lowers src.NORD from 4 to 1, and that count is what the link then delivers to
  // dst.
  host.putOk("src", std::vector<double>{9});
  host.process("dst");  // one delivered: NORD 1, the rest keeps its contents
  EXPECT_EQ(host.get<epicsUInt32>("dst.NORD"), 1u);
  // NORD belongs to the record: a client's put is refused with S_db_noMod and the count stays at
  // 1.
  host.putFails(S_db_noMod, "dst.NORD", epicsUInt32{3});
  EXPECT_EQ(host.get<epicsUInt32>("dst.NORD"), 1u);
  host.process("fromScalar");
  host.arrayEq<double>("fromScalar", {7.5});
}

TEST(Waveform, OneElementIsAScalar) {
  RecordsHost host;
  host.start(R"(record(waveform, "w") { field(FTVL, "SHORT") })");
  EXPECT_EQ(host.get<epicsUInt32>("w.NELM"), 1u);
  // NELM defaults to 1, and such a record is written and read as a plain value, so NORD stays 0
  // even after a successful put.
  host.putOk("w", epicsInt16{5});
  EXPECT_EQ(host.get<epicsInt16>("w"), 5);
  EXPECT_EQ(host.get<epicsUInt32>("w.NORD"), 0u);
}

TEST(Waveform, OnChangePostsOnlyNewContentsAndItsHash) {
  RecordsHost host;
  host.start(R"(
    record(waveform, "always") { field(FTVL, "CHAR") field(NELM, "4") }
    record(waveform, "change") { field(FTVL, "CHAR") field(NELM, "4") field(MPST, "On Change") })");
  Monitor always = host.monitor("always", DBE_VALUE);
  Monitor change = host.monitor("change", DBE_VALUE);
  Monitor hash = host.monitor("change.HASH", DBE_VALUE);
  const std::vector<epicsInt8> a{1, 2, 3}, b{1, 2, 4};
  // Each array is put twice in a row. On Change posts for the first a and the first b, and HASH
  // posts along with them, giving 2 and 2 against 4 for the default.
  for (const auto* v : {&a, &a, &b, &b}) {
    host.putOk("always", *v);
    host.putOk("change", *v);
  }
  EXPECT_EQ(always.count(), 4u);
  EXPECT_EQ(change.count(), 2u);
  EXPECT_EQ(hash.count(), 2u);
  EXPECT_NE(host.get<epicsUInt32>("change.HASH"), 0u);
}

TEST(Waveform, SimulationReadsSiolIntoTheBuffer) {
  RecordsHost host;
  host.start(R"(
    record(waveform, "sim") { field(FTVL, "DOUBLE") field(NELM, "3") }
    record(waveform, "w") { field(FTVL, "DOUBLE") field(NELM, "3") field(SIOL, "sim")
                            field(SIMM, "YES") field(SIMS, "MAJOR") })");
  host.putOk("sim", std::vector<double>{4, 5});
  // SIMM YES makes processing read SIOL in place of INP. Two of three possible elements arrive,
  // and SIMS sets the severity of the alarm that marks simulated data.
  host.process("w");
  host.arrayEq<double>("w", {4, 5});
  EXPECT_EQ(host.alarm("w"), "SIMM/MAJOR");
}

TEST(Waveform, ADisconnectedInputRaisesLinkAlarm) {
  RecordsHost host;
  host.start(R"(record(waveform, "w") { field(FTVL, "DOUBLE") field(NELM, "3")
                                         field(INP, "elsewhere:w CA") })");
  host.process("w");
  EXPECT_EQ(host.alarm("w"), "LINK/INVALID");
}

}  // namespace
}  // namespace kv::test

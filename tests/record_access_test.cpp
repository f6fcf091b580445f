// Client access to kelVox records through the host: the channel buffers as
// arrays (cvt_dbaddr, get_array_info, put_array_info), the rebinding on a
// write of SNAM, and the value and precision queries.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "host.h"
#include "kelVoxRecord.h"
#include "recSup.h"
#include "record_routines.h"
#include "registryFunction.h"
#include "test_host.h"

namespace {

using kv::test::addRoutine;
using kv::test::caseName;
using kv::test::low32;
using kv::test::Monitor;
using kv::test::Routine;
using kv::test::TestHost;
using Strings = std::vector<std::string>;

// The record support's slots, called as the IOC calls them.
template <class Fn>
Fn slot(RECSUPFUN routine) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(routine));
}

int gSubCalls = 0;
int gOtherCalls = 0;
long sub(kelVoxRecord*) {
  ++gSubCalls;
  return 0;
}
long other(kelVoxRecord*) {
  ++gOtherCalls;
  return 0;
}

class RecordAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    gSubCalls = 0;
    gOtherCalls = 0;
    addRoutine("sub", sub);
    addRoutine("other", other);
    addRoutine("size12", [](kelVoxRecord*) -> long { return 12; });
    addRoutine("typeVALB12size1", [](kelVoxRecord* r) -> long {
      r->ftvb = 12;
      return 1;
    });
  }

  void start(const std::string& fields, const std::string& more = "") {
    host_.loadRecords("record(kelVox, \"r\") {" + fields + "}\n" + more);
    testing::internal::CaptureStdout();  // start-up's own lines are not the subject here
    host_.init();
    testing::internal::GetCapturedStdout();
    host_.clearErrors();
  }

  kelVoxRecord& rec(const std::string& name = "r") { return *host_.recordAs<kelVoxRecord>(name); }
  const rset& support() { return *rec().rset; }

  dbAddr address(const std::string& pv) {
    dbAddr addr{};
    EXPECT_EQ(dbNameToAddr(pv.c_str(), &addr), 0) << pv;
    return addr;
  }

  // The 42 element counts and 21 byte totals, in field order.
  std::vector<epicsUInt32> counts() {
    kelVoxRecord& r = rec();
    std::vector<epicsUInt32> all;
    const dbRecordType* type = kv::findRecordType("kelVox");
    for (int i = 0; i < type->no_fields; ++i) {
      const dbFldDes& f = *type->papFldDes[i];
      const std::string name = f.name;
      const bool count = name.rfind("NO", 0) == 0 || name.rfind("TOV", 0) == 0;
      if (count && f.field_type == DBF_ULONG) {
        epicsUInt32 v;
        std::memcpy(&v, reinterpret_cast<char*>(&r) + f.offset, sizeof v);
        all.push_back(v);
      }
    }
    return all;
  }

  TestHost host_;
};

// What an address record resolved for a buffer field holds.
struct AddressCase {
  const char* what;
  std::string fields;
  std::string pv;
  long elements;
  short type;
  short size;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.what; }

class Address : public RecordAccess, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(Address, PointsAtTheChannelBuffer) {
  const AddressCase& c = GetParam();
  start(c.fields);
  const dbAddr addr = address(c.pv);
  const std::string field = c.pv.substr(2);
  void* buffer = nullptr;
  const dbRecordType* type = kv::findRecordType("kelVox");
  for (int i = 0; i < type->no_fields; ++i) {
    if (field == type->papFldDes[i]->name) {
      std::memcpy(&buffer, reinterpret_cast<char*>(&rec()) + type->papFldDes[i]->offset,
                  sizeof buffer);
    }
  }
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(addr.pfield, buffer);
  EXPECT_EQ(addr.no_elements, c.elements);
  EXPECT_EQ(addr.field_type, c.type);
  EXPECT_EQ(addr.dbr_field_type, c.type);
  EXPECT_EQ(addr.field_size, c.size);
  EXPECT_EQ(addr.precord, reinterpret_cast<dbCommon*>(&rec()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Address,
    ::testing::Values(
        AddressCase{"DOUBLE x 10", R"(field(FTB,"DOUBLE") field(NOB,"10"))", "r.B", 10, 8, 8},
        AddressCase{"STRING x 3", R"(field(FTA,"STRING") field(NOA,"3"))", "r.A", 3, 0, 40},
        AddressCase{"ENUM", R"(field(FTC,"ENUM"))", "r.C", 1, 9, 2},
        AddressCase{"size routine: 12 x 2 bytes", R"(field(UFVA,"size12") field(NOVA,"2"))",
                    "r.VALA", 24, 1, 1},
        AddressCase{"last input", R"(field(FTU,"SHORT") field(NOU,"4"))", "r.U", 4, 3, 2},
        AddressCase{"last output", R"(field(FTVU,"ULONG") field(NOVU,"6"))", "r.VALU", 6, 6, 4}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return caseName(info.param.what); });

TEST_F(RecordAccess, WriteSetsOnlyThatChannelsCount) {
  start(R"(field(FTVC,"LONG") field(NOVC,"8") field(NOC,"8") field(NOU,"4") field(NOVU,"4"))");
  const struct {
    const char* pv;
    std::vector<double> values;
    epicsUInt32* count;
  } writes[] = {
      {"r.VALC", {1, 2, 3, 4, 5}, &rec().novc},
      {"r.U", {9, 8}, &rec().nou},
      {"r.VALU", {7}, &rec().novu},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.pv);
    std::vector<epicsUInt32> expected = counts();
    host_.putOk(w.pv, w.values);
    EXPECT_EQ(*w.count, w.values.size());
    std::vector<epicsUInt32> after = counts();
    std::size_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != expected[i];
    EXPECT_EQ(changed, 1u) << "only the written channel's count";
    // Readers now get that many elements, and a new address says so too.
    EXPECT_EQ(host_.get<std::vector<double>>(w.pv), w.values);
    EXPECT_EQ(address(w.pv).no_elements, static_cast<long>(w.values.size()));
  }
  EXPECT_EQ(rec().tovc, 32u) << "the byte total keeps the full size";
  // get_array_info as the IOC calls it: offset 0, the count.
  dbAddr addr = address("r.VALC");
  long elements = -1;
  long offset = 99;
  EXPECT_EQ(
      slot<long (*)(dbAddr*, long*, long*)>(support().get_array_info)(&addr, &elements, &offset),
      0);
  EXPECT_EQ(elements, 5);
  EXPECT_EQ(offset, 0);
}

TEST_F(RecordAccess, ArraysConvertToAnyRequestType) {
  start(R"(field(FTVC,"LONG") field(NOVC,"4") field(FTA,"STRING") field(NOA,"2"))");
  host_.putOk("r.VALC", std::vector<double>{1.9, -2, 3});
  host_.arrayEq("r.VALC", std::vector<std::string>{"1", "-2", "3"});
  host_.putOk("r.A", std::vector<std::string>{"x", "y"});
  host_.arrayEq("r.A", std::vector<std::string>{"x", "y"});
  EXPECT_STREQ(static_cast<char*>(rec().a) + 40, "y");
}

// The record type has no enum strings: a DBF_ENUM buffer read as DBR_STRING
// fails, as in the platform, every time, with one error line for the field
// however often it is read; numbers still read, and a menu field still reads
// as its choice.
TEST_F(RecordAccess, EnumBufferHasNoStringForm) {
  start(R"(field(FTA,"ENUM") field(NOA,"2") field(FTB,"ENUM"))");
  host_.putOk("r.A", std::vector<epicsUInt16>{3, 4});
  host_.clearErrors();
  char text[2 * MAX_STRING_SIZE] = {};
  for (const char* pv : {"r.A", "r.A", "r.B", "r.A"}) {
    dbAddr addr = address(pv);
    long n = 2;
    EXPECT_EQ(dbGetField(&addr, DBR_STRING, text, nullptr, &n, nullptr), S_db_noRSET) << pv;
  }
  const std::string noString =
      ": a DBF_ENUM value has no string: missing record support entry table (get_enum_str)";
  EXPECT_EQ(host_.errors(),
            (std::vector<std::string>{"dbGet: r.A" + noString, "dbGet: r.B" + noString}));
  host_.arrayEq("r.A", std::vector<epicsUInt16>{3, 4});
  host_.arrayEq("r.A", std::vector<double>{3, 4});
  host_.getEq<std::string>("r.EFLG", "ON CHANGE");
}

// Fields that are not channel buffers: each routine prints its line, does
// nothing else and returns 0.
TEST_F(RecordAccess, FieldsThatAreNotBuffersAreNotFound) {
  start("");
  const char* const fields[] = {"r.FTA", "r.UFVU", "r.VAL", "r.NAME", "r.OVLA", "r.TOVU", "r.NOA"};
  const std::vector<epicsUInt32> before = counts();
  for (const char* pv : fields) {
    SCOPED_TRACE(pv);
    dbAddr addr = address(pv);
    const dbAddr unchanged = addr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(slot<long (*)(dbAddr*)>(support().cvt_dbaddr)(&addr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cvt_dbaddr: Could not find field\n");
    EXPECT_EQ(std::memcmp(&addr, &unchanged, sizeof addr), 0);

    long elements = 42;
    long offset = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        slot<long (*)(dbAddr*, long*, long*)>(support().get_array_info)(&addr, &elements, &offset),
        0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_array_info: Could not find field\n");
    EXPECT_EQ(elements, 42);
    EXPECT_EQ(offset, 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(slot<long (*)(dbAddr*, long)>(support().put_array_info)(&addr, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "put_array_info: Could not find field\n");
  }
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(host_.errors(), Strings{});
}

// Channels that start-up refused show as empty arrays of a valid type, and
// a write to one stores nothing.
TEST_F(RecordAccess, ChannelsWithoutBufferAreEmptyArrays) {
  // A's size routine gives VALB the code 12; B is refused, so no output
  // channel gets a buffer.
  start(R"(field(UFA,"typeVALB12size1") field(FTB,"CHAR") field(NOB,"10000001")
           field(NOVB,"3"))");
  ASSERT_EQ(rec().b, nullptr);
  ASSERT_EQ(rec().valb, nullptr);
  const struct {
    const char* pv;
    short type;
    short size;
  } empty[] = {{"r.B", 1, 1}, {"r.VALB", 2, 1}, {"r.VALA", 8, 8}};
  for (const auto& e : empty) {
    SCOPED_TRACE(e.pv);
    const dbAddr addr = address(e.pv);
    EXPECT_NE(addr.pfield, nullptr);
    EXPECT_EQ(addr.no_elements, 0);
    EXPECT_EQ(addr.field_type, e.type);
    EXPECT_EQ(addr.field_size, e.size);
    EXPECT_EQ(host_.get<std::vector<double>>(e.pv), std::vector<double>{});
    // Whatever status the host gives the write, nothing may be stored.
    kv::testkit::put(e.pv, kv::TestValue::of(std::vector<double>{1, 2}));
  }
  EXPECT_EQ(rec().nob, 10000001u);
  EXPECT_EQ(rec().novb, 3u);
  EXPECT_EQ(rec().b, nullptr);
  EXPECT_EQ(rec().valb, nullptr);
}

TEST_F(RecordAccess, CountIsWidenedWithoutSignExtension) {
  start("");
  rec().novb = 3000000000u;  // beyond the buffer: only reported here, never used
  EXPECT_EQ(address("r.VALB").no_elements, 3000000000L);
  rec().novb = 1;
}

// special(): a client's write of SNAM rebinds the subroutine in IGNORE mode.
class RoutineNameWrite : public RecordAccess {
 protected:
  long special(int after) {
    dbAddr addr = address("r.SNAM");
    return slot<long (*)(dbAddr*, int)>(support().special)(&addr, after);
  }
};

TEST_F(RoutineNameWrite, BeforeTheWriteNothingHappens) {
  start(R"(field(SNAM,"sub"))");
  std::strcpy(rec().snam, "unregistered");
  EXPECT_EQ(special(0), 0);
  EXPECT_EQ(host_.errors(), Strings{});
  EXPECT_EQ(rec().sadr, low32(sub));
}

struct WriteCase {
  const char* what;
  std::string fields;
  std::string name;  // written to SNAM
  long status;
  Strings errors;
  Routine sadrOf;  // SADR afterwards (null: 0)
  std::size_t sadrEvents;
  int subCallsAfter, otherCallsAfter;  // by the next processing
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class WriteName : public RoutineNameWrite, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteName, RebindsInIgnoreMode) {
  const WriteCase& c = GetParam();
  start(c.fields);
  Monitor sadr = host_.monitor("r.SADR");
  Monitor val = host_.monitor("r.VAL");
  Monitor vala = host_.monitor("r.VALA");
  rec().val = 99;                             // changed, but not for this post
  static_cast<double*>(rec().vala)[0] = 1.5;  // likewise
  rec().nsev = 2;                             // a pending alarm is not reset
  if (c.status == 0) {
    host_.putOk("r.SNAM", c.name);
  } else {
    host_.putFails(c.status, "r.SNAM", c.name);
  }
  EXPECT_STREQ(rec().snam, c.name.c_str());
  EXPECT_EQ(host_.errors(), c.errors);
  EXPECT_EQ(rec().sadr, c.sadrOf ? low32(c.sadrOf) : 0);
  // Only a post moves OSAD; before the first processing it holds 0.
  EXPECT_EQ(rec().osad, c.sadrEvents > 0 ? rec().sadr : 0);
  ASSERT_EQ(sadr.count(), c.sadrEvents);
  if (c.sadrEvents > 0) {
    EXPECT_EQ(sadr.history()[0]->mask, 3u);
  }
  EXPECT_EQ(val.count(), 0u);
  EXPECT_EQ(vala.count(), 0u);
  EXPECT_EQ(rec().nsev, 2);
  rec().nsev = 0;
  host_.process("r");
  EXPECT_EQ(gSubCalls, c.subCallsAfter);
  EXPECT_EQ(gOtherCalls, c.otherCallsAfter);
}

const std::string kSpecialFailed =
    "Subroutine not found PV: r kelVoxRecord(special) registryFunctionFind failed";

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteName,
    ::testing::Values(
        WriteCase{
            "another registered routine", R"(field(SNAM,"sub"))", "other", 0, {}, other, 1, 0, 1},
        WriteCase{"the same routine again before the first processing: OSAD is still 0",
                  R"(field(SNAM,"sub"))",
                  "sub",
                  0,
                  {},
                  sub,
                  1,
                  1,
                  0},
        WriteCase{"an unregistered name: the old routine stays",
                  R"(field(SNAM,"sub"))",
                  "nope",
                  0x01F50023,
                  {kSpecialFailed},
                  sub,
                  0,
                  1,
                  0},
        WriteCase{"an empty name binds nothing", R"(field(SNAM,"sub"))", "", 0, {}, sub, 0, 0, 0},
        WriteCase{"READ mode: nothing until processing",
                  R"(field(LFLG,"READ"))",
                  "other",
                  0,
                  {},
                  nullptr,
                  0,
                  0,
                  1}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return caseName(info.param.what); });

TEST_F(RoutineNameWrite, SameNameAgainAfterAPostPostsNothing) {
  start(R"(field(SNAM,"sub"))");
  host_.process("r");  // posts SADR: OSAD catches up
  Monitor sadr = host_.monitor("r.SADR");
  host_.putOk("r.SNAM", std::string("sub"));
  EXPECT_EQ(sadr.count(), 0u);
  EXPECT_EQ(rec().sadr, low32(sub));
}

TEST_F(RecordAccess, ValueIsVal) {
  start("");
  valueDes des{};
  EXPECT_EQ(slot<long (*)(kelVoxRecord*, valueDes*)>(support().get_value)(&rec(), &des), 0);
  EXPECT_EQ(des.field_type, DBF_LONG);
  EXPECT_EQ(des.no_elements, 1);
  EXPECT_EQ(des.pvalue, &rec().val);
}

struct PrecisionCase {
  const char* pv;
  epicsInt16 prec;
  long expected;
};

void PrintTo(const PrecisionCase& c, std::ostream* os) { *os << c.pv << " PREC " << c.prec; }

class Precision : public RecordAccess, public ::testing::WithParamInterface<PrecisionCase> {};

TEST_P(Precision, ByField) {
  const PrecisionCase& c = GetParam();
  start("field(PREC,\"" + std::to_string(c.prec) + "\")");
  const dbAddr addr = address(c.pv);
  long precision = -100;
  EXPECT_EQ(slot<long (*)(const dbAddr*, long*)>(support().get_precision)(&addr, &precision), 0);
  EXPECT_EQ(precision, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Precision,
    ::testing::Values(PrecisionCase{"r.VERS", 7, 1}, PrecisionCase{"r.VERS", -3, 1},
                      PrecisionCase{"r.VAL", 3, 3}, PrecisionCase{"r.VAL", -2, -2},
                      PrecisionCase{"r.SADR", 3, 0}, PrecisionCase{"r.NOA", 3, 0},
                      PrecisionCase{"r.A", 3, 3}, PrecisionCase{"r.A", -2, -2},
                      PrecisionCase{"r.SNAM", 4, 4}));

// While the IOC runs, a client may point the record's links elsewhere and
// the new source feeds the next processing; what sized a channel's buffer at
// start-up (FTx, NOx, FTVx, NOVx, TOVx) refuses writes and stays.
TEST_F(RecordAccess, AtRunTimeLinksChangeAndBufferSizesStay) {
  addRoutine("copy", [](kelVoxRecord* r) -> long {
    static_cast<double*>(r->vala)[0] = static_cast<const double*>(r->a)[0];
    return 0;
  });
  start(R"(field(SNAM,"copy") field(FTA,"DOUBLE") field(FTVA,"DOUBLE"))",
        R"(record(kelVox, "p") { field(FTVA,"DOUBLE") }
           record(kelVox, "q") { field(FTA,"DOUBLE") })");
  const std::vector<epicsUInt32> before = counts();
  for (const char* pv : {"r.NOA", "r.FTA", "r.NOVU", "r.FTVB", "r.TOVA"}) {
    host_.putFails(S_db_noMod, pv, epicsUInt32{2});
  }
  EXPECT_EQ(counts(), before);

  host_.putOk("p.VALA", 4.5);
  host_.putOk("r.INPA", std::string("p.VALA"));
  host_.putOk("r.OUTA", std::string("q.A PP"));
  host_.process("r");
  host_.getEq("r.A", 4.5);
  host_.getEq("q.A", 4.5);
  host_.putOk("r.SUBL", std::string("p.SNAM"));  // every link field alike
  host_.getEq<std::string>("r.SUBL", "p.SNAM");
}

// Record X's output VALA feeds record Y's input A through a DB link; a
// client writes X.A, X processes, and a subscriber of Y.VALA sees the result.
TEST_F(RecordAccess, EndToEndThroughTwoRecords) {
  addRoutine("double", [](kelVoxRecord* r) -> long {
    const auto* in = static_cast<const double*>(r->a);
    auto* out = static_cast<double*>(r->vala);
    for (epicsUInt32 i = 0; i < r->noa && i < r->nova; ++i) out[i] = 2 * in[i];
    return 0;
  });
  host_.loadRecords(R"(
record(kelVox, "x") { field(SNAM,"double") field(NOA,"3") field(NOVA,"3") field(OUTA,"y.A PP") }
record(kelVox, "y") { field(SNAM,"double") field(NOA,"3") field(NOVA,"3") }
)");
  host_.init();
  Monitor out = host_.monitor("y.VALA");
  host_.putOk("x.A", std::vector<double>{1, 2, 3});
  host_.process("x");
  ASSERT_TRUE(out.wait(1));
  const kv::EventCopy& ev = *out.history().back();
  ASSERT_EQ(ev.count, 3);
  std::vector<double> seen(3);
  std::memcpy(seen.data(), ev.data.data(), sizeof(double) * 3);
  EXPECT_EQ(seen, (std::vector<double>{4, 8, 12}));
  host_.arrayEq("y.A", std::vector<double>{2, 4, 6});
}

}  // namespace

// Start-up of kelVox records through the host's iocInit: channel buffers and
// size routines (pass 0), link checks, constants, the init routine and the
// binding of the subroutine (pass 1).
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dbBase.h"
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
using kv::test::Routine;
using kv::test::TestHost;

// Status texts as they appear in the record's and the host's error lines. The cases compare whole
// lines, so a change of one letter here fails them.
const std::string kBadSub = "Subroutine not found";
const std::string kErrArg = "Error in argument";
const std::string kBadField = "Illegal field value";

// The record name r is fixed in the text, so this fits errors of the record that start() loads and
// of no other.
std::string recordError(const std::string& status, const std::string& message) {
  return status + " PV: r " + message;
}
// The line that the host adds when init_record returns a bad status. It follows the record's own
// error line, if the record wrote one.
std::string passFailed(int pass, const std::string& status) {
  return "iocInit: record r: init_record pass " + std::to_string(pass) + " failed: " + status;
}
// The line goes to standard output, not to the error list, and ends in a newline. Two refused
// channels therefore give two of these strings joined together, as in the sizeHuge case.
std::string tooLarge(const std::string& channel, const std::string& bytes) {
  return "Link " + channel + " - Array too large! " + bytes + " Bytes\n";
}

// Bytes per element by field-type code, as clients see them.
constexpr epicsUInt32 kElementBytes[] = {40, 1, 1, 2, 2, 4, 4, 4, 8, 2};

// The low 32 bits of a routine's address, as SADR mirrors it.
// Routines that the cases below name. They learn nothing but the record.
int gSizeCalls = 0;
// Shared by the three init routines below, so a case can tell that an init routine was skipped (0)
// from one that ran and returned an error (1).
int gInitCalls = 0;
// Starts as true, the value that fails the test, so that the check holds only if inspectB really
// ran and found no buffer.
bool gOwnBufferExisted = true;
rlim_t gSavedAddressLimit = RLIM_INFINITY;

// The two subroutines do the same nothing. What counts is that their addresses differ, because the
// binding cases compare SADR with the low 32 bits of one or the other.
long subroutine(kelVoxRecord*) { return 0; }
long otherSubroutine(kelVoxRecord*) { return 0; }

// Lowers the address-space limit to what the process uses now plus `slack`
// bytes, so the channel's next allocations fail; restoreMemory undoes it.
void limitMemory(rlim_t slack) {
  // The first number in statm is the total size of the process's address space in pages, which is
  // the quantity that RLIMIT_AS limits.
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  // Must be saved before the next line overwrites it. Only the soft limit is lowered; the hard
  // limit stays, so the process may raise the soft one again.
  gSavedAddressLimit = limit.rlim_cur;
  // Pages times page size gives the bytes in use. With a slack of 0 the address space cannot grow
  // at all, while blocks that the allocator already holds can still be handed out.
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + slack;
  setrlimit(RLIMIT_AS, &limit);
}
// Reads the limit again to keep the hard value and puts back the saved soft one. A second call
// writes the same value, which matters because reportAndExit calls it after the restoreMemory
// routine has already done so.
void restoreMemory() {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = gSavedAddressLimit;
  setrlimit(RLIMIT_AS, &limit);
}

// Records find these routines by the names in UFx, UFVx, INAM and SNAM during iocInit, so this has
// to run before host_.init().
void registerRoutines() {
  addRoutine("sub", subroutine);
  addRoutine("other", otherSubroutine);
  // Needed by the case "IGNORE: no 0.0 rule": SNAM keeps the text 0.0 there and is looked up, and
  // without this entry the lookup would add an error to a list that is expected to be empty.
  addRoutine("0.0", subroutine);
  addRoutine("size0", [](kelVoxRecord*) -> long { return 0; });
  addRoutine("size1", [](kelVoxRecord*) -> long { return 1; });
  addRoutine("size8", [](kelVoxRecord*) -> long { return 8; });
  addRoutine("size100", [](kelVoxRecord*) -> long { return 100; });
  addRoutine("sizeMinus4", [](kelVoxRecord*) -> long { return -4; });
  // With count 4 the product is 2^62 x 4 = 2^64, which wraps to 0 in 64 bits and would pass for an
  // empty buffer. The record has to notice the overflow, and its message shows the largest 64-bit
  // value.
  addRoutine("sizeHuge", [](kelVoxRecord*) -> long { return 1L << 62; });
  // The same on the negative side: -2^62 x 4 = -2^64 also wraps to 0, and the message shows the
  // smallest 64-bit value.
  addRoutine("sizeMinusHuge", [](kelVoxRecord*) -> long { return -(1L << 62); });
  // Times a count of 1 this does not overflow, so the message shows the product itself. It reads
  // the same as the saturated value of sizeHuge.
  addRoutine("sizeMax", [](kelVoxRecord*) -> long { return LONG_MAX; });
  // Changes the count during the call. The expected 40 bytes are 10 x 4, so the record must read
  // NOA after the routine returns, not before.
  addRoutine("countA10size4", [](kelVoxRecord* r) -> long {
    r->noa = 10;
    return 4;
  });
  // The product 0 x -4 is 0, so a negative size alone is not an error; the refusal depends on the
  // product.
  addRoutine("countA0sizeMinus4", [](kelVoxRecord* r) -> long {
    r->noa = 0;
    return -4;
  });
  // Named by input A but changes the type of output B. Inputs are handled before outputs, so the
  // bad code is in place when VALB is allocated; it becomes code 2, and a count of 3 gives 3
  // bytes.
  addRoutine("typeVALB12size1", [](kelVoxRecord* r) -> long {
    r->ftvb = 12;  // a code the database cannot give
    return 1;
  });
  addRoutine("countingSize2", [](kelVoxRecord*) -> long {
    ++gSizeCalls;
    return 2;
  });
  // Checks, for channel B, what the record has done before the call.
  addRoutine("inspectB", [](kelVoxRecord* r) -> long {
    ++gSizeCalls;
    // Kept in a global because the buffer exists by the time start() returns, when it is too late
    // to look.
    gOwnBufferExisted = r->b != nullptr;
    EXPECT_DOUBLE_EQ(r->vers, 1.6);
    EXPECT_EQ(r->nob, 1u) << "a count of 0 is raised before the call";
    EXPECT_NE(r->a, nullptr) << "earlier channels are handled first";
    EXPECT_EQ(r->c, nullptr) << "later channels are not";
    return 1;
  });
  // Returns exactly the largest size allowed. With count 1 the size check passes, so the
  // allocation is what fails.
  addRoutine("limitMemory", [](kelVoxRecord*) -> long {
    limitMemory(0);
    return 10000000;
  });
  // An output channel needs two buffers of the same size, VALx and OVLx. The slack of 12 x 2^20 =
  // 12,582,912 bytes holds the first and leaves 2,582,912, too little for the second.
  addRoutine("limitMemoryOneBuffer", [](kelVoxRecord*) -> long {
    limitMemory(12u << 20);  // room for one 10,000,000-byte buffer, not two
    return 10000000;
  });
  addRoutine("restoreMemory", [](kelVoxRecord*) -> long {
    restoreMemory();
    return 1;
  });
  addRoutine("countingInit", [](kelVoxRecord*) -> long {
    ++gInitCalls;
    return 0;
  });
  // The result is negative but no error status: the binding must go on after it and the error list
  // must stay empty.
  addRoutine("negativeInit", [](kelVoxRecord*) -> long {
    ++gInitCalls;
    return -5;
  });
  // Fills SNAM while the record is starting. The binding finds "other" only if it reads SNAM after
  // the init routine has returned.
  addRoutine("initChoosesOther", [](kelVoxRecord* r) -> long {
    ++gInitCalls;
    std::strcpy(r->snam, "other");
    return 0;
  });
}

// GoogleTest builds a new fixture, and with it a new host, for each test. The counters are globals
// that outlive it, so SetUp resets them.
class RecordInit : public ::testing::Test {
 protected:
  void SetUp() override {
    gSizeCalls = 0;
    gInitCalls = 0;
    gOwnBufferExisted = true;
    registerRoutines();
  }

  // Loads record "r" with the given field statements and starts the IOC;
  // returns what start-up printed on standard output.
  std::string start(const std::string& fields, const std::string& more = "") {
    // Loading comes before the capture, so what the loader prints is not part of the result. The
    // text in `more` stands after record r and can add further records for links to point at.
    host_.loadRecords("record(kelVox, \"r\") {" + fields + "}\n" + more);
    testing::internal::CaptureStdout();
    host_.init();
    return testing::internal::GetCapturedStdout();
  }

  // The reference points into the host's record, so it shows the current state and is valid only
  // while host_ lives.
  kelVoxRecord& rec(const std::string& name = "r") { return *host_.recordAs<kelVoxRecord>(name); }

  // A field of record r by its name, through the registered descriptors.
  template <class T>
  T& field(const std::string& name, const std::string& record = "r") {
    // Gives the function something to return when the name is unknown; the test has already been
    // marked as failed by then.
    static T none{};
    const dbRecordType* type = kv::findRecordType("kelVox");
    for (int i = 0; type && i < type->no_fields; ++i) {
      if (name == type->papFldDes[i]->name) {
        // The descriptor gives the field's offset in the record structure. T is not checked
        // against the field's type, so the caller must name the right one: void* for buffers,
        // epicsEnum16 for type codes, epicsUInt32 for counts.
        return *reinterpret_cast<T*>(reinterpret_cast<char*>(&rec(record)) +
                                     type->papFldDes[i]->offset);
      }
    }
    ADD_FAILURE() << "no field " << name;
    return none;
  }

  TestHost host_;
};

// What one channel looks like after start-up. `channel` is the buffer field
// ("A".."U", "VALA".."VALU").
struct ChannelExpect {
  // The length of the name also tells inputs (one letter) from outputs (four letters).
  std::string channel;
  bool allocated;
  epicsEnum16 code;
  // The count after start-up, which may differ from the one in the field statements: 0 is raised
  // to 1, and a size routine turns 3 elements of 8 bytes into 24.
  epicsUInt32 count;
  epicsUInt32 total = 0;  // output channels: TOVx
};

class ChannelCheck : public RecordInit {
 protected:
  void expectChannel(const ChannelExpect& e) {
    SCOPED_TRACE("channel " + e.channel);
    // "VALA" has four characters and gives the letter A, from which FTVA, NOVA, TOVA and OVLA are
    // built. "A" is used as it is and gives FTA and NOA.
    const bool output = e.channel.size() == 4;
    const std::string letter = output ? e.channel.substr(3) : e.channel;
    void* buffer = field<void*>(e.channel);
    EXPECT_EQ(buffer != nullptr, e.allocated);
    EXPECT_EQ(field<epicsEnum16>((output ? "FTV" : "FT") + letter), e.code);
    EXPECT_EQ(field<epicsUInt32>((output ? "NOV" : "NO") + letter), e.count);
    if (output) {
      EXPECT_EQ(field<epicsUInt32>("TOV" + letter), e.total);
      // VALx and OVLx are allocated together or not at all; a channel left with one of the two
      // would fail here or above.
      EXPECT_EQ(field<void*>("OVL" + letter) != nullptr, e.allocated);
    }
    // A refused channel has no buffer to read, and a code above 9 would index past the ten entries
    // of kElementBytes.
    if (!e.allocated || e.code > 9) return;
    // Reading every byte shows (under AddressSanitizer) that the buffer is
    // as long as its count says, and that it is zero-filled.
    const epicsUInt32 bytes = e.count * kElementBytes[e.code];
    const auto* p = static_cast<const unsigned char*>(buffer);
    // Counts the bad bytes and checks once, since a check per byte would mean up to 10,000,000 of
    // them for one buffer.
    std::size_t nonZero = 0;
    for (epicsUInt32 i = 0; i < bytes; ++i) nonZero += p[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    if (output) {
      const auto* q = static_cast<const unsigned char*>(field<void*>("OVL" + letter));
      // TOVx is a length in bytes, not elements: 5,000,000 ENUMs give 10,000,000.
      for (epicsUInt32 i = 0; i < e.total; ++i) nonZero += q[i] != 0;
      EXPECT_EQ(nonZero, 0u);
    }
  }
};

struct Pass0Case {
  const char* what;
  std::string fields;
  std::string printed;              // standard output, exactly
  std::vector<std::string> errors;  // record errors, exactly
  std::vector<ChannelExpect> channels;
};
// GoogleTest finds this by overload and prints the case's title; otherwise it would dump the bytes
// of the structure.
void PrintTo(const Pass0Case& c, std::ostream* os) { *os << c.what; }

class Pass0 : public ChannelCheck, public ::testing::WithParamInterface<Pass0Case> {};

TEST_P(Pass0, AllocatesChannels) {
  const Pass0Case& c = GetParam();
  // Starts the IOC as part of the check, so the lines after it see the finished state. They use
  // EXPECT, so one mismatch does not hide the others.
  EXPECT_EQ(start(c.fields), c.printed);
  EXPECT_EQ(host_.errors(), c.errors);
  EXPECT_DOUBLE_EQ(rec().vers, 1.6) << "whether or not a channel failed";
  for (const ChannelExpect& e : c.channels) expectChannel(e);
}

// Has to stand below kErrArg and kBadSub: strings at namespace scope are built in the order in
// which they are defined in the file.
const std::string kFailedErrArg = passFailed(0, kErrArg);
const std::string kFailedBadSub = passFailed(0, kBadSub);

// The limit is 10,000,000 bytes per buffer: 250,001 strings x 40 = 10,000,040 are refused, 250,000
// fit exactly. A refused input does not stop the other inputs, but no output is then touched: VALA
// has no buffer, TOVA stays 0 and even a NOVA of 0 is not raised to 1. A refused output does not
// stop the other outputs. With two failures the status of the later one is reported. A size
// routine makes the type code 1 and the count the product in bytes, unless the product is refused,
// in which case the count stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pass0,
    ::testing::Values(
        Pass0Case{"defaults: one DOUBLE per channel",
                  "",
                  "",
                  {},
                  {{"A", true, 8, 1},
                   {"U", true, 8, 1},
                   {"VALA", true, 8, 1, 8},
                   {"VALU", true, 8, 1, 8}}},
        Pass0Case{"count 0 becomes 1",
                  R"(field(FTA,"LONG") field(NOA,"0") field(FTVA,"SHORT") field(NOVA,"0"))",
                  "",
                  {},
                  {{"A", true, 5, 1}, {"VALA", true, 3, 1, 2}}},
        Pass0Case{"a code above 9 becomes DBF_UCHAR",
                  R"(field(UFA,"typeVALB12size1") field(NOVB,"3"))",
                  "",
                  {},
                  {{"A", true, 1, 1}, {"VALB", true, 2, 3, 3}}},
        Pass0Case{
            "strings: 250,000 fit, 250,001 do not",
            R"(field(FTA,"STRING") field(NOA,"250001") field(FTB,"STRING") field(NOB,"250000"))",
            tooLarge("A", "10000040"),
            {kFailedErrArg},
            {{"A", false, 0, 250001}, {"B", true, 0, 250000}, {"VALA", false, 8, 1, 0}}},
        Pass0Case{"an output channel over the limit",
                  R"(field(FTVA,"DOUBLE") field(NOVA,"1250001"))",
                  tooLarge("VALA", "10000008"),
                  {kFailedErrArg},
                  {{"VALA", false, 8, 1250001, 0}, {"VALB", true, 8, 1, 8}}},
        Pass0Case{"the last channels name themselves U and VALU",
                  R"(field(FTU,"LONG") field(NOU,"2500001"))",
                  tooLarge("U", "10000004"),
                  {kFailedErrArg},
                  {{"U", false, 5, 2500001}}},
        Pass0Case{"last output channel VALU over the limit",
                  R"(field(FTVU,"FLOAT") field(NOVU,"2500001"))",
                  tooLarge("VALU", "10000004"),
                  {kFailedErrArg},
                  {{"VALU", false, 7, 2500001, 0}, {"VALT", true, 8, 1, 8}}},
        Pass0Case{"size routine: 8 bytes x 3 is a DBF_CHAR array of 24",
                  R"(field(UFA,"size8") field(NOA,"3") field(UFVA,"size8") field(NOVA,"3"))",
                  "",
                  {},
                  {{"A", true, 1, 24}, {"VALA", true, 1, 24, 24}}},
        Pass0Case{"size routine sets the count to 10 and returns 4",
                  R"(field(UFA,"countA10size4"))",
                  "",
                  {},
                  {{"A", true, 1, 40}}},
        Pass0Case{"size routine: exactly 10,000,000 bytes fit",
                  R"(field(UFA,"size100") field(NOA,"100000"))",
                  "",
                  {},
                  {{"A", true, 1, 10000000}}},
        Pass0Case{"size routine returning -4 fails its channel",
                  R"(field(UFVC,"sizeMinus4") field(NOVC,"1"))",
                  tooLarge("VALC", "-4"),
                  {kFailedErrArg},
                  {{"VALC", false, 1, 1, 0}, {"VALD", true, 8, 1, 8}}},
        Pass0Case{"size routine returning 0 gives count 0 and a valid empty buffer",
                  R"(field(UFA,"size0") field(UFVD,"size0") field(NOVD,"5"))",
                  "",
                  {},
                  {{"A", true, 1, 0}, {"VALD", true, 1, 0, 0}}},
        Pass0Case{"negative size with count 0 is an empty buffer too",
                  R"(field(UFA,"countA0sizeMinus4"))",
                  "",
                  {},
                  {{"A", true, 1, 0}}},
        Pass0Case{
            "size x count beyond 64 bits fails, shown saturated",
            R"(field(UFA,"sizeHuge") field(NOA,"4") field(UFB,"sizeMinusHuge") field(NOB,"4"))",
            tooLarge("A", "9223372036854775807") + tooLarge("B", "-9223372036854775808"),
            {kFailedErrArg},
            {{"A", false, 1, 4}, {"B", false, 1, 4}}},
        Pass0Case{"the largest size with count 1 is shown as it is",
                  R"(field(UFA,"sizeMax"))",
                  tooLarge("A", "9223372036854775807"),
                  {kFailedErrArg},
                  {{"A", false, 1, 1}}},
        Pass0Case{"unregistered size routine: code and count stay",
                  R"(field(UFA,"nowhere") field(FTA,"SHORT") field(NOA,"0"))",
                  "",
                  {recordError(kBadSub, "kelVoxRecord(init_record)"), kFailedBadSub},
                  {{"A", false, 3, 1}, {"B", true, 8, 1}, {"VALA", false, 8, 1, 0}}},
        Pass0Case{"A not registered, then C too large: the last failure counts",
                  R"(field(UFA,"nowhere") field(FTC,"DOUBLE") field(NOC,"1250001")
                     field(NOVA,"0"))",
                  tooLarge("C", "10000008"),
                  {recordError(kBadSub, "kelVoxRecord(init_record)"), kFailedErrArg},
                  {{"A", false, 8, 1},
                   {"B", true, 8, 1},
                   {"C", false, 8, 1250001},
                   {"VALA", false, 8, 0, 0}}},
        Pass0Case{"A too large, then C not registered",
                  R"(field(FTA,"DOUBLE") field(NOA,"1250001") field(UFC,"nowhere")
                     field(UFVA,"countingSize2"))",
                  tooLarge("A", "10000008"),
                  {recordError(kBadSub, "kelVoxRecord(init_record)"), kFailedBadSub},
                  {{"A", false, 8, 1250001}, {"C", false, 8, 1}, {"VALA", false, 8, 1, 0}}},
        Pass0Case{"one output channel fails: the others are allocated, its TOV stays",
                  R"(field(FTVB,"ENUM") field(NOVB,"5000001") field(TOVB,"77")
                     field(FTVC,"ENUM") field(NOVC,"5000000"))",
                  tooLarge("VALB", "10000002"),
                  {kFailedErrArg},
                  {{"A", true, 8, 1},
                   {"U", true, 8, 1},
                   {"VALA", true, 8, 1, 8},
                   {"VALB", false, 9, 5000001, 77},
                   {"VALC", true, 9, 5000000, 10000000},
                   {"VALU", true, 8, 1, 8}}}),
    [](const ::testing::TestParamInfo<Pass0Case>& info) { return caseName(info.param.what); });

// The largest count of each type that fits in 10,000,000 bytes, and the
// first one that does not, with the total that the message shows.
struct LimitCase {
  const char* type;
  // Both the value expected in FTx and the index into kElementBytes.
  epicsEnum16 code;
  epicsUInt32 largest;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.type << " x " << c.largest; }

class Limits : public ChannelCheck, public ::testing::WithParamInterface<LimitCase> {};

// One record tests both sides of the limit: A takes the largest count and B one element more. A
// must keep its buffer although B fails the pass.
TEST_P(Limits, LargestCountPassesAndTheNextFails) {
  const LimitCase& c = GetParam();
  const std::string type = c.type;
  const std::string printed =
      start("field(FTA,\"" + type + "\") field(NOA,\"" + std::to_string(c.largest) +
            "\") field(FTB,\"" + type + "\") field(NOB,\"" + std::to_string(c.largest + 1) + "\")");
  // The product that the message should show, for example (1,250,000 + 1) x 8 = 10,000,008 for
  // DOUBLE.
  const epicsUInt64 over = static_cast<epicsUInt64>(c.largest + 1) * kElementBytes[c.code];
  EXPECT_EQ(printed, tooLarge("B", std::to_string(over)));
  EXPECT_EQ(host_.errors(), std::vector<std::string>{kFailedErrArg});
  expectChannel({"A", true, c.code, c.largest});
  expectChannel({"B", false, c.code, c.largest + 1});
}

// Each count is 10,000,000 divided by the element size, such as 10,000,000 / 40 = 250,000 for
// STRING. The type names are plain letters and serve as test names directly; the other tables pass
// their titles through caseName.
INSTANTIATE_TEST_SUITE_P(
    Types, Limits,
    ::testing::Values(LimitCase{"STRING", 0, 250000}, LimitCase{"CHAR", 1, 10000000},
                      LimitCase{"UCHAR", 2, 10000000}, LimitCase{"SHORT", 3, 5000000},
                      LimitCase{"USHORT", 4, 5000000}, LimitCase{"LONG", 5, 2500000},
                      LimitCase{"ULONG", 6, 2500000}, LimitCase{"FLOAT", 7, 2500000},
                      LimitCase{"DOUBLE", 8, 1250000}, LimitCase{"ENUM", 9, 5000000}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.type); });

// Three channels name the routine, two inputs and one output, so three calls. Each count becomes 2
// bytes x 1 element = 2, and for the output TOVB follows it.
TEST_F(RecordInit, SizeRoutineIsCalledOncePerChannelThatNamesIt) {
  start(R"(field(UFA,"countingSize2") field(UFC,"countingSize2") field(UFVB,"countingSize2"))");
  EXPECT_EQ(gSizeCalls, 3);
  EXPECT_EQ(rec().noa, 2u);
  EXPECT_EQ(rec().noc, 2u);
  EXPECT_EQ(rec().novb, 2u);
  EXPECT_EQ(rec().tovb, 2u);
}

// The checks on the record's state are inside inspectB and run during start(). The call count
// proves that they ran.
TEST_F(RecordInit, SizeRoutineRunsAfterEarlierChannelsAndBeforeItsOwnBuffer) {
  start(R"(field(UFB,"inspectB") field(NOB,"0"))");
  EXPECT_EQ(gSizeCalls, 1);
  EXPECT_FALSE(gOwnBufferExisted);
}

// Both the first and the last output name the routine, so a count of 0 shows that the whole output
// part was skipped after A failed.
TEST_F(RecordInit, OutputSizeRoutinesAreNotCalledAfterAFailedInput) {
  start(R"(field(UFA,"nowhere") field(UFVA,"countingSize2") field(UFVU,"countingSize2"))");
  EXPECT_EQ(gSizeCalls, 0);
}

TEST_F(RecordInit, OtherPassNumbersChangeNothing) {
  start("");
  kelVoxRecord& r = rec();
  // A copy of the whole record, so that the comparison covers fields that have no check of their
  // own.
  std::vector<char> before(sizeof r);
  std::memcpy(before.data(), &r, sizeof r);
  // Calls the record's init_record directly through its support table, because start-up itself
  // runs passes 0 and 1 and would not reach these numbers.
  auto initRecord = reinterpret_cast<long (*)(kelVoxRecord*, int)>(
      reinterpret_cast<void (*)()>(r.rset->init_record));
  EXPECT_EQ(initRecord(&r, 2), 0);
  EXPECT_EQ(initRecord(&r, -1), 0);
  EXPECT_EQ(std::memcmp(before.data(), &r, sizeof r), 0);
}

// A zero-filling allocation that fails is refused like an oversized buffer.
// One size routine lowers the address-space limit and the next channel's
// restores it. The case runs in a fresh process (the death test re-executes
// the program), whose allocator must ask the system for a buffer this large.
class FailedAllocation : public RecordInit {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The skip returns from SetUp at once, so the routines are not registered and the test body
    // does not run.
    GTEST_SKIP() << "the sanitizer's allocator cannot run under a lowered address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process as well, since that starts the program again and needs its own
    // routines and host.
    RecordInit::SetUp();
  }

  // What start-up left, on one line of standard error for the parent.
  [[noreturn]] void reportAndExit(const std::string& printed, void* buffer, void* previous,
                                  epicsUInt32 count, epicsUInt32 total, void* next) {
    // Has to come before the strings below are built. If start-up never reached the restoreMemory
    // routine, their allocations would fail under the lowered limit.
    restoreMemory();
    std::string line = printed;
    // Keeps the report on one line. The expected pattern therefore has an escaped bar where the
    // message had its newline.
    for (char& ch : line) ch = ch == '\n' ? '|' : ch;
    const std::vector<std::string> errors = host_.errors();
    // Any number of errors other than one prints as a question mark and so cannot match the
    // expected text.
    std::fprintf(stderr, "printed=%s errors=%s buffer=%s previous=%s count=%u total=%u next=%s\n",
                 line.c_str(), errors.size() == 1 ? errors[0].c_str() : "?",
                 buffer ? "set" : "null", previous ? "set" : "null", count, total,
                 next ? "set" : "null");
    std::fflush(stderr);
    // Ends the child without running destructors or exit handlers, so the host is not torn down
    // and nothing can change the exit code that the parent expects.
    std::_Exit(0);
  }
};

// A's size routine lowers the limit, A's allocation fails, and B's size routine restores it before
// B's buffer is requested. A's count stays 1 and does not become 10,000,000. An input has no
// second buffer, so `previous` is passed as null.
TEST_F(FailedAllocation, FailsTheInputChannel) {
  EXPECT_EXIT(
      {
        const std::string printed = start(R"(field(UFA,"limitMemory") field(UFB,"restoreMemory"))");
        reportAndExit(printed, rec().a, nullptr, rec().noa, 0, rec().b);
      },
      ::testing::ExitedWithCode(0),
      "printed=Link A - Array too large! 10000000 Bytes\\| "
      "errors=iocInit: record r: init_record pass 0 failed: Error in argument "
      "buffer=null previous=null count=1 total=0 next=set");
}

// VALA can be allocated but OVLA cannot. Both pointers must end up null, so a first buffer does
// not survive the failure of the second, and TOVA keeps the 9 it was loaded with.
TEST_F(FailedAllocation, SecondBufferFailsTheOutputChannel) {
  EXPECT_EXIT(
      {
        const std::string printed = start(
            R"(field(UFVA,"limitMemoryOneBuffer") field(UFVB,"restoreMemory") field(TOVA,"9"))");
        reportAndExit(printed, rec().vala, rec().ovla, rec().nova, rec().tova, rec().valb);
      },
      ::testing::ExitedWithCode(0),
      "printed=Link VALA - Array too large! 10000000 Bytes\\| "
      "errors=iocInit: record r: init_record pass 0 failed: Error in argument "
      "buffer=null previous=null count=1 total=9 next=set");
}

// --- pass 1 -------------------------------------------------------------------

// Gives channels C..U counts of 2, so that only A and B can take constants.
std::string onlyAandBTakeConstants() {
  std::string fields;
  // The last qualifying channel decides UDF, and an empty constant sets it to 1. With their
  // default count of 1, C to U would overrule whatever A and B did.
  for (char letter = 'C'; letter <= 'U'; ++letter) {
    fields += std::string("field(NO") + letter + ",\"2\") ";
  }
  return fields;
}

struct LinkCase {
  const char* what;
  std::string fields;
  std::vector<std::string> errors;
  // Either 0 or 1: the init routine runs only after all link checks have passed.
  int initCalls;
  double constantB;  // what input B holds (its link is the constant 5)
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class LinkChecks : public RecordInit, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkChecks, ReportsIllegalLinkTypes) {
  const LinkCase& c = GetParam();
  // Every case gets the constant for B and the counting routine. The second record makes
  // "other.VAL" a link inside this database, while "nowhere.VAL" names no loaded record and
  // becomes a Channel Access link.
  start(c.fields + R"( field(INPB,"5") field(INAM,"countingInit"))",
        R"(record(kelVox, "other") {})");
  EXPECT_EQ(host_.errors(), c.errors);
  EXPECT_EQ(gInitCalls, c.initCalls);
  // B has the default type DOUBLE and count 1. If the pass ends before the constants are loaded,
  // it still holds the zero from pass 0.
  EXPECT_DOUBLE_EQ(*static_cast<double*>(rec().b), c.constantB);
}

// The message does not name the channel, so two illegal inputs give the same line twice.
const std::string kIllegalInput =
    recordError(kBadField, "kelVoxRecord(init_record) Illegal INPUT LINK");
const std::string kIllegalOutput =
    recordError(kBadField, "kelVoxRecord(init_record) Illegal OUTPUT LINK");
const std::string kPass1BadField = passFailed(1, kBadField);

// Addresses that begin with @ are the hardware form of a link, which the record does not accept.
// The expected errors fix the order of the pass: subroutine link, inputs with their constants,
// outputs, then the init routine. An illegal SUBL ends it at once (no init call, B still 0). An
// illegal input or output is reported and the rest of its own group is still checked, but the next
// step is not reached. The host adds one line for the pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkChecks,
    ::testing::Values(
        LinkCase{"constant, PV, DB and CA links pass",
                 R"(field(SUBL,"other.SNAM") field(INPA,"other.VAL") field(INPC,"nowhere.VAL")
                    field(OUTA,"other.VAL") field(OUTB,"nowhere.VAL") field(OUTC,"7"))",
                 {},
                 1,
                 5},
        LinkCase{"illegal SUBL ends the pass before any other link",
                 R"(field(SUBL,"@sub") field(INPA,"@a"))",
                 {recordError(kBadField, "kelVoxRecord(init_record) Illegal SUBROUTINE LINK"),
                  kPass1BadField},
                 0,
                 0},
        LinkCase{"two illegal inputs: two messages, constants still loaded",
                 R"(field(INPA,"@a") field(INPC,"@c"))",
                 {kIllegalInput, kIllegalInput, kPass1BadField},
                 0,
                 5},
        LinkCase{"illegal input and output: outputs are not tested",
                 R"(field(INPA,"@a") field(OUTA,"@a"))",
                 {kIllegalInput, kPass1BadField},
                 0,
                 5},
        LinkCase{"illegal outputs: each reported, no init routine",
                 R"(field(OUTB,"@b") field(OUTU,"@u"))",
                 {kIllegalOutput, kIllegalOutput, kPass1BadField},
                 0,
                 5}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return caseName(info.param.what); });

struct UdfCase {
  const char* what;
  std::string fields;
  epicsUInt8 udf;
};
void PrintTo(const UdfCase& c, std::ostream* os) { *os << c.what; }

class Udf : public RecordInit, public ::testing::WithParamInterface<UdfCase> {};

// A channel qualifies if its link is a constant and it has a buffer of exactly one element. Each
// such channel sets UDF to 0 if a value was loaded and to 1 if not, so a later channel overrides
// an earlier one.
TEST_P(Udf, LastQualifyingConstantDecides) {
  start(onlyAandBTakeConstants() + GetParam().fields);
  EXPECT_EQ(rec().udf, GetParam().udf);
}

// With A = 5 and B empty the result is 1, because B comes last; the other way round it is 0. In
// the last three cases "other.VAL" keeps B out, as it is no constant, and A is kept out by its
// count or its missing buffer. The refused channel has 10,000,001 CHARs, one byte over the limit;
// pass 1 still runs after that failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, Udf,
    ::testing::Values(UdfCase{"A has a value, B none", R"(field(INPA,"5") field(INPB,""))", 1},
                      UdfCase{"A none, B a value", R"(field(INPA,"") field(INPB,"5"))", 0},
                      UdfCase{"no channel qualifies: UDF stays", R"(field(UDF,"0") field(NOA,"5")
                   field(INPA,"5") field(INPB,"other.VAL"))",
                              0},
                      UdfCase{"a count-0 channel takes no constant",
                              R"(field(UDF,"0") field(UFA,"size0")
                   field(INPA,"5") field(INPB,"other.VAL"))",
                              0},
                      UdfCase{"a refused channel takes no constant",
                              R"(field(UDF,"0") field(NOA,"10000001")
                   field(FTA,"CHAR") field(INPA,"5") field(INPB,"other.VAL"))",
                              0}),
    [](const ::testing::TestParamInfo<UdfCase>& info) { return caseName(info.param.what); });

// Three channels with constants and counts of 1, 5 and 0: only the first takes its value. For B
// all five elements are compared, so a value written to the first one alone would show.
TEST_F(RecordInit, ConstantsLoadOnlyIntoSingleElementChannels) {
  start(R"(field(INPA,"5") field(FTB,"LONG") field(NOB,"5") field(INPB,"7")
           field(UFC,"size0") field(INPC,"9"))");
  EXPECT_DOUBLE_EQ(*static_cast<double*>(rec().a), 5);
  const auto* b = static_cast<epicsInt32*>(rec().b);
  EXPECT_EQ(std::vector<epicsInt32>(b, b + 5), std::vector<epicsInt32>(5, 0));
  EXPECT_EQ(*static_cast<unsigned char*>(rec().c), 0) << "no room: nothing written";
}

// The rule looks at the first three characters: "0.05" begins with 0.0 and becomes a single blank,
// "1.5" does not. Channel C has the default type DOUBLE and keeps the same constant as a number.
TEST_F(RecordInit, StringConstantsReadingZeroPointZeroBecomeABlank) {
  start(R"(field(FTA,"STRING") field(INPA,"0.05") field(FTB,"STRING") field(INPB,"1.5")
           field(INPC,"0.05"))");
  EXPECT_STREQ(static_cast<char*>(rec().a), " ");
  EXPECT_STREQ(static_cast<char*>(rec().b), "1.5");
  EXPECT_DOUBLE_EQ(*static_cast<double*>(rec().c), 0.05) << "only strings follow the rule";
}

struct SubroutineLinkCase {
  const char* what;
  std::string fields;
  const char* snam;
};
void PrintTo(const SubroutineLinkCase& c, std::ostream* os) { *os << c.what; }

class SubroutineLink : public RecordInit,
                       public ::testing::WithParamInterface<SubroutineLinkCase> {};

// The empty error list also shows that READ mode does not look the name up at start: "7" is not
// registered, yet nothing is reported.
TEST_P(SubroutineLink, LoadsTheNameInReadModeOnly) {
  start(GetParam().fields);
  EXPECT_STREQ(rec().snam, GetParam().snam);
  EXPECT_EQ(host_.errors(), std::vector<std::string>{});
}

// LFLG is IGNORE unless a case sets READ. In READ mode the check for 0.0 is made on SNAM after the
// load, even if the link gave no value, which is why "0.0x" from the database turns into a blank
// while "0.5" and "sub" stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubroutineLink,
    ::testing::Values(
        SubroutineLinkCase{"READ: loaded", R"(field(LFLG,"READ") field(SUBL,"7"))", "7"},
        SubroutineLinkCase{"READ: 0.0 becomes a blank", R"(field(LFLG,"READ") field(SUBL,"0.0"))",
                           " "},
        SubroutineLinkCase{"READ: other numbers stay", R"(field(LFLG,"READ") field(SUBL,"0.5"))",
                           "0.5"},
        SubroutineLinkCase{"READ: no value, SNAM already 0.0...",
                           R"(field(LFLG,"READ") field(SUBL,"") field(SNAM,"0.0x"))", " "},
        SubroutineLinkCase{"READ: no value keeps SNAM",
                           R"(field(LFLG,"READ") field(SUBL,"") field(SNAM,"sub"))", "sub"},
        SubroutineLinkCase{"IGNORE: not loaded", R"(field(SUBL,"7") field(SNAM,""))", ""},
        SubroutineLinkCase{"IGNORE: no 0.0 rule", R"(field(SUBL,"") field(SNAM,"0.0"))", "0.0"}),
    [](const ::testing::TestParamInfo<SubroutineLinkCase>& info) {
      return caseName(info.param.what);
    });

struct BindingCase {
  const char* what;
  std::string fields;
  std::vector<std::string> errors;
  Routine bound;  // null: nothing bound, SADR 0
  int initCalls;
};
void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.what; }

class Binding : public RecordInit, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(Binding, BindsInIgnoreModeAfterTheInitRoutine) {
  const BindingCase& c = GetParam();
  start(c.fields);
  EXPECT_EQ(host_.errors(), c.errors);
  EXPECT_EQ(gInitCalls, c.initCalls);
  // SADR holds only the low 32 bits of the address, so the expected routine is reduced in the same
  // way. Nothing bound reads as 0.
  EXPECT_EQ(rec().sadr, c.bound ? low32(c.bound) : 0);
  EXPECT_EQ(rec().dpvt, nullptr) << "DPVT is the user's routines', untouched";
}

const std::string kInitBadSub = recordError(kBadSub, "kelVoxRecord(init_record)");
const std::string kPass1BadSub = passFailed(1, kBadSub);

// An unregistered name gives two lines, the record's own and the host's for pass 1. An
// unregistered INAM ends the pass, so "sub" is not bound although it is registered. The -5 of the
// init routine is no such failure. The last case has no SNAM in the database and binds the name
// that the init routine wrote.
INSTANTIATE_TEST_SUITE_P(
    Cases, Binding,
    ::testing::Values(
        BindingCase{"IGNORE with a registered name", R"(field(SNAM,"sub"))", {}, subroutine, 0},
        BindingCase{"READ mode binds nothing at start",
                    R"(field(LFLG,"READ") field(SNAM,"sub"))",
                    {},
                    nullptr,
                    0},
        BindingCase{"empty SNAM binds nothing", "", {}, nullptr, 0},
        BindingCase{"unregistered SNAM",
                    R"(field(SNAM,"nowhere"))",
                    {kInitBadSub, kPass1BadSub},
                    nullptr,
                    0},
        BindingCase{"one blank is a name, and not registered",
                    R"(field(SNAM," "))",
                    {kInitBadSub, kPass1BadSub},
                    nullptr,
                    0},
        BindingCase{"unregistered INAM: nothing bound",
                    R"(field(INAM,"nowhere") field(SNAM,"sub"))",
                    {kInitBadSub, kPass1BadSub},
                    nullptr,
                    0},
        BindingCase{"a negative init result does not stop the binding",
                    R"(field(INAM,"negativeInit") field(SNAM,"sub"))",
                    {},
                    subroutine,
                    1},
        BindingCase{"the init routine chooses the subroutine",
                    R"(field(INAM,"initChoosesOther"))",
                    {},
                    otherSubroutine,
                    1}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return caseName(info.param.what); });

TEST_F(RecordInit, OneBlankIsLookedUpUnchanged) {
  // Has to be registered before start(), because the lookup takes place during iocInit. Together
  // with the blank case above it shows that a blank is neither trimmed nor treated as an empty
  // name.
  addRoutine(" ", otherSubroutine);
  start(R"(field(SNAM," "))");
  EXPECT_EQ(host_.errors(), std::vector<std::string>{});
  EXPECT_EQ(rec().sadr, low32(otherSubroutine));
}

TEST_F(RecordInit, UnboundSubroutineIsReportedByTheFirstProcessing) {
  // The unregistered init routine ends pass 1 before the binding, so SADR is 0 although "sub"
  // itself is registered.
  start(R"(field(INAM,"nowhere") field(SNAM,"sub"))");
  // Drops the two lines from start-up, so that the list compared below holds what processing
  // reported.
  host_.clearErrors();
  host_.process("r");
  EXPECT_EQ(host_.errors(),
            std::vector<std::string>{recordError(kBadSub, "kelVoxRecord(process) NO SUBROUTINE")});
  EXPECT_EQ(rec().val, 0x01F50023);
}

}  // namespace

namespace {

// Both passes fail (an unregistered size routine, then an unregistered
// subroutine): each record error line comes first, the host's line naming
// the record follows the first one, and only once.
TEST_F(RecordInit, AFailingRecordIsNamedOnceAfterItsOwnError) {
  // Pass 1 runs although pass 0 failed. The record's line is the same text in both passes, so the
  // position of the host's line tells them apart, and no passFailed(1, ...) line follows the
  // second.
  start(R"(field(UFA,"nowhere") field(SNAM,"nowhere"))");
  EXPECT_EQ(host_.errors(),
            (std::vector<std::string>{recordError(kBadSub, "kelVoxRecord(init_record)"),
                                      passFailed(0, kBadSub),
                                      recordError(kBadSub, "kelVoxRecord(init_record)")}));
}

}  // namespace

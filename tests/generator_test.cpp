// The generated headers: the layout of kelVoxRecord against dbCommon, the
// menu enumerations, the size/offset routine against the parsed field list,
// and kvDbdToRecordH's handling of its own input fixtures and errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbBase.h"
#include "dbCommon.h"
#include "dbd_model.h"
#include "file_support.h"
#include "menuAlarmSevr.h"
#include "menuFtype.h"
#include "menuScan.h"
#include "menuYesNo.h"
#include "scratch_dir.h"
#define GEN_SIZE_OFFSET
#include "kelVoxRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

using kv::test::readFile;
using kv::test::ScratchDir;

// The 43 members of the common record header, in field order.
// clang-format off
#define KV_COMMON_MEMBERS(X)                                                           \
  X(name) X(desc) X(asg)  X(scan) X(pini) X(phas) X(evnt) X(tse)  X(tsel) X(dtyp)      \
  X(disv) X(disa) X(sdis) X(mlok) X(mlis) X(disp) X(proc) X(stat) X(sevr) X(nsta)      \
  X(nsev) X(acks) X(ackt) X(diss) X(lcnt) X(pact) X(putf) X(rpro) X(asp)  X(ppn)       \
  X(ppnr) X(spvt) X(rset) X(dset) X(dpvt) X(rdes) X(lset) X(prio) X(tpro) X(bkpt)      \
  X(udf)  X(time) X(flnk)
// clang-format on

#define KV_SAME_AS_COMMON(m)                                                          \
  static_assert(offsetof(kelVoxRecord, m) == offsetof(dbCommon, m), "offset of " #m); \
  static_assert(sizeof(((kelVoxRecord*)0)->m) == sizeof(((dbCommon*)0)->m), "size of " #m);
KV_COMMON_MEMBERS(KV_SAME_AS_COMMON)
#undef KV_SAME_AS_COMMON

#define KV_COUNT(m) +1
static_assert(0 KV_COMMON_MEMBERS(KV_COUNT) == 43, "43 common members");
#undef KV_COUNT

static_assert(dbCommonNAME == 0 && dbCommonFLNK == 42, "dbCommon field indices");
static_assert(kelVoxRecordNAME == 0 && kelVoxRecordFLNK == 42, "common indices in kelVox");
static_assert(kelVoxRecordVERS == 43 && kelVoxRecordA == 98 && kelVoxRecordU == 118 &&
                  kelVoxRecordVALA == 203 && kelVoxRecordVALU == 223 && kelVoxRecordTOVU == 307,
              "kelVox field indices");
static_assert(sizeof(((kelVoxRecord*)0)->name) == 61, "NAME");
static_assert(sizeof(((kelVoxRecord*)0)->snam) == 40, "SNAM");
static_assert(sizeof(((kelVoxRecord*)0)->a) == sizeof(void*), "A");
static_assert(sizeof(((kelVoxRecord*)0)->not_) == 4, "NOT, not_ in C++");
static_assert(offsetof(kelVoxRecord, tova) + 20 * sizeof(epicsUInt32) ==
                  offsetof(kelVoxRecord, tovu),
              "TOVA..TOVU consecutive");

static_assert(kelVoxLFLG_IGNORE == 0 && kelVoxLFLG_READ == 1 && kelVoxLFLG_NUM_CHOICES == 2,
              "kelVoxLFLG");
static_assert(kelVoxEFLG_NEVER == 0 && kelVoxEFLG_ON_CHANGE == 1 && kelVoxEFLG_ALWAYS == 2 &&
                  kelVoxEFLG_NUM_CHOICES == 3,
              "kelVoxEFLG");
static_assert(menuScan_1_second == 9 && menuScan_NUM_CHOICES == 10, "menuScan");
static_assert(menuAlarmSevrINVALID == 3 && menuFtypeENUM == 9 && menuYesNoYES == 1, "menus");

int expectedSize(const kv::dbd::FieldDef& f) {
  switch (f.type) {
    case DBF_STRING:
      return f.size;
    case DBF_CHAR:
    case DBF_UCHAR:
      return 1;
    case DBF_SHORT:
    case DBF_USHORT:
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE:
      return 2;
    case DBF_LONG:
    case DBF_ULONG:
    case DBF_FLOAT:
      return 4;
    case DBF_DOUBLE:
      return 8;
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK:
      return sizeof(DBLINK);
    default:
      return -1;  // NOACCESS: whatever extra() declares
  }
}

// The routine fills the descriptors the host builds from the parsed
// definitions: sizes by field type, offsets in field order, the record size.
TEST(GeneratedHeader, SizeOffsetMatchesTheParsedFieldList) {
  kv::dbd::Definitions defs;
  std::string error;
  ASSERT_TRUE(kv::dbd::loadDbdFile(std::string(KV_DBD_DIR) + "/base.dbd", {}, {}, defs, &error));
  ASSERT_TRUE(kv::dbd::loadDbdFile(std::string(KV_SOURCE_DIR) + "/src/rec/kelVoxRecord.dbd",
                                   {KV_DBD_DIR}, {}, defs, &error))
      << error;
  const kv::dbd::RecordTypeDef* kelVox = defs.findRecordType("kelVox");
  ASSERT_NE(kelVox, nullptr);
  std::vector<dbFldDes> fields(kelVox->fields.size());
  std::vector<dbFldDes*> pointers;
  for (dbFldDes& f : fields) {
    f.size = -1;
    f.offset = -1;
    pointers.push_back(&f);
  }
  dbRecordType rt{};
  rt.papFldDes = pointers.data();
  rt.no_fields = static_cast<short>(fields.size());
  EXPECT_EQ(kelVoxRecordSizeOffset(&rt), 0);
  EXPECT_EQ(rt.rec_size, static_cast<int>(sizeof(kelVoxRecord)));
  int end = 0;  // where the previous member ends
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const kv::dbd::FieldDef& def = kelVox->fields[i];
    SCOPED_TRACE(def.name);
    ASSERT_GT(fields[i].size, 0);
    if (expectedSize(def) > 0) {
      EXPECT_EQ(fields[i].size, expectedSize(def));
    }
    EXPECT_GE(fields[i].offset, end);
    end = fields[i].offset + fields[i].size;
    EXPECT_LE(end, static_cast<int>(sizeof(kelVoxRecord)));
  }
  EXPECT_EQ(fields[kelVoxRecordA].size, static_cast<int>(sizeof(void*)));
  EXPECT_EQ(fields[kelVoxRecordOVLU].size, static_cast<int>(sizeof(void*)));
  EXPECT_EQ(fields[kelVoxRecordTIME].size, static_cast<int>(sizeof(epicsTimeStamp)));
  EXPECT_EQ(static_cast<std::size_t>(fields[kelVoxRecordNOT].offset), offsetof(kelVoxRecord, not_));
}

class Generator : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return scratch_.write(name, text);
  }
  // Runs the generator; returns its exit status and what it wrote to stderr.
  int runGenerator(const std::string& args, std::string* err) {
    const std::string errFile = dir + "/stderr.txt";
    const std::string cmd = std::string(KV_BIN_DIR) + "/kvDbdToRecordH " + args + " 2>" + errFile;
    int status = std::system(cmd.c_str());
    *err = readFile(errFile);
    std::filesystem::remove(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ScratchDir scratch_;
  const std::string dir = scratch_.path();
};

TEST_F(Generator, RecordHeaderHoldsOnlyWhatItsFileDefines) {
  write("gadgetMenus.dbd", "menu(gadgetShared) { choice(gadgetSharedA, \"A\") }\n");
  std::string dbd = write("gadget.dbd", R"dbd(
include "gadgetMenus.dbd"
menu(gadgetMode) {
  choice(gadgetMode_OFF, "Off */ or /* on")
  choice(gadgetMode_ON, "On")
}
recordtype(gadget) {
  include "dbCommon.dbd"
  field(MODE, DBF_MENU) { menu(gadgetMode) prompt("Mode") }
  field(SHR, DBF_MENU) { menu(gadgetShared) }
  field(SCN, DBF_MENU) { menu(menuScan) }
  field(BUF, DBF_NOACCESS) { extra("char buf[8]") prompt("ends */ early") }
  field(AND, DBF_LONG)
}
)dbd");
  std::string err;
  ASSERT_EQ(runGenerator("-I " KV_DBD_DIR " -o " + dir + "/gadgetRecord.h " + dbd, &err), 0) << err;
  const std::string h = readFile(dir + "/gadgetRecord.h");
  EXPECT_EQ(
      h.rfind("/* generated from gadget.dbd - do not edit */\n#ifndef INC_gadgetRecord_H\n", 0),
      0u);
  EXPECT_NE(h.find("#ifndef INC_gadgetMode_H"), std::string::npos);
  EXPECT_NE(h.find("#define gadgetMode_NUM_CHOICES 2"), std::string::npos);
  // Menus of included files and of menuGlobal.dbd have their own headers.
  EXPECT_EQ(h.find("gadgetShared"), std::string::npos);
  EXPECT_EQ(h.find("menuScanPassive"), std::string::npos);
  EXPECT_NE(h.find("typedef struct gadgetRecord {"), std::string::npos);
  EXPECT_NE(h.find("    char buf[8];"), std::string::npos);
  EXPECT_NE(h.find("    epicsInt32 and_;"), std::string::npos);  // C++ form of "and"
  EXPECT_NE(h.find("    epicsInt32 and;"), std::string::npos);
  EXPECT_NE(h.find("#define gadgetRecordAND 47\n"), std::string::npos);
  EXPECT_NE(h.find("offsetof(gadgetRecord, buf)"), std::string::npos);
  EXPECT_NE(h.find("epicsExportRegistrar(gadgetRecordSizeOffset);"), std::string::npos);
  // Text from the definitions cannot end or nest a comment.
  EXPECT_NE(h.find("Off * / or / * on"), std::string::npos);
  EXPECT_NE(h.find("ends * / early"), std::string::npos);
}

TEST_F(Generator, FailsWithPlacedMessageAndWritesNothing) {
  struct Case {
    const char* dbd;
    const char* message;  // after "<dir>/bad.dbd"
  };
  const Case cases[] = {
      {"recordtype(bad) {\n  field(S, DBF_STRING)\n}\n", ":2:9: field(S, DBF_STRING) needs size()"},
      {"recordtype(bad) {\n  field(INT, DBF_LONG)\n}\n",
       ":2:3: field INT: member 'int' is a C keyword"},
      {"recordtype(bad) {\n  field(X, DBF_LONG)\n  field(x, DBF_LONG)\n}\n",
       ":3:3: field x: member 'x' of badRecord is declared twice"},
      {"recordtype(bad) {\n  field(NEW, DBF_NOACCESS) { extra(\"void *new\") }\n}\n",
       ":2:3: field NEW: member 'new' declared by extra() is a C++ keyword"},
      {"menu(m) { choice(class, \"x\") }\n",
       ":1:1: choice of menu m 'class' is a C or C++ keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbd);
    std::string dbd = write("bad.dbd", c.dbd);
    std::string out = dir + "/badRecord.h";
    std::string err;
    EXPECT_EQ(runGenerator("-o " + out + " " + dbd, &err), 1);
    EXPECT_EQ(err.rfind(dbd + c.message, 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  }
}

TEST_F(Generator, UsageErrors) {
  std::string err;
  EXPECT_EQ(runGenerator("", &err), 2);
  EXPECT_NE(err.find("usage: kvDbdToRecordH"), std::string::npos);
  EXPECT_EQ(runGenerator("-o x.h", &err), 2);
  EXPECT_EQ(runGenerator("--bogus -o x.h a.dbd", &err), 2);
  EXPECT_EQ(runGenerator("-o " + dir + "/x.h " + dir + "/missing.dbd", &err), 1);
  EXPECT_EQ(err, dir + "/missing.dbd: cannot open file\n");
}

TEST_F(Generator, MenusModeWritesOneHeaderPerMenuOfTheFile) {
  write("other.dbd", "menu(otherMenu) { choice(otherMenuA, \"A\") }\n");
  std::string dbd =
      write("menus.dbd",
            "include \"other.dbd\"\n"
            "menu(colour) { choice(colourRed, \"Red\") choice(colourBlue, \"Blue\") }\n"
            "menu(size) { choice(sizeS, \"S\") }\n");
  std::string err;
  ASSERT_EQ(runGenerator("--menus -o " + dir + "/gen " + dbd, &err), 0) << err;
  const std::string colour = readFile(dir + "/gen/colour.h");
  EXPECT_NE(colour.find("#ifndef INC_colour_H"), std::string::npos);
  EXPECT_NE(colour.find("    colourBlue                      /* Blue */\n} colour;"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir + "/gen/size.h"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/gen/otherMenu.h"));
}

}  // namespace

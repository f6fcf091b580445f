// Loading: record types registered from definitions and their record
// support, the all-or-nothing definition load, function() registration, and
// record instances from .db text with their errors.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>

#include "dbAccess.h"
#include "dbCommon.h"
#include "dbd_model.h"
#include "kvTestRecord.h"
#include "registryFunction.h"
#include "special.h"
#include "test_host.h"

namespace kv::test {
namespace {

// The type's descriptors come from the definition text, while offsetof and sizeof come from the
// compiled structure. Field access by offset is right only while the two agree, so a field added
// to one must be added to the other.
TEST(Registration, DescriptorsFollowTheDefinitionAndTheStructure) {
  TestHost host(false, true);
  dbRecordType* t = findRecordType("kvTest");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rec_size, static_cast<int>(sizeof(kvTestRecord)));
  // Field indexes count from 0, so the index of the last field plus one is the number of fields.
  EXPECT_EQ(t->no_fields, kvTestRecordOFFS + 1);  // OFFS is the last field
  // The size is the storage inside the record structure: SHRT counts its terminating NUL among the
  // 8, and ARR counts just the pointer, not the elements behind it.
  const struct {
    int index;
    const char* name;
    dbfType type;
    std::size_t offset, size;
  } fields[] = {
      {kvTestRecordNAME, "NAME", DBF_STRING, offsetof(kvTestRecord, name), 61},
      {kvTestRecordFLNK, "FLNK", DBF_FWDLINK, offsetof(kvTestRecord, flnk), sizeof(DBLINK)},
      {kvTestRecordVAL, "VAL", DBF_DOUBLE, offsetof(kvTestRecord, val), 8},
      {kvTestRecordSHRT, "SHRT", DBF_STRING, offsetof(kvTestRecord, shrt), 8},
      {kvTestRecordMODE, "MODE", DBF_MENU, offsetof(kvTestRecord, mode), 2},
      {kvTestRecordARR, "ARR", DBF_NOACCESS, offsetof(kvTestRecord, arr), sizeof(void*)},
      {kvTestRecordOUT, "OUT", DBF_OUTLINK, offsetof(kvTestRecord, out), sizeof(DBLINK)},
  };
  for (const auto& f : fields) {
    const dbFldDes* d = t->papFldDes[f.index];
    SCOPED_TRACE(f.name);
    EXPECT_STREQ(d->name, f.name);
    EXPECT_EQ(d->field_type, f.type);
    EXPECT_EQ(d->offset, f.offset);
    EXPECT_EQ(static_cast<std::size_t>(d->size), f.size);
    // The index stored in a descriptor is its own slot in papFldDes, and pdbRecordType leads back
    // to the type, so code holding just a descriptor can find both.
    EXPECT_EQ(d->indRecordType, f.index);
    EXPECT_EQ(d->pdbRecordType, t);
  }
  const dbFldDes* mode = t->papFldDes[kvTestRecordMODE];
  // The ftPvt pointer has no type of its own. The cast to dbMenu holds because MODE is a DBF_MENU
  // field, as the table above has checked.
  const dbMenu* menu = static_cast<const dbMenu*>(mode->ftPvt);
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(menu->name, "kvTestMODE");
  // An ASSERT, since the next lines read slot 2. A menu field's stored number indexes both arrays:
  // 2 gives the text "AUTO" and the identifier kvTestMODE_AUTO.
  ASSERT_EQ(menu->nChoice, 3);
  EXPECT_STREQ(menu->papChoiceValue[2], "AUTO");
  EXPECT_STREQ(menu->papChoiceName[2], "kvTestMODE_AUTO");
  // Compared as pointers: the type's value field must be the very descriptor in its slot, not an
  // equal copy.
  EXPECT_EQ(t->pvalFldDes, t->papFldDes[kvTestRecordVAL]);
  EXPECT_TRUE(t->papFldDes[kvTestRecordVAL]->process_passive);
  EXPECT_EQ(t->papFldDes[kvTestRecordSMOD]->special, SPC_MOD);
  // link_ind lists the field indexes of the links, no_links of them. The comparison is by order
  // too: the common links TSEL, SDIS and FLNK come before the record's own INP and OUT.
  std::vector<short> links(t->link_ind, t->link_ind + t->no_links);
  EXPECT_EQ(links, (std::vector<short>{kvTestRecordTSEL, kvTestRecordSDIS, kvTestRecordFLNK,
                                       kvTestRecordINP, kvTestRecordOUT}));
}

// Loading creates the record but leaves rset null; init fills it in. Code that runs between the
// two must not call record support through the record.
TEST(Registration, RecordSupportAndDescriptionReachTheRecordAtInit) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  dbCommon* prec = host.record("r");
  EXPECT_EQ(prec->rset, nullptr);
  host.init();
  EXPECT_EQ(prec->rdes, findRecordType("kvTest"));
  EXPECT_EQ(prec->rset, findRecordType("kvTest")->prset);
}

// Each case puts a valid menu before the statement that fails. A loader that applied statements as
// it read them would leave newMenu behind, and the findMenu check would catch it.
TEST(Registration, AFailedDefinitionLoadChangesNothing) {
  TestHost host(false, true);
  const struct {
    const char* dbd;
    const char* says;
  } cases[] = {
      {"menu(newMenu) { choice(newMenuA, \"A\") }\n"
       "recordtype(noSupport) { include \"dbCommon.dbd\" }\n",
       "record type noSupport: no record support (pvar_rset_noSupportRSET not found"},
      {"menu(newMenu) { choice(newMenuA, \"A\") }\nfunction(noSuchRoutine)\n",
       "function(noSuchRoutine): pvar_func_register_func_noSuchRoutine not found"},
      {"menu(newMenu) { choice(newMenuA, \"A\") }\nregistrar(noSuchRegistrar)\n",
       "registrar(noSuchRegistrar): pvar_func_noSuchRegistrar not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbd);
    // The directory lets the first case find dbCommon.dbd, so that it fails for the missing record
    // support and not for the include.
    Status s = loadDatabaseText(c.dbd, "bad.dbd", KV_DBD_DIR);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("bad.dbd"), std::string::npos) << s.message();
    EXPECT_EQ(definitions().findMenu("newMenu"), nullptr);
    EXPECT_EQ(findRecordType("noSupport"), nullptr);
  }
  // What was loaded before is intact.
  EXPECT_NE(findRecordType("kvTest"), nullptr);
  // Finding the type is not enough: creating a record with a menu choice shows that the type and
  // its menu still work together.
  host.loadRecords(R"(record(kvTest, "r") { field(MODE, "ON") })");
}

TEST(Registration, FunctionStatementsRegisterRoutinesOfLoadedLibraries) {
  const std::string lib = libPath("libdemo.so");
  if (!std::ifstream(lib)) GTEST_SKIP() << lib << " not built";
  TestHost host(false, false);
  ASSERT_TRUE(dlload(lib).ok());
  // Opening the library does not register its routines by itself; the function() statement below
  // does.
  EXPECT_EQ(registryFunctionFind("waveGen"), nullptr);
  host.loadDbd("function(waveGen)\n");
  EXPECT_NE(registryFunctionFind("waveGen"), nullptr);
}

TEST(Registration, VariablesAreFoundByName) {
  TestHost host(true, false);
  std::string v;
  ASSERT_TRUE(setVariable("CHECKkelvoxLINKS", "1").ok());
  ASSERT_TRUE(getVariable("CHECKkelvoxLINKS", &v).ok());
  EXPECT_EQ(v, "1");
  // Text that is not a number and a name that is not known give different codes, so a caller can
  // tell a bad value from a bad name.
  EXPECT_EQ(setVariable("CHECKkelvoxLINKS", "yes").code(), S_db_badField);
  EXPECT_EQ(getVariable("noSuchVariable", &v).code(), S_db_notFound);
  ASSERT_TRUE(setVariable("CHECKkelvoxLINKS", "0").ok());
}

TEST(Registry, FirstRegistrationStays) {
  TestHost host(false, false);
  // The unary plus turns a lambda without captures into a plain function pointer, which
  // reinterpret_cast can then convert.
  auto f = reinterpret_cast<REGISTRYFUNCTION>(+[] {});
  auto g = reinterpret_cast<REGISTRYFUNCTION>(+[] {});
  EXPECT_NE(registryFunctionAdd("kvRegTest", f), 0);
  // Zero means the name was taken. The call does not replace the routine, so the lookup below
  // still gives the first one.
  EXPECT_EQ(registryFunctionAdd("kvRegTest", g), 0);
  EXPECT_EQ(registryFunctionFind("kvRegTest"), f);
  EXPECT_EQ(registryFunctionFind("kvRegOther"), nullptr);
  EXPECT_EQ(registryFunctionFind(nullptr), nullptr);
}

class Records : public ::testing::Test {
 protected:
  Records() : host_(false, true) {}
  TestHost host_;
};

TEST_F(Records, ValuesFromTextByFieldType) {
  // The macro P=a: makes the name a:r. Numbers are read as C writes them, with blanks around them
  // allowed: "0x10" is 16 and "010" is 8. Empty text gives PREC 0, and a menu field takes a
  // choice's index as well as its text, so MODE "2" reads back as AUTO.
  host_.loadRecords(R"(
    record(kvTest, "$(P)r") {
      field(DESC, "forty characters of description text....")
      field(LVAL, "0x10")
      field(SMOD, "010")
      field(MODE, "2")
      field(FTVL, "LONG")
      field(NELM, "7")
      field(VAL, " 2.5 ")
      field(PREC, "")
      field(INP, "other.VAL PP")
    }
  )",
                    "P=a:");
  std::vector<std::string> desc;
  ASSERT_TRUE(getFieldText("a:r.DESC", &desc).ok());  // 40 characters: more than a DBR_STRING
  EXPECT_EQ(desc, std::vector<std::string>{"forty characters of description text...."});
  host_.getEq<epicsInt32>("a:r.LVAL", 16);
  host_.getEq<epicsInt32>("a:r.SMOD", 8);  // octal, as in C
  host_.getEq<std::string>("a:r.MODE", "AUTO");
  host_.getEq<std::string>("a:r.FTVL", "LONG");
  host_.getEq<epicsUInt32>("a:r.NELM", 7);
  host_.getEq("a:r.VAL", 2.5);
  host_.getEq<epicsInt16>("a:r.PREC", 0);
  host_.getEq<std::string>("a:r.INP", "other.VAL PP");
  // Defaults from the definitions.
  host_.getEq<epicsInt16>("a:r.DISV", 1);
  host_.getEq<std::string>("a:r.STAT", "UDF");
  host_.getEq<std::string>("a:r.SEVR", "INVALID");
  // A VAL in the database defines the record; STAT shows UDF until it processes.
  host_.getEq<epicsUInt8>("a:r.UDF", 0);
}

TEST_F(Records, ErrorsNameFileLineRecordAndField) {
  // The line reported is that of the failing statement, hence the line breaks in the texts. Two
  // cases sit just past a limit: SHRT has 8 bytes, so 7 characters and a NUL fit but 8 do not, and
  // MODE has choices 0 to 2, so "3" is the first index refused.
  const struct {
    const char* db;
    long code;
    const char* says;
  } cases[] = {
      {"record(kvTest, \"r\") {\n field(LVAL, \"12x\")\n}", S_db_badField,
       "test.db:2: record r field LVAL: \"12x\" is not a valid DBF_LONG value"},
      {"record(kvTest, \"r\") {\n field(SHRT, \"12345678\")\n}", S_db_badField,
       "test.db:2: record r field SHRT: value is 8 characters long, the field holds 7"},
      {"record(kvTest, \"r\") {\n field(MODE, \"SOMETIMES\")\n}", S_db_badChoice,
       "test.db:2: record r field MODE: \"SOMETIMES\" is not a choice of menu kvTestMODE"},
      {"record(kvTest, \"r\") {\n field(MODE, \"3\")\n}", S_db_badChoice,
       "test.db:2: record r field MODE:"},
      {"record(kvTest, \"r\") {\n field(RSET, \"x\")\n}", S_db_noMod,
       "test.db:2: record r field RSET: the field is not accessible"},
      {"record(kvTest, \"r\") {\n field(NAME, \"x\")\n}", S_db_noMod, "record r field NAME"},
      {"record(kvTest, \"r\") {\n field(BOGUS, \"1\")\n}", S_db_notFound,
       "test.db:2: record r field BOGUS: no such field in record type kvTest"},
      {"\nrecord(noSuchType, \"r\") {}", S_db_notFound,
       "test.db:2: record r: unknown record type noSuchType"},
      {"record(kvTest, \"r\") {}\nrecord(otherType, \"r\") {}", S_db_badField,
       "test.db:2: record r: already loaded as a kvTest record, not otherType"},
      {"record(*, \"absent\") {}", S_db_notFound, "test.db:1: record absent: no such record"},
      {"alias(\"absent\", \"x\")", S_db_notFound, "test.db:1: alias x: no record absent"},
  };
  for (const auto& c : cases) {
    // A new host for each case, because nearly all of them load a record named r and a second
    // block for an existing name adds to that record.
    TestHost host(false, true);
    host.loadRecords(R"(record(kvTest, "before") { field(LVAL, "3") })");
    Status s = host.loadRecordsStatus(c.db);
    SCOPED_TRACE(c.db);
    EXPECT_EQ(s.code(), c.code) << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
    host.getEq<epicsInt32>("before.LVAL", 3);  // loaded before: untouched
  }
}

// A bad field does not end the load: VAL keeps 0, while the field after it and the next record are
// still loaded. The status reports the error all the same, so a failed status does not mean that
// nothing was loaded.
TEST_F(Records, AFailingFieldLeavesTheRestOfTheRecord) {
  Status s = host_.loadRecordsStatus(R"(
    record(kvTest, "r") {
      field(LVAL, "5")
      field(VAL, "not a number")
      field(PREC, "3")
    }
    record(kvTest, "next") { field(LVAL, "6") }
  )");
  EXPECT_EQ(s.code(), S_db_badField);
  host_.getEq<epicsInt32>("r.LVAL", 5);
  host_.getEq("r.VAL", 0.0);
  host_.getEq<epicsInt16>("r.PREC", 3);
  host_.getEq<epicsInt32>("next.LVAL", 6);
}

TEST_F(Records, LaterBlocksAddToARecordAndAliasesNameIt) {
  host_.loadRecords(R"(
    record(kvTest, "r") { field(LVAL, "1") field(PREC, "2") alias("r:alias") }
  )");
  // A repeated block overwrites just the fields it names: LVAL goes from 1 to 2 and PREC stays 2.
  // The type "*" stands for whatever type the record already has, so it can add to a record but
  // not create one.
  host_.loadRecords(R"(
    record(kvTest, "r") { field(LVAL, "2") }
    record("*", "r") { field(VAL, "4") }
    alias("r", "r:other")
  )");
  host_.getEq<epicsInt32>("r.LVAL", 2);
  host_.getEq<epicsInt16>("r.PREC", 2);
  host_.getEq("r:alias.VAL", 4.0);
  EXPECT_EQ(findRecord("r:other"), findRecord("r"));
  // Three blocks and two aliases still make one record; aliases are not counted as records.
  EXPECT_EQ(records("kvTest").size(), 1u);
  // Aliases and records share one set of names, so q cannot take an alias that r holds, and the
  // message names the holder.
  Status s = host_.loadRecordsStatus(R"(record(kvTest, "q") { alias("r:alias") })");
  EXPECT_NE(s.message().find("already used by r"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace kv::test

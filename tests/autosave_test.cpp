// Save and restore: the request and save file formats, the restore passes
// in iocInit, the save sets and the rules that keep a good file on disk.
// Commands are driven through the common library's iocsh, as a start-up
// script runs them.
#include "autosave.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "host.h"
#include "initHooks.h"
#include "iocsh.h"
#include "record_routines.h"
#include "request_file.h"
#include "save_format.h"
#include "scratch_dir.h"
#include "test_host.h"

namespace {

using kv::autosave::SavedValue;
using kv::autosave::SavEntry;
using kv::test::readFile;
using kv::test::ScratchDir;
using kv::test::TestHost;

// Tests the condition before the clock, so it runs at least once and once more after the last
// sleep. A slow machine that reaches the condition during that sleep still passes.
bool waitFor(const std::function<bool()>& done, double seconds = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a command through libCom's shell; true when it succeeded.
bool sh(const std::string& command) {
  // Done on each call, so a test can start with any command and needs no set-up of its own.
  kv::autosave::registerAutosave();
  return iocshCmd(command.c_str()) == 0;
}

// Looks for a part of a line, so callers can leave out the wording that does not matter to them.
bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Request files from requestDir, save files in saveDir.
void useDirectories(const std::string& requestDir, const std::string& saveDir) {
  // A failed ASSERT here leaves only this helper; the test that called it goes on with the failure
  // recorded.
  ASSERT_TRUE(sh("set_requestfile_path(\"" + requestDir + "\", \"\")"));
  ASSERT_TRUE(sh("set_savefile_path(\"" + saveDir + "\")"));
}

// Gives a field's elements as text, one string for each. A failed read is recorded as a failure
// but does not stop the test, which then compares whatever was filled in.
std::vector<std::string> text(const std::string& pv) {
  std::vector<std::string> out;
  kv::Status s = kv::getFieldText(pv, &out);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

// --- save file text ------------------------------------------------------------

TEST(SaveFormat, ValuesReadBackAsWritten) {
  // Each value could be lost by a careless format: an empty scalar beside an empty array, outer
  // blanks, a scalar that looks like the array marker, a line end inside a value, and a closing
  // brace as an array element.
  const std::vector<SavedValue> values = {
      {false, {"3.25"}},
      {false, {""}},
      {false, {"two words"}},
      {false, {"  leading and trailing  "}},
      {false, {"\"quoted\""}},
      {false, {"@array@ lookalike"}},
      {false, {"tab\there\nnewline"}},
      {true, {"1", "2", "3"}},
      {true, {}},
      {true, {"say \"hi\"", "back\\slash", "", "}", "\x01"}},
  };
  std::string file = kv::autosave::headerLine(0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    kv::autosave::appendValueLine(&file, "r" + std::to_string(i) + ".F", values[i]);
  }
  kv::autosave::appendEndLine(&file);
  EXPECT_EQ(file.compare(0, 17, "# save/restore V5"), 0) << file;
  EXPECT_TRUE(kv::autosave::isComplete(file));

  std::vector<std::string> errors;
  std::vector<SavEntry> entries = kv::autosave::parseSaveFile(file, "x.sav", &errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(entries.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(entries[i].pv, "r" + std::to_string(i) + ".F");
    EXPECT_EQ(entries[i].line, static_cast<int>(i) + 2);
    EXPECT_EQ(entries[i].value.array, values[i].array) << i;
    EXPECT_EQ(entries[i].value.elements, values[i].elements) << i;
  }
}

// Numbers are saved as text that reads back to the same bits: short
// decimals (a fast path of their own) and every other double and float.
TEST(SaveFormat, NumbersReadBackToTheSameValue) {
  // Edge cases of a double: both zeros, the smallest subnormal (5e-324), the largest finite value,
  // and 2^53 + 1, which the compiler already rounds to a neighbour that a double can hold.
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 0.1,
                                 -0.25,
                                 1e-7,
                                 999999999.5,
                                 1e9,
                                 1e15,
                                 1.0 / 3,
                                 123456.789,
                                 -1e-300,
                                 5e-324,
                                 1.7976931348623157e308,
                                 9007199254740993.0};
  // A fixed seed, so a failing number turns up again on the next run.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    // Runs from -50.00 to 149.99 in steps of a hundredth, as i goes from 0 to 19999.
    doubles.push_back((i % 20000) / 100.0 - 50);
    // Thousandths from -1000.000 to 1000.000. The subtraction is unsigned and wraps below zero;
    // the cast to long brings the negative number back before the division.
    doubles.push_back(static_cast<double>(static_cast<long>(random() % 2000001) - 1000000) /
                      1000.0);
    // Random bits reach exponents that decimal steps do not. Infinities and NaNs are left out,
    // since a NaN's bits need not survive being written as text.
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) doubles.push_back(d);
  }
  for (double d : doubles) {
    std::string line;
    kv::autosave::appendNumberLine(&line, "x", false, DBR_DOUBLE, &d, 1);
    // The line is the name x, a blank and the number, so the number starts at offset 2.
    const double back = std::strtod(line.c_str() + 2, nullptr);
    // Compares bytes, because == would take -0.0 for 0.0 and miss a lost sign.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << line;
  }
  // Read back with strtof, so the text needs just enough digits for a float. 16777217 is 2^24 + 1,
  // which no float holds; the literal is already rounded before it is written.
  for (float f : {0.1f, -1e30f, 3.5f, 1.17549435e-38f, 16777217.0f}) {
    std::string line;
    kv::autosave::appendNumberLine(&line, "x", false, DBR_FLOAT, &f, 1);
    EXPECT_EQ(std::strtof(line.c_str() + 2, nullptr), f) << line;
  }
}

// Blank lines after the marker and a missing last line end are accepted. A marker cut short, as by
// an interrupted write, or one followed by more values is not.
TEST(SaveFormat, CompleteOnlyWithEndMarkerLast) {
  const struct {
    const char* text;
    bool complete;
  } cases[] = {
      {"# h\na.VAL 1\n<END>\n", true}, {"# h\na.VAL 1\n<END>\n\n  \n", true},
      {"# h\na.VAL 1\n<END>", true},   {"# h\na.VAL 1\n", false},
      {"# h\na.VAL 1\n<EN", false},    {"", false},
      {"<END>\na.VAL 1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::autosave::isComplete(c.text), c.complete) << c.text;
}

TEST(SaveFormat, MalformedLinesAreReportedAndTheRestIsRead) {
  const std::string file =
      "# header\n"
      "a.B @array@ { \"1\" \"2\"\n"
      "a.C @array@ { 1 2 }\n"
      "a.D @array@ { \"1\" } extra\n"
      "a.E 5\n"
      "<END>\n"
      "a.F 6\n";
  std::vector<std::string> errors;
  std::vector<SavEntry> entries = kv::autosave::parseSaveFile(file, "x.sav", &errors);
  ASSERT_EQ(errors.size(), 3u);
  // A search with rfind from position 0 can match only at the start, so this checks that the
  // message begins with file, line and channel.
  EXPECT_EQ(errors[0].rfind("x.sav:2: a.B: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("x.sav:3: a.C: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("x.sav:4: a.D: ", 0), 0u) << errors[2];
  ASSERT_EQ(entries.size(), 1u);  // nothing after <END>
  EXPECT_EQ(entries[0].pv, "a.E");
}

// --- request files -------------------------------------------------------------

TEST(RequestFile, IncludesWithMacrosCommentsAndErrors) {
  ScratchDir dir;
  dir.write("a/main.req",
            "# settings of $(P)\n"
            "$(P).PREC\n"
            "$(P)   # its VAL\n"
            "file \"chan.req\" \"R=$(P),C=A\"\n"
            "file chan.req C=B\n"
            "file missing.req\n"
            "$(UNDEFINED).X\n"
            "file self.req\n");
  // Included twice from main.req. The first time R is k and C is A, giving k.NOA. The second
  // include passes only C=B, so R falls back to its default and gives other.NOB: macros of one
  // include do not reach the next.
  dir.write("a/chan.req", "$(R=other).NO$(C)\n");
  // The directory a comes first on the path, so this second chan.req must not be read.
  dir.write("b/chan.req", "not.this\n");
  dir.write("b/self.req", "x.Y\nfile self.req\n");
  std::vector<kv::autosave::RequestedPv> pvs;
  std::vector<std::string> errors;
  ASSERT_TRUE(kv::autosave::readRequestFile("main.req", "P=k",
                                            {dir.path() + "/a", dir.path() + "/b"}, &pvs, &errors));
  std::vector<std::string> names;
  for (const auto& p : pvs) names.push_back(p.pv);
  std::vector<std::string> expected = {"k.PREC", "k", "k.NOA", "other.NOB"};
  expected.resize(expected.size() + 15, "x.Y");  // self.req, until nested too deep
  EXPECT_EQ(names, expected);
  // A channel is reported at its place in the included file, not at the line that included it.
  EXPECT_EQ(pvs[2].where, dir.path() + "/a/chan.req:1");
  EXPECT_TRUE(anyContains(errors, dir.path() + "/a/main.req:6: cannot include missing.req"));
  EXPECT_TRUE(anyContains(errors, dir.path() + "/a/main.req:7: undefined macro"));
  EXPECT_TRUE(anyContains(errors, "self.req: request files nested too deep"));

  errors.clear();
  // A top file that cannot be found fails the call, while the missing include above cost only an
  // error line.
  EXPECT_FALSE(kv::autosave::readRequestFile("none.req", "", {dir.path()}, &pvs, &errors));
  EXPECT_TRUE(anyContains(errors, "none.req: not found on the request file path"));
}

// Macros whose expansion would run away (each level doubling the references,
// a value referencing itself, a value leaving a reference open) cost their
// line, quickly, and the next line is read.
TEST(RequestFile, MacrosThatWouldRunAwayCostOnlyTheirLine) {
  // Builds A=$(B)$(B), B=$(C)$(C) and so on up to Y=$(Z)$(Z). Expanded in full, A would be 2^25
  // copies of z, over 33 million characters, from a few hundred characters of macros.
  std::string doubling;
  for (char c = 'A'; c < 'Z'; ++c) {
    doubling += std::string(1, c) + "=$(" + char(c + 1) + ")$(" + char(c + 1) + "),";
  }
  doubling += "Z=z";
  const struct {
    std::string macros;
    const char* error;
  } cases[] = {
      {doubling, "makes more than"},
      {"A=$(B),B=$(A)", "recursive"},
      {"B='b,A=$(B)", "m.req:1:"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("m.req", "$(A).X\nok.Y\n");
    std::vector<kv::autosave::RequestedPv> pvs;
    std::vector<std::string> errors;
    ASSERT_TRUE(kv::autosave::readRequestFile("m.req", c.macros, {dir.path()}, &pvs, &errors))
        << c.macros;
    ASSERT_EQ(pvs.size(), 1u) << c.macros;
    EXPECT_EQ(pvs[0].pv, "ok.Y");
    EXPECT_TRUE(anyContains(errors, c.error)) << c.macros << ": " << ::testing::PrintToString(errors);
    EXPECT_TRUE(anyContains(errors, dir.path() + "/m.req:1: ")) << c.macros;
  }
}

// --- commands, hooks and restore passes ----------------------------------------

TEST(Autosave, InitAnnouncesThePlatformHookStatesInOrder) {
  // The hook is a lambda without captures, so it can reach only static data. It stays registered
  // after the test; the flag keeps a repeated run in the same process from adding it twice, and
  // the null pointer turns it off for other tests.
  static std::vector<int>* seen = nullptr;
  static bool registered = false;
  std::vector<int> states;
  seen = &states;
  if (!registered) {
    initHookRegister([](initHookState s) {
      if (seen) seen->push_back(s);
    });
    registered = true;
  }
  {
    // The host ends inside this block while seen is still set, so states announced during its
    // shutdown would be recorded too and fail the comparison.
    TestHost host;
    host.init();
  }
  // Cleared before states goes out of scope; a later init would otherwise write into a dead
  // vector.
  seen = nullptr;
  const std::vector<int> expected = {initHookAtIocBuild,           initHookAtBeginning,
                                     initHookAfterCallbackInit,    initHookAfterCaLinkInit,
                                     initHookAfterInitDrvSup,      initHookAfterInitRecSup,
                                     initHookAfterInitDevSup,      initHookAfterInitDatabase,
                                     initHookAfterFinishDevSup,    initHookAfterScanInit,
                                     initHookAfterInitialProcess,  initHookAfterCaServerInit,
                                     initHookAfterIocBuilt,        initHookAtIocRun,
                                     initHookAfterDatabaseRunning, initHookAfterInterruptAccept,
                                     initHookAfterCaServerRunning, initHookAtEnd,
                                     initHookAfterIocRunning};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(initHookAfterInitDevSup, 6);  // the platform's values
  EXPECT_EQ(initHookAfterIocRunning, 16);
}

TEST(Autosave, CommandsReportBadArgumentsAndFail) {
  {
    TestHost host;
    // Four refusals: a directory that does not exist, a period of zero, a negative number of
    // files, and a save of a set that was not created.
    EXPECT_FALSE(sh("set_savefile_path(\"/nonexistent/dir\")"));
    EXPECT_FALSE(sh("create_monitor_set(\"x.req\", 0, \"\")"));
    EXPECT_FALSE(sh("save_restoreSet_NumSeqFiles(-1)"));
    EXPECT_FALSE(sh("manual_save(\"never.req\")"));
    EXPECT_TRUE(anyContains(host.errors(), "set_savefile_path: /nonexistent/dir: not a directory"));
    EXPECT_TRUE(anyContains(host.errors(), "manual_save: no save set of never.req"));
    // The same request file is accepted once the period is positive, so the refusal above left
    // nothing behind that blocks it.
    EXPECT_TRUE(sh("create_monitor_set(\"x.req\", 5, \"P=a\")"));
    EXPECT_NE(kv::autosave::showText(0).find("x.req -> x.sav: monitor set, period 5 s"),
              std::string::npos)
        << kv::autosave::showText(0);
  }
  // A shutdown, even before iocInit, leaves nothing for the next IOC.
  EXPECT_EQ(kv::autosave::showText(0).find("x.req"), std::string::npos);
}

// A .sav of the module's format: pass 0 sizes and types channels as a .db
// would, pass 1 fills buffers and settings; bad lines are named and skipped.
TEST(Autosave, BothPassesRestoreAndBadLinesAreSkipped) {
  ScratchDir dir;
  const std::string sav = dir.write("k.sav",
                                    "# save/restore V5.10\tAutomatically generated - DO NOT "
                                    "MODIFY - 230101-120000\n"
                                    "k.NOA 4\n"
                                    "k.FTA LONG\n"
                                    "k.A @array@ { \"1\" \"-2\" \"3\" \"4\" }\n"
                                    "k.SNAM $(S)\n"
                                    "nosuch.VAL 1\n"
                                    "k.NOSUCH 1\n"
                                    "k.PREC abc\n"
                                    "k.EFLG ALWAYS\n"
                                    "k.BRSV MAJOR\n"
                                    "k.B @array@ { \"1\" \"2\" \"3\" }\n"
                                    "k.DESC a \"quoted\" text\n"
                                    "k.INPA o.VALA CP MS\n"
                                    "<END>\n");
  TestHost host;
  // Gives the name that $(S) expands to a real routine, so that restoring SNAM has something to
  // find.
  kv::test::addRoutine("kvTestSum", [](kelVoxRecord*) -> long { return 0; });
  // PREC is set to 2 here so that the unreadable abc in the file can be seen to leave it alone.
  // The record o is the target of the restored link.
  host.loadRecords("record(kelVox, \"k\") { field(PREC, \"2\") }\nrecord(kelVox, \"o\") {}\n");
  ASSERT_TRUE(sh("set_savefile_path(\"" + dir.path() + "\")"));
  ASSERT_TRUE(sh("set_pass0_restoreFile(\"k.sav\", \"S=kvTestSum\")"));
  ASSERT_TRUE(sh("set_pass1_restoreFile(\"k.sav\", \"S=kvTestSum\")"));
  host.init();
  // Reading four 32-bit integers works only if NOA and FTA were restored before the buffer was
  // made.
  host.arrayEq<epicsInt32>("k.A", {1, -2, 3, 4});
  EXPECT_EQ(text("k.SNAM"), std::vector<std::string>{"kvTestSum"});
  EXPECT_EQ(text("k.EFLG"), std::vector<std::string>{"ALWAYS"});
  EXPECT_EQ(text("k.BRSV"), std::vector<std::string>{"MAJOR"});
  EXPECT_EQ(text("k.DESC"), std::vector<std::string>{"a \"quoted\" text"});
  EXPECT_EQ(text("k.INPA"), std::vector<std::string>{"o.VALA CP MS"});  // a link, in pass 0
  host.getEq<epicsInt16>("k.PREC", 2);
  host.arrayEq<double>("k.B", {1});  // B holds one element: the rest is dropped, and said
  const std::vector<std::string> errors = host.errors();
  for (const char* bad : {":6: nosuch.VAL", ":7: k.NOSUCH", ":8: k.PREC", ":11: k.B"}) {
    EXPECT_TRUE(anyContains(errors, sav + bad)) << bad;
  }
  for (const char* good : {":2:", ":3:", ":4:", ":5:", ":9:", ":10:", ":12:", ":13:"}) {
    EXPECT_FALSE(anyContains(errors, sav + good)) << good;
  }
}

// Every channel type round-trips: save, restart, restore.
TEST(Autosave, ChannelBuffersOfEveryTypeSurviveARestart) {
  struct Channel {
    const char* field;
    const char* type;
    std::vector<std::string> values;
  };
  // Integer types hold both ends of their range, where a wrong width or sign would show. The
  // strings hold a quote, a backslash and an empty element.
  const std::vector<Channel> channels = {
      {"A", "STRING", {"say \"hi\"", "back\\slash", ""}},
      {"B", "CHAR", {"-128", "0", "127"}},
      {"C", "UCHAR", {"0", "200", "255"}},
      {"D", "SHORT", {"-32768", "1", "32767"}},
      {"E", "USHORT", {"0", "65535", "7"}},
      {"F", "LONG", {"-2147483648", "0", "2147483647"}},
      {"G", "ULONG", {"4294967295", "0", "1"}},
      {"H", "FLOAT", {"0.1", "-1e+30", "3.5"}},
      {"I", "DOUBLE", {"0.1", "-1e-300", "0.3333333333333333"}},  // 1/3
      {"J", "ENUM", {"0", "1", "65535"}},
  };
  std::string db = "record(kelVox, \"k\") {\n";
  for (const Channel& c : channels) {
    db += std::string("  field(FT") + c.field + ", \"" + c.type + "\") field(NO" + c.field +
          ", \"3\")\n";
  }
  db += "  field(FTVA, \"DOUBLE\") field(NOVA, \"5\")\n}\n";
  ScratchDir dir;
  // chan.req uses no macro, so the two includes ask for the same ten channels twice. The check for
  // errors after the second save expects none from that.
  dir.write("k.req", "file chan.req \"F=A\"\nfile chan.req \"F=B\"\nk.PREC\nk.VALA\n");
  std::string chan;
  for (const Channel& c : channels) chan += std::string("k.") + c.field + "\n";
  dir.write("chan.req", chan);
  {
    TestHost host;
    host.loadRecords(db);
    useDirectories(dir.path(), dir.path());
    ASSERT_TRUE(sh("create_manual_set(\"k.req\", \"\")"));
    host.init();
    // Saves the untouched values first. The second save turns this file into the backup, which is
    // why k.savB is expected to hold PREC 0.
    ASSERT_TRUE(sh("manual_save(\"k.req\")"));
    for (const Channel& c : channels) {
      ASSERT_TRUE(kv::putFieldText(std::string("k.") + c.field, c.values).ok()) << c.field;
    }
    host.putOk<epicsInt16>("k.PREC", 1);  // fewer digits shown must not mean fewer saved
    host.putOk<std::vector<double>>("k.VALA", {1.5, 2.25});
    ASSERT_TRUE(sh("manual_save(\"k.req\")"));
    EXPECT_TRUE(host.errors().empty()) << host.errors().front();
  }
  const std::string saved = readFile(dir.path() + "/k.sav");
  EXPECT_NE(saved.find("k.A @array@ { \"say \\\"hi\\\"\" \"back\\\\slash\" \"\" }"),
            std::string::npos)
      << saved;
  // NOVA allows five elements but two were written, and just those two are saved.
  EXPECT_NE(saved.find("k.VALA @array@ { \"1.5\" \"2.25\" }"), std::string::npos) << saved;
  // The save before the changes is kept as the backup.
  EXPECT_NE(readFile(dir.path() + "/k.savB").find("k.PREC 0\n"), std::string::npos);
  {
    TestHost host;
    // The same database again, without any of the values put before: what is read below can come
    // only from the save file.
    host.loadRecords(db);
    ASSERT_TRUE(sh("set_savefile_path(\"" + dir.path() + "\", \"\")"));
    ASSERT_TRUE(sh("set_pass1_restoreFile(\"k.sav\")"));
    host.init();
    // The text of floating channels is shown with PREC's digits: compare values.
    for (const Channel& c : channels) {
      if (c.field[0] == 'H' || c.field[0] == 'I') continue;
      EXPECT_EQ(text(std::string("k.") + c.field), c.values);
    }
    host.arrayEq<float>("k.H", {0.1f, -1e30f, 3.5f});
    host.arrayEq<double>("k.I", {0.1, -1e-300, 1.0 / 3});
    host.getEq<epicsInt16>("k.PREC", 1);
    host.arrayEq<double>("k.VALA", {1.5, 2.25});
    EXPECT_TRUE(host.errors().empty()) << host.errors().front();
  }
}

// --- a good file is never lost ------------------------------------------------

TEST(Autosave, AnIncompleteFileFallsBackToTheBackupThenTheNewestSequenceFile) {
  const std::string good = "# h\nk.PREC 3\n<END>\n";
  // Each file holds a PREC of its own, so the value read after init tells which one was used: 3
  // for k.sav, 4 for the backup, 5 and 6 for the complete sequence files, 7 and 9 for files
  // without an end marker.
  const struct {
    const char* name;
    bool savComplete;
    bool hasBackup;
    const char* expectUsed;  // suffix after k.sav
    int prec;
  } cases[] = {
      {"complete file", true, true, "", 3},
      {"backup", false, true, "B", 4},
      {"newest sequence file", false, false, "1", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("k.sav", c.savComplete ? good : "# h\nk.PREC 9\n");
    if (c.hasBackup) dir.write("k.savB", "# h\nk.PREC 4\n<END>\n");
    dir.write("k.sav0", "# h\nk.PREC 5\n<END>\n");
    dir.write("k.sav1", "# h\nk.PREC 6\n<END>\n");
    dir.write("k.sav2", "# h\nk.PREC 7\n");  // newest, but incomplete
    // The files are written within moments of each other, so their ages are set by hand: k.sav0
    // two hours, k.sav1 one hour, k.sav2 just now. With k.sav2 incomplete, k.sav1 is the newest
    // that can be used.
    std::filesystem::last_write_time(
        dir.path() + "/k.sav0",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    std::filesystem::last_write_time(
        dir.path() + "/k.sav1",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    TestHost host;
    host.loadRecords("record(kelVox, \"k\") {}\n");
    ASSERT_TRUE(sh("set_savefile_path(\"" + dir.path() + "\")"));
    ASSERT_TRUE(sh("set_pass1_restoreFile(\"k.sav\")"));
    host.init();
    host.getEq<epicsInt16>("k.PREC", static_cast<epicsInt16>(c.prec));
    const std::string used = dir.path() + "/k.sav" + c.expectUsed;
    // An empty suffix means k.sav itself was good, and then nothing at all may be reported.
    if (*c.expectUsed) {
      EXPECT_TRUE(anyContains(host.errors(), "incomplete (no <END>); "));
      EXPECT_TRUE(anyContains(host.errors(), "restoring from " + used));
    } else {
      EXPECT_TRUE(host.errors().empty()) << host.errors().front();
    }
  }
}

TEST(Autosave, SequenceFilesRotate) {
  ScratchDir dir;
  dir.write("k.req", "k.PREC\n");
  TestHost host;
  host.loadRecords("record(kelVox, \"k\") {}\n");
  useDirectories(dir.path(), dir.path());
  ASSERT_TRUE(sh("save_restoreSet_NumSeqFiles(2)"));
  ASSERT_TRUE(sh("save_restoreSet_SeqPeriodInSeconds(0)"));
  ASSERT_TRUE(sh("create_manual_set(\"k.req\")"));
  host.init();
  // With two files in turn, 1 goes to k.sav0, 2 to k.sav1 and 3 to k.sav0 again, over the 1. A
  // third file would mean that the count of two was not kept.
  for (epicsInt16 prec : {1, 2, 3}) {
    host.putOk("k.PREC", prec);
    ASSERT_TRUE(sh("manual_save(\"k.req\")"));
  }
  EXPECT_NE(readFile(dir.path() + "/k.sav0").find("k.PREC 3\n<END>"), std::string::npos);
  EXPECT_NE(readFile(dir.path() + "/k.sav1").find("k.PREC 2\n<END>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/k.sav2"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/k.sav.tmp"));
}

TEST(Autosave, AnUnwritableDirectoryIsReportedOnceAndAgainWhenItRecovers) {
  ScratchDir top;
  // A directory of its own, so that it can be removed while the request file stays. It must exist
  // before useDirectories, because set_savefile_path refuses a missing one.
  const std::string dir = top.path() + "/save";
  std::filesystem::create_directory(dir);
  top.write("k.req", "k.PREC\n");
  TestHost host;
  host.loadRecords("record(kelVox, \"k\") {}\n");
  useDirectories(top.path(), dir);
  ASSERT_TRUE(sh("create_manual_set(\"k.req\")"));
  host.init();
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(sh("manual_save(\"k.req\")"));
  EXPECT_FALSE(sh("manual_save(\"k.req\")"));
  std::vector<std::string> errors = host.errors();
  // Two saves failed, yet one message is expected: a failure that lasts must not fill the log at
  // every try.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) { return e.find("; retrying") != e.npos; }),
            1);
  EXPECT_TRUE(anyContains(errors, "save_restore: " + dir + "/k.sav: cannot create " + dir +
                                      "/k.sav.tmp: No such file or directory"));
  EXPECT_NE(kv::autosave::showText(0).find("FAILING"), std::string::npos);
  std::filesystem::create_directory(dir);
  // Emptied so that the comparison below sees the message about the recovery and nothing else.
  host.clearErrors();
  EXPECT_TRUE(sh("manual_save(\"k.req\")"));
  EXPECT_EQ(host.errors(),
            std::vector<std::string>{"save_restore: " + dir + "/k.sav: written again"});
  EXPECT_TRUE(kv::autosave::isComplete(readFile(dir + "/k.sav")));
}

// A write that fails half way (here the process's file size limit, as a
// full disk would) leaves the last good file as it was and no temporary.
TEST(Autosave, AFailedWriteKeepsTheLastGoodFile) {
  ScratchDir dir;
  dir.write("k.req", "k.A\n");
  TestHost host;
  host.loadRecords("record(kelVox, \"k\") { field(NOA, \"10000\") }\n");
  useDirectories(dir.path(), dir.path());
  // Without sequence files, the failure comes from writing k.sav itself.
  ASSERT_TRUE(sh("save_restoreSet_NumSeqFiles(0)"));
  ASSERT_TRUE(sh("create_manual_set(\"k.req\")"));
  host.init();
  ASSERT_TRUE(sh("manual_save(\"k.req\")"));
  const std::string good = readFile(dir.path() + "/k.sav");
  host.putOk("k.A", std::vector<double>(10000, 0.125));
  struct sigaction ignore {
  }, old{};
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error instead. This must come before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  limit.rlim_cur = 4096;  // the new file is about 80 kB
  setrlimit(RLIMIT_FSIZE, &limit);
  // The result is kept and checked later, so that the limit and the signal action are back in
  // place before anything else is written or reported.
  const bool failed = !sh("manual_save(\"k.req\")");
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_EQ(readFile(dir.path() + "/k.sav"), good);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/k.sav.tmp"));
  EXPECT_TRUE(anyContains(host.errors(), "k.sav.tmp: File too large; retrying"));
  // The same set must succeed once the limit is gone, which shows that a failed save does not
  // disable it.
  ASSERT_TRUE(sh("manual_save(\"k.req\")"));
  EXPECT_NE(readFile(dir.path() + "/k.sav").find("\"0.125\" }\n<END>"), std::string::npos);
}

// --- when sets save ------------------------------------------------------------

int saves() {
  // Picks the number in front of " saves, last" out of the report. For "12 saves, last", at is the
  // blank after 12 and start the blank before it, so the length at - start - 1 is 2. Without such
  // text the count is 0; with several sets the first match counts.
  const std::string show = kv::autosave::showText(0);
  std::size_t at = show.find(" saves, last");
  if (at == std::string::npos) return 0;
  std::size_t start = show.rfind(' ', at - 1);
  return std::stoi(show.substr(start + 1, at - start - 1));
}

TEST(Autosave, AMonitorSetSavesChangesAtMostOncePerPeriod) {
  ScratchDir dir;
  dir.write("m.req", "k.PREC\n");
  TestHost host;
  host.loadRecords("record(kelVox, \"k\") {}\n");
  useDirectories(dir.path(), dir.path());
  host.init();
  ASSERT_TRUE(sh("create_monitor_set(\"m.req\", 0.3, \"\")"));
  ASSERT_TRUE(waitFor([] { return saves() == 1; }));  // a new set saves once
  const auto start = std::chrono::steady_clock::now();
  // The puts follow each other without a pause, so many of them fall into one period of 0.3 s and
  // must share a save.
  for (epicsInt16 prec = 1; prec <= 20; ++prec) host.putOk("k.PREC", prec);
  ASSERT_TRUE(waitFor(
      [&] { return readFile(dir.path() + "/m.sav").find("k.PREC 20\n") != std::string::npos; }));
  // Twenty changes, and no more saves than periods went by since.
  const double periods =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 0.3;
  EXPECT_GE(saves(), 2);
  // The first save and one for the changes make 2, and each full period since allows one more.
  // After 0.45 s, periods is 1.5, so at most 3 saves are allowed.
  EXPECT_LE(saves(), 2 + static_cast<int>(periods));
  // Without changes, no saves.
  const int before = saves();
  // Longer than the period of 0.3 s, so a save still due would have happened by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(saves(), before);
}

TEST(Autosave, PeriodicAndTriggeredSets) {
  ScratchDir dir;
  dir.write("p.req", "k.PREC\n");
  dir.write("t.req", "k.EFLG\n");
  TestHost host;
  host.loadRecords("record(kelVox, \"k\") {}\n");
  useDirectories(dir.path(), dir.path());
  ASSERT_TRUE(sh("create_periodic_set(\"p.req\", 0.05)"));
  ASSERT_TRUE(sh("create_triggered_set(\"t.req\", \"k.DESC\")"));
  host.init();
  // A periodic set saves with or without changes, every period (0.2 s for
  // these; a wide margin for a loaded machine, none for once a second).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor([] { return saves() >= 5; }));
  // At one save a second, the first to the fifth would alone take 4 s and miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The other set has saved five times by now, so the triggered one had its chance to save without
  // its trigger.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/t.sav"));
  // Written before the trigger field, so that the save set off by DESC already finds NEVER.
  host.putOk<std::string>("k.EFLG", "NEVER");
  host.putOk<std::string>("k.DESC", "save now");
  EXPECT_TRUE(waitFor(
      [&] { return readFile(dir.path() + "/t.sav").find("k.EFLG NEVER\n") != std::string::npos; }));
}

// Pass 1 writes settings as dbPut does: a Passive record whose pp(TRUE)
// field it writes is not run during iocInit. fdbrestore writes as a client.
TEST(Autosave, Pass1RunsNoRecordAndFdbrestoreWritesAsAClient) {
  ScratchDir dir;
  dir.write("t.sav", "# h\nt.VAL 5\n<END>\n");
  dir.write("u.sav", "# h\nt.VAL 6\n<END>\n");
  TestHost host;
  host.loadRecords("record(kvTest, \"t\") {}\n");
  ASSERT_TRUE(sh("set_savefile_path(\"" + dir.path() + "\")"));
  ASSERT_TRUE(sh("set_pass1_restoreFile(\"t.sav\")"));
  // Emptied just before init, so that an entry found afterwards comes from init itself.
  kv::test::clearProcessLog();
  host.init();
  host.getEq<double>("t.VAL", 5);
  EXPECT_TRUE(kv::test::processLog().empty());
  ASSERT_TRUE(sh("fdbrestore(\"u.sav\")"));
  host.getEq<double>("t.VAL", 6);
  // The log was empty after init, so this one entry comes from the write by fdbrestore.
  EXPECT_EQ(kv::test::processLog(), std::vector<std::string>{"t"});
}

TEST(Autosave, FdbrestoreRestoresIntoTheRunningIoc) {
  ScratchDir dir;
  dir.write("r.sav", "# h\nk.PREC 7\nk.EFLG ALWAYS\nk.NOA 3\n<END>\n");
  TestHost host;
  host.loadRecords("record(kelVox, \"k\") {}\n");
  ASSERT_TRUE(sh("set_savefile_path(\"" + dir.path() + "\")"));
  host.init();
  EXPECT_FALSE(sh("fdbrestore(\"r.sav\")"));  // NOA is fixed once running: said, skipped
  // The false result above means that some line was refused, not that nothing was written.
  host.getEq<epicsInt16>("k.PREC", 7);
  EXPECT_EQ(text("k.EFLG"), std::vector<std::string>{"ALWAYS"});
  EXPECT_TRUE(
      anyContains(host.errors(), dir.path() + "/r.sav:4: k.NOA: Attempt to modify noMod field"));
}

}  // namespace

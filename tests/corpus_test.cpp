// Typical routines written the way platform users write them (tests/corpus/),
// built from a fresh install with the CMake package and held to ISO C, then
// loaded into the installed kvioc and checked by what they do.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "free_port.h"
#include "scratch_dir.h"
#include "shell_command.h"

namespace fs = std::filesystem;

namespace {

using kv::test::quote;
using kv::test::run;

// The answer kvioc printed for the first command after `after` that starts
// with `command`: the line that follows the echoed command.
std::string answer(const std::string& out, const std::string& command, size_t after = 0) {
  // The newlines on both sides make the match a whole line, so "dbgf c:square.VAL" does not stop
  // at the echo of "dbgf c:square.VALA".
  const size_t at = out.find("\n" + command + "\n", after);
  if (at == std::string::npos) return "<no " + command + ">";
  // The 2 steps over the newline before the command and the one after it, which puts start on the
  // first character of the answer.
  const size_t start = at + command.size() + 2;
  // Without a closing newline the count becomes huge and substr clips it to the end of the output.
  return out.substr(start, out.find('\n', start) - start);
}

// The suite shares one install and one build, made before the first test, while each call of ioc
// runs a new kvioc process. Record values and DPVT state therefore begin afresh in each call, and
// a test has to put all the commands that depend on each other into one script.
class Corpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new kv::test::ScratchDir("kv-corpus");
    work_ = scratch_->path();
    prefix_ = work_ / "prefix";
    app_ = work_ / "app";
    // The build works on a copy, so its output stays out of the source tree. Without the recursive
    // option, copy takes only the files directly in the directory.
    fs::copy(fs::path(KV_SOURCE_DIR) / "tests/corpus", app_);
    std::string out;
    // A non-zero result keeps the output for SetUp to report and skips the build, which needs the
    // installed package.
    if (run("cmake --install " + quote(KV_BINARY_DIR) + " --prefix " + quote(prefix_), &out)) {
      buildLog_ = out;
      return;
    }
    out.clear();
    // With -Werror a single warning in a corpus routine fails the build, and with it the tests of
    // this suite.
    if (run("cmake -S " + quote(app_) + " -B " + quote(app_ / "build") +
                " -DCMAKE_PREFIX_PATH=" + quote(prefix_) +
                " '-DCMAKE_C_FLAGS=-std=c99 -Wall -Wextra -pedantic -Werror' && cmake --build " +
                quote(app_ / "build"),
            &out)) {
      buildLog_ = out;
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // A fatal failure here keeps the test body from running, so no test starts a kvioc that was not
  // installed or built.
  void SetUp() override { ASSERT_EQ(buildLog_, "") << "the corpus did not build:\n" << buildLog_; }

  // kvioc with the corpus loaded and started, then the commands, one a line.
  std::string ioc(const std::string& commands, int* status = nullptr) {
    // Each call overwrites the same script, which works because a call waits for its kvioc to
    // finish before the next one begins.
    const fs::path script = work_ / "st.cmd";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f,
                 "dlload %s/lib/libkelVox.so\n"
                 "dlload %s/libcorpus.so\n"
                 "dbLoadDatabase(\"corpus.dbd\", \"%s/dbd:%s\")\n"
                 "dbLoadRecords(\"%s/corpus.db\")\n"
                 "iocInit\n%s",
                 prefix_.c_str(), (app_ / "build").c_str(), prefix_.c_str(), app_.c_str(),
                 app_.c_str(), commands.c_str());
    // Closing flushes the script to disk; kvioc must not read it earlier.
    std::fclose(f);
    std::string out;
    // The free port and the loopback address keep this server apart from others on the machine.
    // The empty standard input gives end of file at once, so nothing waits for typed commands.
    const int rc = run("EPICS_CAS_SERVER_PORT=" + std::to_string(kv::test::freeLoopbackPort()) +
                           " EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 " + quote(prefix_ / "bin/kvioc") +
                           " " + quote(script) + " </dev/null",
                       &out);
    if (status) *status = rc;
    return out;
  }

  static kv::test::ScratchDir* scratch_;
  static fs::path work_, prefix_, app_;
  static std::string buildLog_;
};
// Static members need these definitions outside the class; the pointer stays null until
// SetUpTestSuite fills it.
kv::test::ScratchDir* Corpus::scratch_ = nullptr;
fs::path Corpus::work_, Corpus::prefix_, Corpus::app_;
std::string Corpus::buildLog_;

TEST_F(Corpus, LogsThroughErrlogWithAFormattedTimeStamp) {
  const std::string out = ioc("dbpf c:log.PROC 1\ndbpf c:log.PROC 1\ndbgf c:log.VALA\n");
  // The three digits after the dot come from %03f in the routine's time format.
  const std::regex line(R"(logStamp: c:log processed at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), {}), 2) << out;
  EXPECT_EQ(answer(out, "dbgf c:log.VALA"), "DBR_DOUBLE:         2") << out;
}

TEST_F(Corpus, KeepsItsStateInDpvtAcrossProcessings) {
  // The total runs 1, 3, 6.5 while the count runs 1, 2, 3; state lost between processings would
  // leave 1 and 3.5.
  const std::string out =
      ioc("dbpf c:count.A 1\ndbpf c:count.PROC 1\ndbpf c:count.A 2\ndbpf c:count.PROC 1\n"
          "dbpf c:count.A 3.5\ndbpf c:count.PROC 1\ndbgf c:count.VALA\ndbgf c:count.VALB\n");
  EXPECT_EQ(answer(out, "dbgf c:count.VALA"), "DBR_DOUBLE:         3") << out;
  EXPECT_EQ(answer(out, "dbgf c:count.VALB"), "DBR_DOUBLE:         6.5") << out;
}

TEST_F(Corpus, ReadsAndWritesOtherRecordsAndRaisesAnAlarm) {
  const std::string out = ioc(
      "dbpf c:src.VALA 4\ndbpf c:link.PROC 1\ndbgf c:dst.A\ndbgf c:link.SEVR\n"
      "dbpf c:src.VALA 6\ndbpf c:link.PROC 1\ndbgf c:dst.A\ndbgf c:link.SEVR\ndbgf c:link.STAT\n");
  // The same dbgf commands occur twice in the output, so the second round is searched from here.
  // Input 4 gives 8, which is not above 10 and raises nothing; input 6 gives 12 and raises HIGH
  // with severity MAJOR.
  const size_t second = out.find("dbpf c:src.VALA 6");
  EXPECT_EQ(answer(out, "dbgf c:dst.A"), "DBR_DOUBLE:         8") << out;
  EXPECT_EQ(answer(out, "dbgf c:link.SEVR"), "DBR_STRING:          \"NO_ALARM\"") << out;
  EXPECT_EQ(answer(out, "dbgf c:dst.A", second), "DBR_DOUBLE:         12") << out;
  EXPECT_EQ(answer(out, "dbgf c:link.SEVR", second), "DBR_STRING:          \"MAJOR\"") << out;
  EXPECT_EQ(answer(out, "dbgf c:link.STAT", second), "DBR_STRING:          \"HIGH\"") << out;
}

// The completion comes from a callback thread: the script looks until it
// has come (at most 40 looks 50 ms apart).
TEST_F(Corpus, DefersItsWorkToACallbackAndCompletesThere) {
  std::string looks;
  // The script cannot branch, so it makes all 40 looks, about 2 seconds, even when the value comes
  // early.
  for (int i = 0; i < 40; ++i) looks += "epicsThreadSleep 0.05\ndbgf c:defer.VALA\n";
  const std::string out =
      ioc("dbpf c:defer.A 4\ndbpf c:defer.PROC 1\n" + looks + "dbgf c:defer.VAL\n");
  // One look that shows 10 * 4 is enough, whichever it is.
  EXPECT_NE(out.find("DBR_DOUBLE:         40"), std::string::npos) << out;
  EXPECT_EQ(answer(out, "dbgf c:defer.VAL"), "DBR_LONG:           0         0x0")
      << "the completion's status" << out;
  EXPECT_EQ(out.find("ring buffer full"), std::string::npos) << out;
}

TEST_F(Corpus, HandsWorkToItsOwnThreadUnderAMutexAndEvents) {
  const std::string out =
      ioc("dbpf c:square.A 3\ndbpf c:square.PROC 1\ndbgf c:square.VALA\n"
          "dbpf c:square.A -1.5\ndbpf c:square.PROC 1\ndbgf c:square.VALA\ndbgf c:square.VAL\n");
  // Squaring a negative number in the second round gives a new positive answer, 2.25, which a
  // stale 9 could not pass for.
  const size_t second = out.find("dbpf c:square.A -1.5");
  EXPECT_EQ(answer(out, "dbgf c:square.VALA"), "DBR_DOUBLE:         9") << out;
  EXPECT_EQ(answer(out, "dbgf c:square.VALA", second), "DBR_DOUBLE:         2.25") << out;
  EXPECT_EQ(answer(out, "dbgf c:square.VAL"), "DBR_LONG:           0         0x0") << out;
}

TEST_F(Corpus, ParsesNumbersWithUnitsAndMacros) {
  const std::string out =
      ioc("dbpf c:parse.A \"12.5 mm\"\ndbpf c:parse.PROC 1\ndbgf c:parse.VALA\ndbgf c:parse.SEVR\n"
          "dbpf c:parse.A \"12.5 cm\"\ndbpf c:parse.PROC 1\ndbgf c:parse.VAL\ndbgf c:parse.SEVR\n"
          "dbpf c:parse.A \"twelve\"\ndbpf c:parse.PROC 1\ndbgf c:parse.VAL\n");
  // The three inputs take different ways through parseText: "12.5 mm" gives 12.5 * 2.5 = 31.25,
  // "12.5 cm" parses but its unit differs from mm and returns -2, and "twelve" is no number and
  // returns -1. VAL shows the returned status, in hexadecimal as 32-bit two's complement.
  const size_t cm = out.find("dbpf c:parse.A \"12.5 cm\"");
  const size_t word = out.find("dbpf c:parse.A \"twelve\"");
  EXPECT_EQ(answer(out, "dbgf c:parse.VALA"), "DBR_DOUBLE:         31.25") << out;
  EXPECT_EQ(answer(out, "dbgf c:parse.SEVR"), "DBR_STRING:          \"NO_ALARM\"") << out;
  EXPECT_EQ(answer(out, "dbgf c:parse.VAL", cm), "DBR_LONG:           -2        0xfffffffe") << out;
  EXPECT_EQ(answer(out, "dbgf c:parse.SEVR", cm), "DBR_STRING:          \"MAJOR\"") << out;
  EXPECT_EQ(answer(out, "dbgf c:parse.VAL", word), "DBR_LONG:           -1        0xffffffff")
      << out;
}

// A library that needs a service the host lacks fails to load with one line
// naming it and the symbol; what was loaded before stays and runs.
TEST_F(Corpus, ALibraryNeedingAnAbsentServiceFailsToLoadAndNamesIt) {
  int status = 0;
  const std::string lib = (app_ / "build/libcorpusAbsent.so").string();
  const std::string out = ioc(
      "dlload " + lib + "\ndbpf c:count.A 2\ndbpf c:count.PROC 1\ndbgf c:count.VALB\n", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find(": dlload: " + lib + ": undefined symbol: kvServiceThatDoesNotExist\n"),
            std::string::npos)
      << out;
  // The commands after the failed dlload still ran: a single processing of a fresh counter with
  // input 2 totals 2.
  EXPECT_EQ(answer(out, "dbgf c:count.VALB"), "DBR_DOUBLE:         2") << out;
}

}  // namespace

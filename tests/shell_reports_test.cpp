// The platform's report commands in kvioc (dba, dbnr, dbla, dbel, dbtgf,
// dbtpf, scanppl, scanpel, scanpiol, dblsr, dbLockShowLocked, dbior, dbhcr,
// dbstat, dbDump*): what each prints for a small database, before and after
// iocInit, and the error line of a bad argument; and the host's reports
// they are built on, in-process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbCommon.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "file_support.h"
#include "host_reports.h"
#include "scratch_dir.h"
#include "test_host.h"

namespace {

// --- kvioc -------------------------------------------------------------------

// ao and longout joined by a DB link (one lock set), a stringout of its own,
// an ai with a hardware address, aliases and an info item. The periodic
// record first processes 10 s after iocInit, so nothing runs while a
// command reports.
const char* const kDatabase = R"(
record(ao, "t:ao") {
  field(VAL, "2.5")
  field(PREC, "3")
  field(EGU, "mm")
  field(SCAN, "10 second")
  alias("t:alias")
  info(autosaveFields, "VAL")
}
record(longout, "t:lo") {
  field(VAL, "42")
  field(OUT, "t:ao PP")
  field(SCAN, "Event")
  field(EVNT, "3")
}
record(stringout, "t:so") {
  field(VAL, "hello")
  field(DESC, "say \"hi\"")
}
record(ai, "t:hw") {
  field(INP, "@card 3")
  field(SCAN, "I/O Intr")
}
alias("t:lo", "t:lo2")
)";

// status stays -1 when popen fails or when the shell it starts does not exit normally, so a test
// that expects 0 or 1 fails instead of judging an empty run.
struct KviocRun {
  std::string out, err;
  int status = -1;
};

// Quotes text as one word for sh. Inside single quotes sh takes each character literally except
// the quote itself, so a quote closes the word, adds an escaped quote and opens the word again:
// it's becomes 'it'\''s'.
std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// kvioc with the database loaded, then iocInit when init, then commands;
// in UTC, so that time stamps read the same everywhere.
KviocRun runKvioc(const std::string& commands, bool init) {
  // Each call has its own directory and its own kvioc process, so no command sees what an earlier
  // one changed.
  kv::test::ScratchDir dir("kv-reports");
  dir.write("t.db", kDatabase);
  // This text is read by kvioc, not by sh, hence its own double quotes around the path. It goes in
  // a first -x, ahead of the commands under test.
  std::string setup =
      std::string("dbLoadDatabase \"") + KV_DBD_DIR + "/base.dbd\"; dbLoadRecords t.db";
  if (init) setup += "; iocInit";
  // The redirection belongs to the part after &&, so err.txt is created once the cd has been done
  // and lands in the scratch directory, where t.db is found by its bare name too.
  std::string command = "cd " + shellWord(dir.path()) + " && TZ=UTC " +
                        shellWord(std::string(KV_BIN_DIR) + "/kvioc") + " -x " + shellWord(setup) +
                        " -x " + shellWord(commands) + " 2>err.txt";
  KviocRun run;
  // Only standard output comes through the pipe. Standard error has its own file, so the two can
  // be compared apart and exactly.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  // Reads to end of file before pclose, which closes the pipe: a kvioc still writing would then
  // get SIGPIPE and its status would not be the one under test. Appending by count keeps NUL
  // bytes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after pclose has waited for the process, when the file is complete.
  run.err = kv::test::readFile(dir.file("err.txt"));
  return run;
}

// t:hw's Soft Channel device refuses its hardware address at iocInit.
const char* const kInitErrors =
    "Illegal field value PV: t:hw devAiSoft (init_record) Illegal INP field\n"
    "iocInit: record t:hw: init_record pass 1 failed: Illegal field value\n";

// The whole output is compared, so blanks, column widths and the final newline of a report are
// part of what is tested.
struct ReportCase {
  const char* command;
  const char* out;  // standard output, exactly
};

// The expected text follows from kDatabase: two aliases, one on the ao and one on the longout, and
// one record of each of four types. A dumped record lists its fields in the order of its type, not
// of the database text: SCAN comes before VAL though VAL was given first. UDF appears as "0"
// though the database never names it; both dumped records are given a VAL.
const ReportCase kBeforeInit[] = {
    {"dbnr",
     "Records  Aliases  Record Type\n"
     "     1        0    ai\n"
     "     1        1    ao\n"
     "     1        1    longout\n"
     "     1        0    stringout\n"
     "Total 4 records, 2 aliases\n"},
    {"dbla", "t:alias -> t:ao\nt:lo2 -> t:lo\n"},
    {"dbla t:l*", "t:lo2 -> t:lo\n"},
    {"dbla nothing*", ""},
    {"dbDumpRecord pdbbase longout",
     "record(longout,\"t:lo\") {\n"
     "\tfield(SCAN,\"Event\")\n"
     "\tfield(EVNT,\"3\")\n"
     "\tfield(UDF,\"0\")\n"
     "\tfield(VAL,\"42\")\n"
     "\tfield(OUT,\"t:ao PP\")\n"
     "\talias(\"t:lo2\")\n"
     "}\n"},
    {"dbDumpRecord 0 stringout",
     "record(stringout,\"t:so\") {\n"
     "\tfield(DESC,\"say \\\"hi\\\"\")\n"
     "\tfield(UDF,\"0\")\n"
     "\tfield(VAL,\"hello\")\n"
     "}\n"},
    {"dbDumpMenu pdbbase menuPriority",
     "menu(menuPriority) {\n"
     "\tchoice(menuPriorityLOW,\"LOW\")\n"
     "\tchoice(menuPriorityMEDIUM,\"MEDIUM\")\n"
     "\tchoice(menuPriorityHIGH,\"HIGH\")\n"
     "}\n"},
    {"dbDumpVariable", "variable(CHECKkelvoxLINKS,int)\n"},
    {"dbhcr", "t:hw                         INP   Soft Channel         @card 3\n"},
    {"scanppl", "No periodic scan lists: iocInit builds them\n"},
    {"dblsr", "No lock sets: iocInit builds them\n"},
    {"dbstat", "No breakpoints: this host has none (dbb, dbd, dbc and dbs do not exist here)\n"},
    {"dbior", "No drivers: this host has no driver support\n"},
    {"dbel t:ao", "\"t:ao\": No PV event subscriptions ( monitors ).\n"},
};

// Without iocInit the device of t:hw has not yet looked at its address, so standard error must be
// empty and the status 0. Reports on things that iocInit builds say so in a line of output, not as
// an error.
TEST(ShellReports, BeforeIocInitReportTheLoadedDatabase) {
  for (const ReportCase& c : kBeforeInit) {
    SCOPED_TRACE(c.command);
    KviocRun run = runKvioc(c.command, false);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

// The OUT link of t:lo joins it to t:ao, so four records make three lock sets. For t:ao, 2.5 reads
// as "2.500" as a string because PREC is 3, and as 2 in the integer types. Its time is the
// platform's epoch, 1990, since it has not processed yet. Writing -7 to the longout shows
// 0xfffffff9, the 32-bit two's complement. A scan period or event without records lists none.
const ReportCase kRunning[] = {
    {"scanppl", "Scan Period= 10.000000 seconds\n    t:ao\n"},
    {"scanppl 10", "Scan Period= 10.000000 seconds\n    t:ao\n"},
    {"scanppl 5", ""},
    {"scanpel",
     "Event 3 Priority LOW\n    t:lo\n"
     "This host has no event scanning (post_event): these records process only when asked "
     "(PROC, links, dbtr)\n"},
    {"scanpel 4",
     "This host has no event scanning (post_event): these records process only when asked "
     "(PROC, links, dbtr)\n"},
    {"scanpiol",
     "This host has no I/O interrupt scanning (no device support here is asked for "
     "get_ioint_info); records with SCAN \"I/O Intr\", never processed by it:\n    t:hw\n"},
    {"dblsr", "Lock Set 1 2 members\nLock Set 2 1 members\nLock Set 3 1 members\n"},
    {"dblsr * 1",
     "Lock Set 1 2 members\nt:ao\nt:lo\nLock Set 2 1 members\nt:so\n"
     "Lock Set 3 1 members\nt:hw\n"},
    {"dblsr t:lo2 2", "Lock Set 1 2 members\nt:ao\nt:lo\n\tOUT\tOUTLINK t:ao PP\n"},
    {"dblsr t:so", "Lock Set 2 1 members\n"},
    {"dbLockShowLocked 1", "Lock sets: 3, locked: 0\n"},
    {"dbtgf t:ao",
     "status: UDF severity: INVALID\n"
     "units: \"mm\"\n"
     "precision: 3\n"
     "time: 1990-01-01 00:00:00.000000\n"
     "DBR_STRING:          \"2.500\"\n"
     "DBR_CHAR:           2         0x2\n"
     "DBR_UCHAR:          2         0x2\n"
     "DBR_SHORT:          2         0x2\n"
     "DBR_USHORT:         2         0x2\n"
     "DBR_LONG:           2         0x2\n"
     "DBR_ULONG:          2         0x2\n"
     "DBR_FLOAT:          2.5\n"
     "DBR_DOUBLE:         2.5\n"
     "DBR_ENUM:           2\n"},
    {"dbtgf t:so.DESC",
     "status: UDF severity: INVALID\n"
     "units: none\n"
     "precision: none\n"
     "time: 1990-01-01 00:00:00.000000\n"
     "DBR_STRING:          \"say \"hi\"\"\n"
     "DBR_CHAR: failed: Illegal field value\nDBR_UCHAR: failed: Illegal field value\n"
     "DBR_SHORT: failed: Illegal field value\nDBR_USHORT: failed: Illegal field value\n"
     "DBR_LONG: failed: Illegal field value\nDBR_ULONG: failed: Illegal field value\n"
     "DBR_FLOAT: failed: Illegal field value\nDBR_DOUBLE: failed: Illegal field value\n"
     "DBR_ENUM: failed: Illegal field value\n"},
    {"dbtpf t:lo -7",
     "Put as DBR_STRING Ok, result as DBR_LONG:           -7        0xfffffff9\n"
     "Put as DBR_CHAR   Ok, result as DBR_LONG:           -7        0xfffffff9\n"
     "Put as DBR_SHORT  Ok, result as DBR_LONG:           -7        0xfffffff9\n"
     "Put as DBR_LONG   Ok, result as DBR_LONG:           -7        0xfffffff9\n"
     "Put as DBR_FLOAT  Ok, result as DBR_LONG:           -7        0xfffffff9\n"
     "Put as DBR_DOUBLE Ok, result as DBR_LONG:           -7        0xfffffff9\n"
     // A negative text is no value of an unsigned type.
     "Not a value of DBR_UCHAR DBR_USHORT DBR_ULONG DBR_ENUM: not tried\n"},
    {"dbtpf t:so abc",
     "Put as DBR_STRING Ok, result as DBR_STRING:          \"abc\"\n"
     "Not a value of DBR_CHAR DBR_UCHAR DBR_SHORT DBR_USHORT DBR_LONG DBR_ULONG DBR_FLOAT "
     "DBR_DOUBLE DBR_ENUM: not tried\n"},
};

// t:hw is refused at each iocInit, so standard error holds exactly those two lines; one more line
// from the command under test would fail the comparison.
TEST(ShellReports, WhileRunningReportScanningLockingAndConversions) {
  for (const ReportCase& c : kRunning) {
    SCOPED_TRACE(c.command);
    KviocRun run = runKvioc(c.command, true);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, kInitErrors);
  }
}

// The field is named through an alias, so the answer must be that of the ao record: EGU, a string
// of 16 bytes.
TEST(ShellReports, DbaShowsTheAddressOfAField) {
  KviocRun run = runKvioc("dba t:alias.EGU", false);
  // The addresses differ from run to run; the rest does not.
  const std::string head = "Record Address: 0x";
  // The other checks read on from this line, so the test stops here, with the output shown, when
  // the head is not there.
  ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
  EXPECT_NE(run.out.find(" Field Address: 0x"), std::string::npos);
  // Compares all from the second line on. Without a newline find gives npos, npos + 1 is 0, and
  // the whole output is compared and shown.
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
            "   No Elements: 1\n"
            "   Record Type: ao\n"
            "    Field Type: 0 = DBF_STRING\n"
            "    Field Size: 16\n"
            "       Special: 0\n"
            "DBR Field Type: 0 = DBR_STRING\n");
}

// No iocInit is needed: the descriptor comes from the definitions, not from a running record.
TEST(ShellReports, DbDumpFieldShowsTheDescriptorWithItsPlaceInTheRecord) {
  KviocRun run = runKvioc("dbDumpField pdbbase stringout VAL", false);
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(run.out.rfind("recordtype(stringout)\n    VAL\n", 0), 0u) << run.out;
  for (const char* line : {"     field_type: DBF_STRING\n", "           size: 40\n",
                           "  process_passive: 1\n", " prompt: String to output\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  // Only the one field.
  EXPECT_EQ(run.out.find("DESC"), std::string::npos);
}

// The monitor lives only inside its process, so dbmon and both dbel run in one kvioc. The alias
// and the record name must give the same count; level 1 adds the field and its event mask. The
// text is searched for, not compared whole, because dbmon's own line with its time stamp is in the
// output as well.
TEST(ShellReports, DbelCountsTheMonitorsOfARecord) {
  KviocRun run = runKvioc("dbmon t:ao; dbel t:alias; dbel t:ao 1", true);
  EXPECT_NE(run.out.find("1 PV Event Subscriptions ( monitors ).\n"
                         "1 PV Event Subscriptions ( monitors ).\n"
                         "VAL  { VALUE ALARM }"),
            std::string::npos)
      << run.out;
}

// err is compared whole with standard error, so a second line or a missing usage hint fails the
// case.
struct BadCase {
  const char* command;
  const char* err;  // the one error line
};

// Two kinds of fault: a name that does not exist, which the message repeats, and a missing or
// misplaced argument, which adds the usage.
const BadCase kBadArguments[] = {
    {"dba t:nope", "dba: PV 't:nope' not found\n"},
    {"dba", "dba: missing argument 'record name' (usage: dba 'record name')\n"},
    {"dbel t:nope", "dbel: record 't:nope' not found\n"},
    {"dblsr t:nope 1", "dblsr: record 't:nope' not found\n"},
    {"dbtgf t:ao.NOPE", "dbtgf: PV 't:ao.NOPE' not found\n"},
    {"dbtpf t:lo", "dbtpf: missing argument 'value' (usage: dbtpf 'record name' value)\n"},
    {"dbior nodrv", "dbior: no driver 'nodrv' is defined\n"},
    {"dbDumpRecord pdbbase nope", "dbDumpRecord: unknown record type 'nope'\n"},
    {"dbDumpRecord ao",
     "dbDumpRecord: expected pdbbase as the first argument, not 'ao' (usage: dbDumpRecord "
     "pdbbase ...)\n"},
    {"dbDumpMenu pdbbase menuNope", "dbDumpMenu: unknown menu 'menuNope'\n"},
    {"dbDumpField pdbbase ao NOPE", "dbDumpField: record type ao has no field 'NOPE'\n"},
};

TEST(ShellReports, BadArgumentsGiveOneErrorLineAndTheShellGoesOn) {
  for (const BadCase& c : kBadArguments) {
    SCOPED_TRACE(c.command);
    // The pattern t:a* matches t:alias but not t:lo2, so the one line of output can come only from
    // the command after the bad one.
    KviocRun run = runKvioc(std::string(c.command) + "; dbla t:a*", false);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "t:alias -> t:ao\n");  // the next command ran
    // The last command succeeded, yet the status is 1: one failure is enough for the whole run.
    EXPECT_EQ(run.status, 1);
  }
}

// The text abc is no value of the numeric types, so dbtpf tries only DBR_STRING; the longout
// cannot convert it, which makes one failed write. The report of that write goes to standard
// output, the summary to standard error after the two lines of iocInit.
TEST(ShellReports, AFailedWriteOfDbtpfFailsTheCommand) {
  KviocRun run = runKvioc("dbtpf t:lo abc", true);
  EXPECT_EQ(run.out.rfind("Put as DBR_STRING Failed: Illegal field value\n", 0), 0u) << run.out;
  EXPECT_EQ(run.err, std::string(kInitErrors) + "dbtpf: t:lo: 1 writes failed\n");
  EXPECT_EQ(run.status, 1);
}

// Two patterns in one help command. Each expected text ends in a newline, so a usage with further
// arguments after it does not match.
TEST(ShellReports, HelpListsEveryReportCommand) {
  KviocRun run = runKvioc("help db* scan*", false);
  for (const char* usage : {"dba 'record name'\n",
                            "dbnr verbose\n",
                            "dbla pattern\n",
                            "dbel 'record name' level\n",
                            "dbior 'driver name' 'interest level'\n",
                            "dbhcr\n",
                            "dbtgf 'record name'\n",
                            "dbtpf 'record name' value\n",
                            "scanppl rate\n",
                            "scanpel 'event number'\n",
                            "scanpiol\n",
                            "dblsr 'record name' 'interest level'\n",
                            "dbLockShowLocked 'interest level'\n",
                            "dbDumpFunction pdbbase\n",
                            "dbDumpMenu pdbbase menuName\n",
                            "dbDumpRecord pdbbase recordTypeName 'interest level'\n",
                            "dbDumpField pdbbase recordTypeName fieldName\n",
                            "dbDumpVariable pdbbase\n",
                            "dbDumpRegistrar pdbbase\n",
                            "dbstat\n"}) {
    EXPECT_NE(run.out.find(usage), std::string::npos) << usage;
  }
}

// --- the host's reports ------------------------------------------------------

class HostReports : public ::testing::Test {
 protected:
  // The periodic records first process 10 s after init: no scan takes a
  // lock set while a test looks at them.
  HostReports() : host_(false, false) {
    // The records are built for the tests below: a is loaded before b but has the higher PHAS, b
    // and c share a lock set through b's OUT link, c has two aliases, and d has two info items and
    // stands alone.
    host_.loadRecords(R"(
      record(ao, "a") { field(SCAN, "10 second") field(PHAS, "2") }
      record(ao, "b") { field(SCAN, "10 second") field(PHAS, "1") field(OUT, "c PP") }
      record(ao, "c") { alias("c2") alias("c3") }
      record(ao, "d") { info(one, "1") info(two, "2") }
    )");
    // Comes after loadRecords, since the scan lists and lock sets that the tests read are made
    // from the loaded records.
    host_.init();
  }
  kv::test::TestHost host_;
};

TEST_F(HostReports, ScanListsAreInProcessingOrder) {
  std::vector<std::string> names;
  for (const kv::ScanListInfo& list : kv::periodicScanLists()) {
    // Only the 10 second list may hold records; every other period must be there empty or not at
    // all.
    if (list.seconds != 10) {
      EXPECT_TRUE(list.records.empty()) << list.seconds;
      continue;
    }
    for (const dbCommon* r : list.records) names.push_back(r->name);
  }
  // PHAS decides the order within a list: b with 1 runs before a with 2, although a was loaded
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
}

TEST_F(HostReports, ALockSetHeldByAnotherThreadShowsAsLocked) {
  dbCommon* c = kv::findRecord("c");
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // A second thread holds the lock set, so that the report is made by a thread that does not own
  // it. That thread also gives it back, as a lock must be released by its owner.
  std::thread holder([&] {
    dbScanLock(c);
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    // The condition covers a wake-up without cause and a release that was set before the wait
    // began.
    cv.wait(lock, [&] { return release; });
    dbScanUnlock(c);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // Goes on only when the lock set is really taken; held is set after dbScanLock has returned.
    cv.wait(lock, [&] { return held; });
  }
  // Taken while the lock set is held. The report must not wait for that lock: release is set only
  // further down, so the test would hang.
  std::vector<kv::LockSetInfo> sets = kv::lockSetReport();
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the program. The join also makes sure that the lock set
  // is free for the last check.
  holder.join();
  ASSERT_EQ(sets.size(), 3u);  // a; b and c; d
  std::vector<std::pair<std::size_t, bool>> shape;
  for (const kv::LockSetInfo& s : sets) shape.emplace_back(s.records.size(), s.locked);
  EXPECT_EQ(shape, (std::vector<std::pair<std::size_t, bool>>{{1, false}, {2, true}, {1, false}}));
  EXPECT_FALSE(kv::lockSetReport()[1].locked);  // and free again
}

TEST_F(HostReports, SubscriptionsShowTheirMaskAndQueue) {
  kv::Status status;
  // The last argument bounds the queue at two events, and nothing here takes events out, so the
  // third put has to push one out.
  auto sub = kv::subscribe("d.VAL", DBE_VALUE | DBE_ALARM, &status, 2);
  ASSERT_TRUE(status.ok());
  for (double v : {1.0, 2.0, 3.0}) host_.putOk("d.VAL", v);  // processes d
  std::vector<kv::SubscriptionInfo> subs = kv::subscriptionsOf(kv::findRecord("d"));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].field, "VAL");
  EXPECT_EQ(subs[0].mask, unsigned{DBE_VALUE | DBE_ALARM});
  EXPECT_EQ(subs[0].pending, 2u);  // the queue holds two
  // Leaves room for events beside those of the three puts.
  EXPECT_GE(subs[0].received, 3u);
  // Each event is either still queued or dropped: with 3 received and 2 pending, 1 was dropped.
  EXPECT_EQ(subs[0].dropped, subs[0].received - 2);
  sub->cancel();
  // The subscription object still exists here; cancel alone must take it off the record's list.
  EXPECT_TRUE(kv::subscriptionsOf(kv::findRecord("d")).empty());
}

TEST_F(HostReports, AliasesAndInfosComeWithTheirRecord) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Each pair is the alias first, then the name of its record.
  EXPECT_EQ(kv::recordAliases(), (Pairs{{"c2", "c"}, {"c3", "c"}}));
  EXPECT_EQ(kv::recordInfos(kv::findRecord("d")), (Pairs{{"one", "1"}, {"two", "2"}}));
  // A record without info items gives an empty list.
  EXPECT_EQ(kv::recordInfos(kv::findRecord("a")), Pairs{});
}

TEST(HostDeviceReport, NamesEachDeviceWithTheTableThatProvidesIt) {
  kv::test::TestHost host(false, false);
  // Adds a device choice whose support table exists nowhere, beside the choices that are built in.
  host.loadDbd("device(ao, CONSTANT, devAoNowhere, \"Nowhere\")\n");
  const std::vector<kv::DeviceSupportInfo> all = kv::deviceSupports();
  const kv::DeviceSupportInfo* soft = nullptr;
  const kv::DeviceSupportInfo* nowhere = nullptr;
  for (const kv::DeviceSupportInfo& d : all) {
    // Other record types have choices of the same name, so the search keeps to ao.
    if (d.recordType != "ao") continue;
    if (d.choice == "Soft Channel") soft = &d;
    if (d.choice == "Nowhere") nowhere = &d;
  }
  // Stops here rather than reading through a null pointer in the next check.
  ASSERT_NE(soft, nullptr);
  EXPECT_EQ(soft->dsetName, "devAoSoft");
  EXPECT_NE(soft->pdset, nullptr);  // built in
  ASSERT_NE(nowhere, nullptr);
  EXPECT_EQ(nowhere->dsetName, "devAoNowhere");
  EXPECT_EQ(nowhere->pdset, nullptr);  // neither built in nor loaded
}

}  // namespace

// The shell as a user meets it: command lines read the way startup scripts
// for the platform's IOC shell are written, and kvioc run on scripts, -x
// commands and standard input, with its output, error lines and exit status.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// splitCommands has no dependencies beyond the parsers' helpers.
#include "../src/shell/command_line.cpp"
#include "file_support.h"
#include "scratch_dir.h"

namespace {

using kv::test::readFile;
using kv::test::ScratchDir;

// --- kvioc ---------------------------------------------------------------------

struct Outcome {
  // Both streams whole, read from files once the process has ended.
  std::string out, err;
  // Stays -1 when fork or waitpid fails. Otherwise it is the exit status, or 128 plus the signal
  // number when kvioc was killed.
  int status = -1;
};

// Runs kvioc with args in dir; input goes to its standard input.
Outcome runKvioc(ScratchDir& dir, const std::vector<std::string>& args,
                 const std::string& input = "") {
  // Standard input is a file, not a pipe: kvioc meets end of file by itself, and megabytes of
  // input cannot block the test on a full pipe.
  std::string in = dir.write("stdin.txt", input);
  // Both outputs go to files for the same reason: no one has to read them while kvioc runs,
  // whatever their size.
  std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  std::string program = std::string(KV_BIN_DIR) + "/kvioc";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The files are opened before the chdir, so their names mean the same in the child as in the
    // test.
    int fdIn = ::open(in.c_str(), O_RDONLY);
    int fdOut = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fdErr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit, not exit, since the child is a copy of the test program and must not flush its
    // buffers or run its exit handlers. 127 is also what a shell gives for a command it cannot
    // start, and no test expects it.
    if (fdIn < 0 || fdOut < 0 || fdErr < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(fdIn, 0);
    ::dup2(fdOut, 1);
    ::dup2(fdErr, 2);
    // execv wants pointers to non-const characters but does not write through them. The strings
    // belong to program and args, which live until the exec replaces the process.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome run;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
    // A crash shows as a status that no case expects: a segmentation fault, signal 11, gives 139.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // Read after waitpid, when kvioc can no longer be writing.
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The pieces keep their quotes, backslashes and leading blanks, as splitting only finds the ends
// of commands and leaves the words to a later step.
TEST(CommandLine, SplitsBatchTextAtSemicolonsOutsideQuotes) {
  // Pieces that are empty or blank are dropped, so "a;; ;" gives only a. A '#' at the start of a
  // line or after a blank keeps the rest of that line in one piece, and an apostrophe there opens
  // no quote; the newline ends it. Inside a word, as in x#y, a '#' changes nothing and the next
  // semicolon splits.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a; b", {"a", " b"}},
      {"echo \"x;y\"; b", {"echo \"x;y\"", " b"}},
      {"echo 'x;\"y'; b", {"echo 'x;\"y'", " b"}},
      {"echo a\\;b", {"echo a\\;b"}},
      {"a;; ;\nb", {"a", "b"}},
      {"# it's a comment; still\nb # c;d", {"# it's a comment; still", "b # c;d"}},
      {"echo x#y; b", {"echo x#y", " b"}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(kv::shell::splitCommands(text), expected) << text;
  }
}

// repeated("$(", 3) is "$($($(", three references opened and none closed. The space is reserved at
// once because some callers ask for tens of thousands of pieces.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// --- lines as the platform's shell reads them ---------------------------------

// -x text that loads the user library whose registrar adds showArgs (prints
// each argument in brackets), userTyped and two variables, and sets macros.
std::string userLibrary(ScratchDir& dir) {
  // The library has to be loaded before this file is read, since the registrar named here lives in
  // it; the text returned below keeps that order. A_1 is there for $(A_$(B)): with B set to 1 the
  // inner reference yields the name A_1.
  dir.write("user.dbd", "registrar(kvUserIocshRegistrar)\n");
  return std::string("dlload \"") + KV_LIB_DIR + "/libkvIocshUser.so\"; dbLoadDatabase user.dbd; " +
         "epicsEnvSet TOP /opt/kv; epicsEnvSet B 1; epicsEnvSet A_1 nested; " +
         "epicsEnvSet TWO \"x y\"; epicsEnvSet EMPTY \"\"";
}

// An empty err also asks for status 0; any other asks for exactly one error line and status 1.
struct LineCase {
  const char* line;
  const char* out;  // expected standard output, exactly
  // A part of the line is enough here, since the line also carries the place it came from.
  const char* err;  // expected in the only error line ("" for none)
};

// Macros are expanded before the words are split, so an unquoted $(TWO) gives the two words x and
// y while "$(TWO)" gives one. Single quotes keep a reference as it stands, unless they are
// themselves inside double quotes. A name without brackets, as in $x, is no reference. An
// undefined macro without a default stops the line before its command runs, so showArgs prints
// nothing, and two such references still give one error line.
const LineCase kLineCases[] = {
    {"showArgs rec 1", "[rec][1]\n", ""},
    {"  showArgs\trec  ", "[rec]\n", ""},
    {"showArgs(\"a.db\", \"P=x:,N=2\")", "[a.db][P=x:,N=2]\n", ""},
    {"showArgs(bare, \"two words\", 'single q')", "[bare][two words][single q]\n", ""},
    {"showArgs a,b (c)", "[a][b][c]\n", ""},
    {"showArgs \"\" x", "[][x]\n", ""},
    {"showArgs a\\ b", "[a b]\n", ""},
    {"showArgs pre\"mid dle\"post", "[premid dlepost]\n", ""},
    // '#' starts a comment only at the start of a line
    {"# a comment", "", ""},
    {"showArgs rec # more", "[rec][#][more]\n", ""},
    {"showArgs \"a # b\" a#b", "[a # b][a#b]\n", ""},
    // environment macros, before the words are split
    {"showArgs $(TOP)/lib ${TOP}/lib \"$(TOP)\"", "[/opt/kv/lib][/opt/kv/lib][/opt/kv]\n", ""},
    {"showArgs '$(TOP)' \"it's $(TOP)\" '\"$(B)'", "[$(TOP)][it's /opt/kv][\"$(B)]\n", ""},
    {"showArgs $(NOPE=fallback) ${NOPE=} $(B=unused) $(A_$(B)) [$(EMPTY)]",
     "[fallback][1][nested][[]]\n", ""},
    {"showArgs $(NOPE=$(TOP)/d)", "[/opt/kv/d]\n", ""},
    {"showArgs $(TWO) \"$(TWO)\"", "[x][y][x y]\n", ""},
    {"showArgs $ $x $", "[$][$x][$]\n", ""},
    {"showArgs $(NOPE) after", "", "undefined macro $(NOPE)"},
    {"showArgs a${NOPE}b $(NOPE)", "", "undefined macro $(NOPE)"},
    {"showArgs \"open", "", "unclosed quote in 'showArgs \"open'"},
    // typed arguments: extra ones ignored, missing ones 0 or none
    {"userTyped t 2 0.5 extra", "text=t count=2 gain=0.5\n", ""},
    {"userTyped", "text=(none) count=0 gain=0\n", ""},
    {"userTyped t 0x10 1e3", "text=t count=16 gain=1000\n", ""},
    {"userTyped t two", "", "userTyped: argument must be an integer, not 'two'"},
    {"userTyped t 1 fast", "", "userTyped: argument must be a number, not 'fast'"},
    {"userTyped t -1", "text=t count=-1 gain=0\n", "userTyped: failed"},  // iocshSetError
    // a library's variables beside libCom's and ours
    {"var userCount 7; var userCount; var userGain", "userCount = 7\nuserGain = 1.5\n", ""},
    {"var", "asCheckClientIP = 0\nuserCount = 3\nuserGain = 1.5\n", ""},
    {"help showArgs userTyped", "showArgs words\nuserTyped text count gain\n", ""},
};

TEST(KviocLines, ReadsLinesAsThePlatformsShellDoes) {
  // The directory is shared by all cases, but each case starts its own kvioc.
  ScratchDir dir;
  const std::string load = userLibrary(dir);
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.line);
    // A new process per case keeps one case's settings from the next: one line sets userCount to
    // 7, and the var line after it expects 3 again. The tested line has an -x of its own, so
    // nothing of the setup can alter how it is read.
    Outcome run = runKvioc(dir, {"-x", load, "-x", c.line});
    // A routine's errlogPrintf line comes out on standard error, in order.
    std::string err = run.err;
    // Takes out each line that the user routine logs, newline included, so that the checks below
    // see only the shell's own error.
    for (std::size_t at; (at = err.find("userTyped: logged")) != std::string::npos;) {
      err.erase(at, err.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(run.out, c.out);
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
      EXPECT_EQ(run.status, 0);
    } else {
      EXPECT_TRUE(contains(err, c.err)) << err;
      // One mistake gives one line: the failing command must not report again further up.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(run.status, 1);
    }
  }
}

// A redirection holds for its own command only. The last echo has none, so its line must be all
// that reaches standard output.
TEST(KviocLines, OutputGoesWhereTheLineRedirectsIt) {
  ScratchDir dir;
  std::string out = dir.file("out.txt"), more = dir.file("more.txt"), err = dir.file("err.txt");
  // The library is loaded in a separate -x, and the file names are relative because runKvioc
  // starts kvioc in dir.
  Outcome run = runKvioc(dir, {"-x", userLibrary(dir), "-x",
                               "showArgs a > out.txt; showArgs b > more.txt; showArgs c >> "
                               "more.txt; help showArgs > out.txt; dbgf nosuch.VAL 2> err.txt; "
                               "echo shown"});
  EXPECT_EQ(run.out, "shown\n");
  // out.txt was written twice with >, so the second command has replaced the "[a]" of the first.
  EXPECT_EQ(readFile(out), "showArgs words\n");
  // > starts the file and >> adds to it, so both lines are there in order.
  EXPECT_EQ(readFile(more), "[b]\n[c]\n");
  EXPECT_TRUE(contains(readFile(err), "dbgf: PV 'nosuch.VAL' not found")) << readFile(err);
  // Nothing is left here, because 2> took the only error message.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);  // the dbgf failed, wherever its message went
}

// Lines an attacker or a slip of the hand can write: each gets one short
// error, never a crash (libCom's macro library recurses on nested
// references), an unbounded expansion or stall (it reads a value whole at
// each reference), or a message that repeats the input whole.
TEST(KviocLines, HostileLinesGetAShortError) {
  ScratchDir dir;
  // big is past the limit for a macro value, and value is exactly at the limit, so it can still be
  // set and then be used to reach the limit of the expansion.
  const std::string big(1000000, 'x'), value(kv::shell::kMaxMacroValueBytes, 'v');
  // Each case passes one limit and stays inside the others. 1001 references are one too many for a
  // line. 1000 references are still allowed, but with 65536 bytes each they make 65536000 bytes,
  // over the 16777216 of one expansion. The size in a message counts the whole text: echo, a
  // blank, a quote and a million x are 1000006 bytes. The texts with a NUL are built with an
  // explicit length, since the constructor would otherwise stop at the NUL, and its position is
  // counted from 1.
  const std::pair<std::string, const char*> cases[] = {
      {"echo " + repeated("$(", 40000), ":1: macro references nested deeper than 10"},
      {"echo " + repeated("${", 40000), ":1: macro references nested deeper than 10"},
      {"echo " + repeated("$(A=", 40000), ":1: macro references nested deeper than 10"},
      {"epicsEnvSet V '" + repeated("$(", 200) + "'", ":1: macro references nested deeper"},
      {"iocshLoad(x.cmd, \"" + repeated("$(", 200) + "\")", "macro references nested deeper"},
      {"echo " + repeated("$(X)", 1001), "more than 1000 macro references in one line"},
      {"epicsEnvSet BIG " + big, "BIG: value longer than 65536 bytes (1000000 bytes)"},
      {"epicsEnvSet BIG " + value + "\necho " + repeated("$(BIG)", 1000),
       ":2: macro expansion longer than 16777216 bytes"},
      {"echo \"" + big,
       "unclosed quote in 'echo \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xe2\x80\xa6' (1000006 bytes)"},
      {"echo $(" + big + ")", "undefined macro \"xxxx"},
      {"echo $(" + big, "undefined macro \"xxxx"},
      {"dbl $(Q,", ":1: unterminated macro reference in \"dbl $(Q,\""},  // libCom never returns
      {std::string("echo $(A\0B)", 12), "NUL character at byte 9 of the line"},
      {std::string("nosuch\0x", 8), "NUL character at byte 7 of the line"},
      {std::string(1000000, 'c'),
       "unknown command 'cccccccccccccccccccccccccccccccccccccccc\xe2\x80\xa6' (1000000 bytes)"},
  };
  for (const auto& [text, message] : cases) {
    // Cut to 20 characters, as a failure would otherwise print up to a million of them.
    SCOPED_TRACE(text.substr(0, 20));
    // The text goes through a script, not -x: a program argument cannot hold a NUL byte, and Linux
    // limits the length of one argument.
    dir.write("h.cmd", text + "\n");
    Outcome run = runKvioc(dir, {"h.cmd"});
    EXPECT_TRUE(contains(run.err, message)) << run.err.substr(0, 300);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
    // The bound shows that the message cut the input short instead of repeating it.
    EXPECT_LT(run.err.size(), 200u);
    EXPECT_EQ(run.status, 1);
  }
  // Up to the limits, lines work: 10 nested defaults, a value of 64 KiB.
  dir.write("ok.cmd", "epicsEnvSet BIG " + value + "\necho " + repeated("$(A=", 10) + "v" +
                          std::string(10, ')') + "\necho $(BIG)\n");
  // The ten nested defaults end in v, and A is not set, so the innermost text comes out through
  // all levels.
  Outcome run = runKvioc(dir, {"ok.cmd"});
  EXPECT_EQ(run.err, "");
  // The newlines on both sides matter, because a script's lines are echoed to standard output too:
  // the v must stand alone on its line.
  EXPECT_TRUE(contains(run.out, "\nv\n")) << run.out.substr(0, 300);
  EXPECT_TRUE(contains(run.out, std::string(256, 'v'))) << run.out.substr(0, 300);
}

// Commands of the shell itself: these need no database.
struct ShellCase {
  // All commands share one kvioc, so a setting made early in the text is seen by those after it.
  const char* commands;  // one -x text
  const char* out;       // expected standard output, exactly
  const char* err;       // expected in the error output ("" for none at all)
  // Given apart from err, since the status speaks for the whole text: it stays 1 when a later
  // command succeeds.
  int status;
};

// A failing command does not end the text: echo after an undefined macro or an unknown command
// still prints. One command can also give both kinds of output, as help does with one known name
// and one unknown. In help db?r the question mark stands for exactly one character, which gives
// dbnr, dbpr and dbtr but not dbl. exit skips all that follows and does not hide an earlier
// failure.
const ShellCase kShellCases[] = {
    {"echo hello world", "hello world\n", "", 0},
    {"echo(\"a b\", c)", "a b c\n", "", 0},
    {"epicsEnvSet GREETING hi; echo $(GREETING) ${GREETING}", "hi hi\n", "", 0},
    {"epicsEnvSet(\"P\", \"demo:\"); epicsEnvShow P", "P=demo:\n", "", 0},
    {"epicsEnvSet A=1 x", "", "epicsEnvSet: bad variable name 'A=1'", 1},
    {"echo $(KVIOC_UNSET_VARIABLE); echo after", "after\n", "undefined macro", 1},
    {"nosuchcommand 1 2; echo goes on", "goes on\n", "unknown command 'nosuchcommand'", 1},
    {"epicsThreadSleep soon", "", "epicsThreadSleep: argument must be a number, not 'soon'", 1},
    {"epicsThreadSleep 0.01", "", "", 0},
    {"dbpr r 1x", "", "dbpr: argument must be an integer, not '1x'", 1},
    {"dbgf", "", "dbgf: missing argument 'record name' (usage: dbgf 'record name')", 1},
    {"help dbpr extra",
     "dbpr 'record name' 'interest level'\n  Prints a record's fields of interest level <= "
     "level (default 0) as NAME: value, sorted, in columns; a link as NAME:TYPE target.\n",
     "help: unknown command 'extra'", 1},
    {"help db?r", "dbnr verbose\ndbpr 'record name' 'interest level'\ndbtr 'record name'\n", "", 0},
    {"cd /nonexistent", "", "cd: cannot change to '/nonexistent': No such file", 1},
    {"iocLogInit",
     "iocLogInit: remote logging is not available in kvioc; messages stay on "
     "this console\n",
     "", 0},
    {"myApp_registerRecordDeviceDriver pdbbase; other_registerRecordDeviceDriver(pdbbase)",
     "myApp_registerRecordDeviceDriver: nothing to do: dlload and dbLoadDatabase have "
     "registered everything\n",
     "", 0},
    {"help nosuch", "", "help: unknown command 'nosuch'", 1},
    {"echo \"unclosed", "", "unclosed quote", 1},
    {"echo before; exit; echo not reached", "before\n", "", 0},
    {"nosuch; exit", "", "unknown command", 1},  // exit keeps the failure in the status
};

TEST(Kvioc, RunsShellCommandsGivenWithDashX) {
  for (const ShellCase& c : kShellCases) {
    SCOPED_TRACE(c.commands);
    // A new directory for each case, so files left by one cannot reach the next.
    ScratchDir dir;
    Outcome run = runKvioc(dir, {"-x", c.commands});
    EXPECT_EQ(run.out, c.out);
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(contains(run.err, c.err)) << run.err;
      // One line per error.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // Compared for the cases with an error as well as for those without.
    EXPECT_EQ(run.status, c.status);
  }
}

// help is libCom's listing, in columns: ours beside the platform's own.
TEST(Kvioc, HelpListsEveryCommand) {
  ScratchDir dir;
  Outcome run = runKvioc(dir, {"-x", "help"});
  EXPECT_EQ(run.status, 0);
  std::istringstream listing(run.out);
  // Splitting at white space makes the check independent of the number and width of the columns.
  std::vector<std::string> names{std::istream_iterator<std::string>(listing), {}};
  for (const char* name : {"dlload",
                           "dbLoadDatabase",
                           "dbLoadRecords",
                           "iocInit",
                           "dbl",
                           "dbpr",
                           "dbgf",
                           "dbpf",
                           "dbtr",
                           "dbDumpRecordType",
                           "dbmon",
                           "dbunmon",
                           "casr",
                           "dbcar",
                           "asSetFilename",
                           "var",
                           "help",
                           "exit",
                           "epicsEnvSet",
                           "epicsThreadSleep",
                           "iocshLoad",
                           "cd",
                           "pwd",
                           "date",
                           "epicsThreadShowAll",
                           "errlogInit",
                           "iocLogInit"}) {
    // Whole words are compared: a search in the text would find dbl inside dblsr even if dbl
    // itself were missing.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  Outcome one = runKvioc(dir, {"-x", "help dbpr"});
  // Help on one command starts with its usage line, followed by an indented description.
  EXPECT_EQ(one.out.rfind("dbpr 'record name' 'interest level'\n  Prints ", 0), 0u) << one.out;
}

// The script runs before the -x commands; its exit ends the program there.
TEST(Kvioc, ExitInTheScriptSkipsTheDashXCommands) {
  ScratchDir dir;
  dir.write("st.cmd", "echo one\nexit\necho two\n");
  // The -x stands before the script here, yet the script has to run first; the order on the
  // command line does not decide.
  Outcome run = runKvioc(dir, {"-x", "echo x", "st.cmd"});
  // The script's lines are echoed as they are read, so exit shows up, while "echo two" was never
  // read and "echo x" never run.
  EXPECT_EQ(run.out, "echo one\none\nexit\n");
  EXPECT_EQ(run.status, 0);
}

TEST(Kvioc, ScriptEchoesItsLinesIncludesScriptsAndReportsWhereItFailed) {
  ScratchDir dir;
  dir.write("inner.cmd", "echo inner $(WHO) $(M=none)\nbadcommand\n");
  dir.write("st.cmd",
            "# startup\n"
            "#- not echoed\n"
            "epicsEnvSet WHO me\n"
            "\n"
            "< inner.cmd\n"
            "iocshLoad(\"inner.cmd\", \"M=given\")\n"
            "echo outer $(M=none)\n");
  Outcome run = runKvioc(dir, {"st.cmd"});
  // Lines are echoed before macros are expanded, comments included, except those starting with
  // "#-" and empty ones. An included script echoes its own lines in place. M=given holds only
  // inside the script loaded with it: the outer line after it prints none again. WHO is an
  // environment variable and is seen everywhere.
  EXPECT_EQ(run.out,
            "# startup\n"
            "epicsEnvSet WHO me\n"
            "< inner.cmd\n"
            "echo inner $(WHO) $(M=none)\n"
            "inner me none\n"
            "badcommand\n"
            "iocshLoad(\"inner.cmd\", \"M=given\")\n"
            "echo inner $(WHO) $(M=none)\n"
            "inner me given\n"
            "badcommand\n"
            "echo outer $(M=none)\n"
            "outer none\n");
  // The place named is the line of the included script, not the line of st.cmd that included it.
  // The bad line ends neither script, as the output above goes on to the outer echo.
  EXPECT_EQ(run.err,
            "inner.cmd:2: unknown command 'badcommand' (help lists the commands)\n"
            "inner.cmd:2: unknown command 'badcommand' (help lists the commands)\n");
  // The failure happened one level down and still reaches the exit status.
  EXPECT_EQ(run.status, 1);
}

TEST(Kvioc, ScriptThenDashXThenExitWithoutReadingStandardInput) {
  ScratchDir dir;
  dir.write("st.cmd", "epicsEnvSet X 1\n");
  // Standard input holds a command, but with a script or an -x given it must stay unread. The
  // variable set in the script is still there for the -x text.
  Outcome run = runKvioc(dir, {"st.cmd", "-x", "echo x=$(X)"}, "echo from stdin\n");
  EXPECT_EQ(run.out, "epicsEnvSet X 1\nx=1\n");
  EXPECT_EQ(run.status, 0);
}

TEST(Kvioc, ReadsCommandsFromStandardInputWhenItIsNoTerminal) {
  ScratchDir dir;
  Outcome run = runKvioc(dir, {}, "echo one\nnosuch\necho two\nexit\necho three\n");
  // Without a terminal the input is treated like a script: each line is echoed, and what follows
  // exit is not read.
  EXPECT_EQ(run.out, "echo one\none\nnosuch\necho two\ntwo\nexit\n");
  // Standard input has no file name, so the message calls it <stdin> and still counts lines.
  EXPECT_EQ(run.err, "<stdin>:2: unknown command 'nosuch' (help lists the commands)\n");
  EXPECT_EQ(run.status, 1);
}

TEST(Kvioc, MissingFilesAndBadOptionsFail) {
  ScratchDir dir;
  Outcome missing = runKvioc(dir, {"no-such.cmd"});
  EXPECT_TRUE(contains(missing.err, "cannot open script 'no-such.cmd'")) << missing.err;
  EXPECT_EQ(missing.status, 1);

  // A script that includes itself has no natural end; the limit on nesting is what stops it.
  dir.write("self.cmd", "< self.cmd\n");
  Outcome selfInclude = runKvioc(dir, {"self.cmd"});
  EXPECT_TRUE(contains(selfInclude.err, "nested too deep")) << selfInclude.err;
  EXPECT_EQ(selfInclude.status, 1);

  Outcome usage = runKvioc(dir, {"-q"});
  EXPECT_TRUE(contains(usage.err, "usage: kvioc")) << usage.err;
  // Wrong usage has its own status, 2, apart from the 1 of a command that failed.
  EXPECT_EQ(usage.status, 2);
}

// Scripts must be regular files of bounded size and lines of bounded length:
// a device or a directory given by mistake is refused at once, not read
// until memory runs out, and every error stays one short line.
TEST(Kvioc, HostileScriptsAndInputFailWithOneShortLine) {
  ScratchDir dir;
  ::mkdir((dir.path() + "/adir").c_str(), 0755);
  // The scripts are given in each way there is: on the command line, by <, by iocshLoad and by
  // iocshCmd. /dev/zero never ends and has no newline, so reading it at all would not come back.
  // The last case sends 17 MiB without a newline, one MiB over the limit for a line, as standard
  // input.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* err;
  } cases[] = {
      {{"-x", "< /dev/zero"}, "", "cannot open script '/dev/zero': is not a regular file"},
      {{"/dev/zero"}, "", "cannot open script '/dev/zero': is not a regular file"},
      {{"-x", "< adir"}, "", "cannot open script 'adir': is a directory, not a file"},
      {{"-x", "iocshLoad /dev/zero"}, "", "cannot open script '/dev/zero': is not a regular"},
      {{"-x", "iocshCmd '< adir'"}, "", "cannot open script 'adir': is a directory, not a file"},
      {{}, std::string(17 << 20, 'z'), "<stdin>:1: line longer than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Outcome run = runKvioc(dir, c.args, c.input);
    EXPECT_TRUE(contains(run.err, c.err)) << run.err.substr(0, 300);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
    // Far below the size of the input, so the long line cannot have been repeated in the message.
    EXPECT_LT(run.err.size(), 200u);
    EXPECT_EQ(run.status, 1);
  }
  ::rmdir((dir.path() + "/adir").c_str());
}

// --- kvioc on a database ---------------------------------------------------------

// The -x text that loads the record type and the given .db files (in the
// scratch directory) and, with init, starts the IOC.
std::string loadCommands(const std::vector<std::string>& dbFiles, bool init = true) {
  // The definitions are read from the source tree, the library from the build.
  std::string src = KV_SOURCE_DIR;
  // The order counts: the library with the record support first, then the base definitions, then
  // the record type, whose second argument names the directory for its includes.
  std::string text = std::string("dlload \"") + KV_LIB_DIR + "/libkelVox.so\"; " +
                     "dbLoadDatabase \"" + src + "/dbd/base.dbd\"; " + "dbLoadDatabase(\"" + src +
                     "/src/rec/kelVoxRecord.dbd\", \"" + src + "/dbd\"); ";
  // Each command ends with a semicolon, also the last one; splitCommands drops the empty piece
  // after it.
  for (const std::string& db : dbFiles) text += "dbLoadRecords " + db + "; ";
  // Comes last, after all records are loaded. Callers that load more records or only read
  // definitions pass false and, where they need it, give iocInit themselves.
  if (init) text += "iocInit";
  return text;
}

// FTA and NOA set type and size of A, FTB and NOB those of B, hence DBR_DOUBLE[3] and
// DBR_STRING[2] in the cases below. t:b keeps the defaults.
const char kTwoRecords[] =
    "record(kelVox, \"t:a\") {\n"
    "  field(DESC, \"first record\")\n"
    "  field(PHAS, \"2\")\n"
    "  field(FTA, \"DOUBLE\")\n"
    "  field(NOA, \"3\")\n"
    "  field(FTB, \"STRING\")\n"
    "  field(NOB, \"2\")\n"
    "}\n"
    "record(kelVox, \"t:b\") {\n"
    "  field(DESC, \"second\")\n"
    "}\n";

// Used by two tables with different databases; expectOutcome judges both.
struct DatabaseCase {
  const char* commands;  // run after the two records are loaded and the IOC started
  const char* out;       // expected standard output, exactly
  // Non-empty means one line, and a status of 1.
  const char* err;       // expected in the only error line ("" for no error output)
};

// A put is done whole or not at all: four elements for an array of three are refused, and so is a
// list with one bad number, and the array then reads as before. Elements can be separate words,
// one quoted text with blanks, or a list with commas. A text of separators only holds no element
// and is an error, while an empty text is a valid value for a string field. A field that a record
// type does not have gives an empty column in dbl, but an error in dbgf.
const DatabaseCase kDatabaseCases[] = {
    {"dbl", "t:a\nt:b\n", ""},
    {"dbl kelVox", "t:a\nt:b\n", ""},
    {"dbl nosuch", "", "dbl: unknown record type 'nosuch'"},
    {"dbl \"*\"; dbl \"\"", "t:a\nt:b\nt:a\nt:b\n", ""},
    {"dbl kelVox \"NAME DESC NOSUCH\"",
     "t:a, \"t:a\", \"first record\", \"\"\nt:b, \"t:b\", \"second\", \"\"\n", ""},
    {"dbl > dbl.out; dbgrep \"t:*\"; dbgrep *b; dbgrep x*", "t:a\nt:b\nt:b\n", ""},
    // dbgf: the field's type, arrays with their count
    {"dbgf t:a.DESC", "DBR_STRING:          \"first record\"\n", ""},
    {"dbgf t:a.PHAS", "DBR_SHORT:          2         0x2\n", ""},
    {"dbgf t:a.A", "DBR_DOUBLE[3]:      0 0 0\n", ""},
    {"dbgf t:a.NOSUCH", "", "dbgf: PV 't:a.NOSUCH' not found"},
    {"dbgf nosuch.VAL", "", "dbgf: PV 'nosuch.VAL' not found"},
    // dbpf: prints the new value as dbgf does
    {"dbpf t:a.DESC \"new text\"", "DBR_STRING:          \"new text\"\n", ""},
    {"dbpf t:a.DESC \"\"", "DBR_STRING:          \"\"\n", ""},
    {"dbpf t:a.PHAS 0x10", "DBR_SHORT:          16        0x10\n", ""},
    {"dbpf t:a.SCAN \"1 second\"", "DBR_STRING:          \"1 second\"\n", ""},
    {"dbpf t:a.A 1 2.5 -3", "DBR_DOUBLE[3]:      1 2.5 -3\n", ""},
    {"dbpf t:a.A \"4 5 6\"", "DBR_DOUBLE[3]:      4 5 6\n", ""},
    {"dbpf t:a.A 7,8,9", "DBR_DOUBLE[3]:      7 8 9\n", ""},
    {"dbpf t:a.B kel \"V ox\"", "DBR_STRING[2]:       \"kel\" \"V ox\"\n", ""},
    // a bad value: one error line, the field keeps its value
    {"dbpf t:a.PHAS abc; dbgf t:a.PHAS", "DBR_SHORT:          2         0x2\n",
     "dbpf: t:a.PHAS: Value conversion from STRING to SHORT failed ('abc')"},
    {"dbpf t:a.SCAN 99; dbgf t:a.SCAN", "DBR_STRING:          \"Passive\"\n",
     "dbpf: t:a.SCAN: Value conversion from STRING to ENUM failed ('99')"},
    {"dbpf t:a.A 1 x 3; dbgf t:a.A", "DBR_DOUBLE[3]:      0 0 0\n",
     "dbpf: t:a.A: Value conversion from STRING to DOUBLE failed"},
    {"dbpf t:a.DESC two words; dbgf t:a.DESC", "DBR_STRING:          \"first record\"\n",
     "dbpf: t:a.DESC takes one value"},
    {"dbpf t:a.A", "", "dbpf: missing argument 'value'"},
    {"dbpf t:a.A \" , \"", "", "dbpf: t:a.A: no elements given"},
    // a short write drops the count; the array takes its full count again
    {"dbpf t:a.A 5; dbpf t:a.A 1 2 3", "DBR_DOUBLE[1]:      5\nDBR_DOUBLE[3]:      1 2 3\n", ""},
    {"dbpf t:a.A 5; dbpf t:a.A 1 2 3 4", "DBR_DOUBLE[1]:      5\n",
     "dbpf: t:a.A: 4 elements given, the field holds 3"},
    // exported variables declared in the definitions
    {"var CHECKkelvoxLINKS", "CHECKkelvoxLINKS = 0\n", ""},
    {"var CHECKkelvoxLINKS 1; var",
     "CHECKkelvoxLINKS = 1\nCHECKkelvoxLINKS = 1\nasCheckClientIP = 0\n", ""},
    {"var CHECKkelvoxLINKS abc; var CHECKkelvoxLINKS", "CHECKkelvoxLINKS = 0\n", "var: "},
    {"var environ 1", "", "var: no variable 'environ' (var lists them)"},
    {"dbunmon t:a.VAL", "", "dbunmon: no monitor on 't:a.VAL'"},
    {"dbmon t:a.NOSUCH", "", "dbmon: PV 't:a.NOSUCH' not found"},
};

// The run printed exactly c.out and, with c.err, one error line holding it
// and a failed status.
void expectOutcome(const Outcome& run, const DatabaseCase& c) {
  // Failures are reported at the lines of this helper, so callers set SCOPED_TRACE to tell which
  // case it was.
  EXPECT_EQ(run.out, c.out);
  if (*c.err == '\0') {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  } else {
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    // A second line would mean that the same fault was reported twice or that the setup printed
    // something.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.status, 1);
  }
}

TEST(KviocDatabase, CommandsPrintFieldsAndReportBadInput) {
  ScratchDir dir;
  dir.write("t.db", kTwoRecords);
  // Each case loads the database anew in its own kvioc, so the starting values in kTwoRecords hold
  // for every case, whatever an earlier one wrote.
  for (const DatabaseCase& c : kDatabaseCases) {
    SCOPED_TRACE(c.commands);
    Outcome run = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x", c.commands});
    expectOutcome(run, c);
  }
}

TEST(KviocDatabase, DbprShowsFieldsUpToTheInterestLevelAndDbtrProcesses) {
  ScratchDir dir;
  dir.write("t.db", kTwoRecords);
  Outcome level0 = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x", "dbpr t:a"});
  EXPECT_EQ(level0.status, 0) << level0.err;
  // Arrays are shown with their count in brackets. The severity is INVALID because the record has
  // not processed since it was loaded.
  for (const char* pair :
       {"NAME: t:a", "DESC: first record", "SEVR: INVALID", "A: [3] 0 0 0", "B: [2] \"\" \"\""}) {
    EXPECT_TRUE(contains(level0.out, pair)) << pair << "\n" << level0.out;
  }
  EXPECT_FALSE(contains(level0.out, "PHAS:")) << "interest 1";

  Outcome level1 = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x", "dbpr(t:a, 1)"});
  EXPECT_TRUE(contains(level1.out, "PHAS: 2")) << level1.out;
  EXPECT_TRUE(contains(level1.out, "SCAN: Passive")) << level1.out;
  // Level 1 adds fields to those of level 0, so the report must grow.
  EXPECT_GT(level1.out.size(), level0.out.size());

  Outcome traced = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x", "dbtr t:b"});
  EXPECT_TRUE(contains(traced.out, "NAME: t:b")) << traced.out;
  Outcome missing = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x", "dbpr t:zz; dbtr t:zz"});
  // dbpr and dbtr each fail once, and the first failure does not keep the second from running.
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 2) << missing.err;
  EXPECT_TRUE(contains(missing.err, "dbpr: record 't:zz' not found")) << missing.err;
  EXPECT_EQ(missing.status, 1);
}

// --- the platform's formats -------------------------------------------------------

// The database the platform's formats were observed on.
const char kPlatformRecords[] =
    "record(ao, \"t:ao\") {\n  field(VAL, \"2.5\")\n  field(PREC, \"3\")\n  field(EGU, \"mm\")\n}\n"
    "record(longout, \"t:lo\") {\n  field(VAL, \"42\")\n}\n"
    "record(waveform, \"t:wf\") {\n  field(FTVL, \"DOUBLE\")\n  field(NELM, \"10\")\n}\n"
    "record(waveform, \"t:cw\") {\n  field(FTVL, \"CHAR\")\n  field(NELM, \"20\")\n}\n"
    "record(stringout, \"t:so\") {\n  field(VAL, \"hello\")\n}\n"
    "record(bo, \"t:bo\") {\n  field(ZNAM, \"Off\")\n  field(ONAM, \"On\")\n}\n";
// Beside it: links of the kinds a database gives, text with a control
// character, a long array.
const char kMoreRecords[] =
    "record(ai, \"t:in\") {\n  field(DESC, \"a\\tb\")\n  field(INP, \"t:ao\")\n"
    "  field(FLNK, \"t:lo\")\n  field(SDIS, \"t:bo.VAL PP MS\")\n  field(TSEL, \"0\")\n}\n"
    "record(kelVox, \"t:big\") {\n  field(FTA, \"LONG\")\n  field(NOA, \"2000\")\n"
    "  field(FTB, \"STRING\")\n  field(NOB, \"4\")\n}\n";

// The record names of both files are used together: a link in more.db points to records of p.db,
// so p.db is loaded first.
std::string formatCommands() { return loadCommands({"p.db", "more.db"}); }

// The hex value has the width of the type: -2 in 32 bits is 0xfffffffe, -1 in 16 bits is 0xffff. A
// text in t:cw counts its NUL when there is room: "hello world" has 11 characters and shows 12
// elements, 20 characters fill the array without one, and 21 are refused and leave the old text.
// Lines wrap before column 80: after the 20 columns of the label, eight values of six characters
// end at 75, and a ninth with its blank would end at 82.
const DatabaseCase kFormatCases[] = {
    {"dbgf t:ao", "DBR_DOUBLE:         2.5\n", ""},
    {"dbgf t:ao.PREC", "DBR_SHORT:          3         0x3\n", ""},
    {"dbgf t:lo", "DBR_LONG:           42        0x2a\n", ""},
    {"dbgf t:so", "DBR_STRING:          \"hello\"\n", ""},
    {"dbgf t:bo", "DBR_STRING:          \"Off\"\n", ""},
    {"dbgf t:ao.SCAN", "DBR_STRING:          \"Passive\"\n", ""},
    {"dbpf t:lo 7", "DBR_LONG:           7         0x7\n", ""},
    {"dbpf t:cw \"hello world\"", "DBR_CHAR[12]:        \"hello world\"\n", ""},
    {"dbgf t:nope", "", "dbgf: PV 't:nope' not found"},
    {"dbpf t:lo abc", "", "dbpf: t:lo: Value conversion from STRING to LONG failed ('abc')"},
    {"dbpf t:lo 7; dbpr t:lo",
     "DBR_LONG:           7         0x7\n"
     "ASG:                DESC:               DISA: 0             DISP: 0\n"
     "DISV: 1             NAME: t:lo          SEVR: NO_ALARM      STAT: NO_ALARM\n"
     "TPRO: 0             VAL: 7\n",
     ""},
    {"dbl longout", "t:lo\n", ""},
    {"dbl \"\" \"VAL DESC\"",
     "t:ao, \"2.5\", \"\"\nt:lo, \"42\", \"\"\nt:wf, \"\", \"\"\nt:cw, \"\", \"\"\n"
     "t:so, \"hello\", \"\"\nt:bo, \"Off\", \"\"\nt:in, \"0\", \"a\tb\"\nt:big, \"0\", \"\"\n",
     ""},
    // an integer's hex in its type's width; a control character escaped
    {"dbpf t:lo -2; dbpf t:ao.PREC -1",
     "DBR_LONG:           -2        0xfffffffe\nDBR_SHORT:          -1        0xffff\n", ""},
    {"dbgf t:in.DESC", "DBR_STRING:          \"a\\tb\"\n", ""},
    // a CHAR array takes text up to its capacity, a NUL after it when it fits
    {"dbpf t:cw \"\"", "DBR_CHAR[1]:         \"\"\n", ""},
    {"dbpf t:cw \"1 2 3\"", "DBR_CHAR[6]:         \"1 2 3\"\n", ""},
    {"dbpf t:cw abcdefghijklmnopqrst", "DBR_CHAR[20]:        \"abcdefghijklmnopqrst\"\n", ""},
    {"dbpf t:cw kept; dbpf t:cw abcdefghijklmnopqrstu; dbgf t:cw",
     "DBR_CHAR[5]:         \"kept\"\nDBR_CHAR[5]:         \"kept\"\n",
     "dbpf: t:cw: text of 21 characters, the field holds 20"},
    {"dbpf t:cw hello world", "", "dbpf: t:cw takes one value"},
    // our arrays: every element, wrapped at 80 columns under the first
    {"dbpf t:wf 1.0625 2.0625 3.0625 4.0625 5.0625 6.0625 7.0625 8.0625 9.0625 10.0625",
     "DBR_DOUBLE[10]:     1.0625 2.0625 3.0625 4.0625 5.0625 6.0625 7.0625 8.0625\n"
     "                    9.0625 10.0625\n",
     ""},
    {"dbgf t:wf", "DBR_DOUBLE[0]:\n", ""},
    {"dbpf t:big.B aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbb cccccccccccccccccccc d",
     "DBR_STRING[4]:       \"aaaaaaaaaaaaaaaaaaaa\" \"bbbbbbbbbbbbbbbbbbbb\"\n"
     "                     \"cccccccccccccccccccc\" \"d\"\n",
     ""},
};

TEST(KviocFormats, FieldsPrintAsInThePlatformsShell) {
  ScratchDir dir;
  dir.write("p.db", kPlatformRecords);
  dir.write("more.db", kMoreRecords);
  for (const DatabaseCase& c : kFormatCases) {
    SCOPED_TRACE(c.commands);
    // A new process for each case, so the counts and values that a dbpf leaves behind do not reach
    // the next one.
    Outcome run = runKvioc(dir, {"-x", formatCommands(), "-x", c.commands});
    expectOutcome(run, c);
  }
}

// text is shape with each 'd' a digit.
bool hasShape(const std::string& text, const std::string& shape) {
  // The lengths must agree first; this also keeps the index below inside text.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, and a plain char can be
    // negative.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // A 'd' in the shape stands only for a digit and cannot ask for the letter itself.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline takes a last line without a newline as a line too, and adds no empty one after a final
  // newline.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A long array wraps: no line past 80 columns, every element shown once.
TEST(KviocFormats, LongArraysWrapUnderTheValueColumn) {
  ScratchDir dir;
  dir.write("p.db", kPlatformRecords);
  dir.write("more.db", kMoreRecords);
  Outcome run = runKvioc(dir, {"-x", formatCommands(), "-x", "dbgf t:big.A"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = linesOf(run.out);
  // With a single line the checks on continuation lines below would test nothing.
  ASSERT_GT(lines.size(), 1u);
  // The label is padded to 20 columns, which is where the first value starts.
  EXPECT_EQ(lines[0].rfind("DBR_LONG[2000]:     0 0 ", 0), 0u) << lines[0];
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(lines[i].size(), 80u);
    if (i > 0) {
      // Continuation lines have blanks up to the same column, so the values stand under each
      // other.
      EXPECT_EQ(lines[i].find_first_not_of(' '), 20u);
    }
    // The first line is read from column 20 on, to leave out its label; the other lines have only
    // blanks there.
    std::istringstream words(i == 0 ? lines[i].substr(20) : lines[i]);
    // A zero counts 1 and any other word a million, so a number torn apart at a line end or a
    // stray word cannot lead to the right sum.
    for (std::string w; words >> w;) zeros += w == "0" ? 1 : 1000000;
  }
  // Too few would mean elements lost at a line end, too many that some were printed twice.
  EXPECT_EQ(zeros, 2000u);
}

// dbpr's cells in order: each starts a 20-column cell and ends before the
// next cell that starts after a blank; no line goes past 80 columns.
std::vector<std::string> cellsOf(const std::string& report) {
  std::vector<std::string> cells;
  for (const std::string& line : linesOf(report)) {
    EXPECT_LE(line.size(), 80u) << line;
    for (std::size_t at = 0; at < line.size();) {
      // A cell may end only at a multiple of 20 where the character before is a blank and the one
      // there is not. "INP:DB_LINK t:ao.VAL NPP NMS" has 28 characters and a blank at column 20,
      // so it runs on to column 40 as one cell.
      std::size_t next = at + 20;
      while (next < line.size() && (line[next - 1] != ' ' || line[next] == ' ')) next += 20;
      std::string cell = line.substr(at, next - at);
      // Cuts the blanks that fill up the cell, so that cells can be compared with plain texts. For
      // a cell of blanks only, find_last_not_of gives npos, and npos + 1 is 0, an empty text.
      cells.push_back(cell.substr(0, cell.find_last_not_of(' ') + 1));
      at = next;
    }
  }
  return cells;
}

std::vector<std::string> namesOf(const std::vector<std::string>& cells) {
  std::vector<std::string> names;
  // The name ends at the first colon, with or without a blank after it, so it works for values
  // ("VAL: 7") and for links ("INP:DB_LINK") alike. Colons later in the cell, as in record names,
  // do no harm.
  for (const std::string& cell : cells) names.push_back(cell.substr(0, cell.find(':')));
  return names;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  // Compares whole items, so a cell with anything more in it does not count.
  return std::find(list.begin(), list.end(), item) != list.end();
}

// dbpr: fields of interest level <= level sorted by name, a link with its type
// right after the colon; dbtr processes and shows level 3 with TIME.
TEST(KviocFormats, DbprSortsFieldsInCellsWithLinkTypes) {
  ScratchDir dir;
  dir.write("p.db", kPlatformRecords);
  dir.write("more.db", kMoreRecords);
  // Without iocInit a link to another record is still an unresolved PV_LINK. The run further down
  // expects the same link as DB_LINK, after iocInit has found its target.
  Outcome before =
      runKvioc(dir, {"-x", loadCommands({"p.db", "more.db"}, false), "-x", "dbpr t:in 1"});
  EXPECT_TRUE(contains(before.out, "INP:PV_LINK t:ao.VAL NPP NMS")) << before.out;

  // Both reports come from one run; the line == between them marks where to cut.
  Outcome run = runKvioc(dir, {"-x", formatCommands(), "-x", "dbpr t:ao 1; echo ==; dbpr t:in 1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> ao = cellsOf(run.out.substr(0, run.out.find("==\n")));
  // The 3 skips the mark with its newline.
  const std::vector<std::string> in = cellsOf(run.out.substr(run.out.find("==\n") + 3));
  // A link without a target is a CONSTANT, with its text after it when it has one. DTYP and LINR
  // are shown by the text of their menu choice, not by number.
  for (const char* cell :
       {"DOL:CONSTANT", "FLNK:CONSTANT 0", "DTYP: Soft Channel", "BKPT: 00", "SCAN: Passive",
        "SDIS:CONSTANT", "EGU: mm", "PREC: 3", "ASG:", "LINR: NO CONVERSION"}) {
    EXPECT_TRUE(has(ao, cell)) << cell << "\n" << run.out;
  }
  // The defaults are written out: t:ao in the database becomes t:ao.VAL NPP NMS. FLNK names a
  // record only, so it shows neither field nor options.
  for (const char* cell : {"INP:DB_LINK t:ao.VAL NPP NMS", "FLNK:DB_LINK t:lo",
                           "SDIS:DB_LINK t:bo.VAL PP MS", "TSEL:CONSTANT 0"}) {
    EXPECT_TRUE(has(in, cell)) << cell << "\n" << run.out;
  }
  std::vector<std::string> names = namesOf(ao);
  // Sorted by the names alone: whole cells could compare differently because of what follows the
  // name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << run.out;
  for (const char* name : {"VAL", "OUT", "HOPR", "NAME"}) EXPECT_TRUE(has(names, name)) << name;
  for (const char* name : {"ROFF", "TIME", "PROC", "RSET"}) {  // interest 2 and more
    EXPECT_FALSE(has(names, name)) << name;
  }

  // dbtr processes the record and then prints it at level 3, hence the fields that level 1 must
  // not show above.
  Outcome traced = runKvioc(dir, {"-x", formatCommands(), "-x", "dbtr t:ao"});
  ASSERT_EQ(traced.status, 0) << traced.err;
  const std::vector<std::string> cells = cellsOf(traced.out);
  names = namesOf(cells);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << traced.out;
  for (const char* name : {"ROFF", "TIME", "PROC"}) EXPECT_TRUE(has(names, name)) << name;
  EXPECT_FALSE(has(names, "RSET")) << "interest 4";
  EXPECT_TRUE(has(cells, "IVOA: Continue normally")) << traced.out;
  // Processing has cleared the alarm that a record has after loading.
  EXPECT_TRUE(has(cells, "SEVR: NO_ALARM")) << traced.out;
  // TIME with nanoseconds spills over two cells.
  const std::size_t at = traced.out.find("TIME: ");
  // substr with npos would throw, so the test stops here with a plain failure.
  ASSERT_NE(at, std::string::npos);
  // The name with its colon and blank takes 6 characters and the stamp 29, together 35, which are
  // padded to 40, the end of the second cell. A cell of 20 columns would have cut it.
  EXPECT_TRUE(hasShape(traced.out.substr(at, 40), "TIME: dddd-dd-dd dd:dd:dd.ddddddddd     "))
      << traced.out.substr(at, 60);
}

TEST(KviocDatabase, RecordErrorsGoToStandardErrorBesideTheCommandsError) {
  ScratchDir dir;
  dir.write("t.db", kTwoRecords);
  // Writing SNAM makes the record look the routine up, so one command produces two messages: the
  // record's own and that of dbpf.
  Outcome run = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x", "dbpf t:a.SNAM noSuchRoutine"});
  EXPECT_TRUE(contains(run.err, "Subroutine not found PV: t:a kelVoxRecord(special)")) << run.err;
  // The newline in front shows that dbpf's message begins a line of its own, after the record's.
  EXPECT_TRUE(contains(run.err, "\ndbpf: t:a.SNAM")) << run.err;
  EXPECT_EQ(run.status, 1);
}

TEST(KviocDatabase, DumpRecordTypeListsEveryFieldWithTypeSizeAndOffset) {
  ScratchDir dir;
  // Only the definitions are needed, so no database is loaded and iocInit is left out.
  Outcome run = runKvioc(dir, {"-x", loadCommands({}, false), "-x", "dbDumpRecordType kelVox"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("recordtype(kelVox): 308 fields, record size ", 0), 0u) << run.out;
  // One heading and one line for each of the 308 fields.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 309);
  // The leading newline ties each text to the start of a line. Fields are numbered from 0, so the
  // last is 307. Only the first offset is given, as NAME starts the record; the later ones are
  // left open.
  for (const char* line : {"\n   0 NAME  DBF_STRING    size     61 offset       0\n",
                           "\n  43 VERS  DBF_DOUBLE    size      8 offset ",
                           "\n 307 TOVU  DBF_ULONG     size      4 offset "}) {
    EXPECT_TRUE(contains(run.out, line)) << line;
  }
  // This run loads no definitions at all, so even a type of the platform's own is unknown.
  Outcome unknown = runKvioc(dir, {"-x", "dbDumpRecordType ai"});
  EXPECT_TRUE(contains(unknown.err, "unknown record type 'ai'")) << unknown.err;
}

// Lines "<pv padded to 30> <YYYY-MM-DD HH:MM:SS.ffffff> <value>[ STAT SEVR]"
// in text; with value null, lines of pv with any value.
int monitorLines(const std::string& text, const std::string& pv, const char* value = nullptr) {
  // Names shorter than 30 characters are padded, longer ones are not cut; one blank follows in
  // both cases. The subtraction is guarded because size() is unsigned and would wrap.
  const std::string head = pv + std::string(pv.size() < 30 ? 30 - pv.size() : 0, ' ') + " ";
  const std::string stamp = "dddd-dd-dd dd:dd:dd.dddddd";
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The least a line can have is the head, the stamp, a blank and one character of value. This
    // also keeps the substr calls below inside the line.
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + stamp.size() + 2) {
      continue;
    }
    const bool stamped = hasShape(line.substr(head.size(), stamp.size()), stamp);
    std::string rest = line.substr(head.size() + stamp.size());
    // The value must be all of the rest or be followed by a blank: 7 does not match 70, but "7 UDF
    // INVALID" counts, because the alarm pair may come after the value.
    if (stamped && (value == nullptr || rest == std::string(" ") + value ||
                    rest.rfind(std::string(" ") + value + " ", 0) == 0)) {
      ++count;
    }
  }
  return count;
}

TEST(KviocDatabase, MonitorPrintsTheValueNowAndAtEachEventCamonitorStyle) {
  ScratchDir dir;
  dir.write("t.db", kTwoRecords);
  // PHAS starts at 2, goes to 7 while it is monitored and to 8 after its monitor is gone, so
  // exactly two lines of it may appear. The final dbunmon without a name comes while the monitor
  // on A is still there.
  Outcome run = runKvioc(dir, {"-x", loadCommands({"t.db"}), "-x",
                               "dbmon t:a.PHAS; dbmon t:a.A; dbpf t:a.PHAS 7; dbunmon t:a.PHAS; "
                               "dbpf t:a.PHAS 8; dbunmon"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(monitorLines(run.out, "t:a.PHAS", "2"), 1) << run.out;  // the value at dbmon
  EXPECT_EQ(monitorLines(run.out, "t:a.PHAS", "7"), 1) << run.out;
  EXPECT_EQ(monitorLines(run.out, "t:a.A", "3 0 0 0"), 1) << run.out;  // count, elements
  // After dbunmon no further events of that field.
  EXPECT_EQ(monitorLines(run.out, "t:a.PHAS"), 2) << run.out;
  // The put after dbunmon did take effect; only its event was not printed.
  EXPECT_TRUE(contains(run.out, "DBR_SHORT:          8         0x8\n")) << run.out;
}

// kvioc reading commands from a pipe that stays open, to see what it prints
// while it waits for the next command.
class PipedKvioc {
 public:
  // When a pipe or the fork fails, pid_ stays negative and finish returns -1, which no test takes
  // for success. Standard error is not redirected and shows up with the test's own.
  explicit PipedKvioc(ScratchDir& dir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string program = std::string(KV_BIN_DIR) + "/kvioc";
    pid_ = ::fork();
    if (pid_ == 0) {
      // As in runKvioc, the child must leave by _exit. It also closes its copies of the test's
      // ends: with its own copy of the input's write end open, kvioc would never see end of file.
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The ends that the child uses are closed here by now. If the test kept the write end of the
    // output open, reading would not come to an end after kvioc has gone.
    toShell_ = in[1];
    fromShell_ = out[0];
  }
  // Ends and reaps kvioc also when a test returns early; after an explicit finish it does nothing.
  ~PipedKvioc() { finish(); }

  // Does nothing when the start failed and there is no pipe to write to.
  void send(const std::string& text) {
    if (toShell_ >= 0 && ::write(toShell_, text.data(), text.size()) < 0) ADD_FAILURE();
  }
  // Reads standard output until done(output) or the time is up.
  bool readUntil(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    // Output that has already come is looked at before the time is. Each pass counts as 50 ms even
    // when poll returned sooner, so timeoutMs really bounds the number of passes: 5000 allows 100
    // reads.
    for (int waited = 0; !done(out_); waited += 50) {
      if (waited >= timeoutMs) return false;
      pollfd p{fromShell_, POLLIN, 0};
      // Each wait is short, so the condition and the limit are looked at again even when kvioc
      // prints nothing.
      if (::poll(&p, 1, 50) > 0) {
        char buffer[4096];
        ssize_t n = ::read(fromShell_, buffer, sizeof buffer);
        // End of file or an error: nothing more will come, so what was read so far decides.
        if (n <= 0) return done(out_);
        out_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  // Ends the input and returns the exit status.
  int finish() {
    if (pid_ <= 0) return -1;
    ::close(toShell_);
    readUntil([](const std::string&) { return false; }, 0);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    ::close(fromShell_);
    // Marks kvioc as reaped, so that the destructor does not wait a second time or close
    // descriptor numbers that may belong to something else by then.
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int toShell_ = -1, fromShell_ = -1;
  // Keeps all output since the start, so a condition given to readUntil sees earlier lines too,
  // not only the newest piece.
  std::string out_;
};

TEST(KviocDatabase, MonitorPrintsScanEventsWhileTheShellWaitsForInput) {
  ScratchDir dir;
  // The record processes ten times a second by itself and is set to post its value each time,
  // changed or not, so events come without any put.
  dir.write("scan.db",
            "record(kelVox, \"t:scan\") {\n"
            "  field(SCAN, \".1 second\")\n"
            "  field(EFLG, \"ALWAYS\")\n"
            "}\n");
  PipedKvioc shell(dir);
  std::string commands = loadCommands({"scan.db"});
  // Standard input takes one command per line here, so the text made for -x is split the way kvioc
  // splits it and sent line by line.
  for (const std::string& c : kv::shell::splitCommands(commands + "; dbmon t:scan.VALA")) {
    shell.send(c + "\n");
  }
  // No further command comes: later lines are the printer thread's.
  EXPECT_TRUE(shell.readUntil(
      [](const std::string& out) { return monitorLines(out, "t:scan.VALA") >= 3; }, 5000))
      << shell.out();
  // Sent only after the lines were seen, so the shell was waiting for input all that time.
  shell.send("exit\n");
  EXPECT_EQ(shell.finish(), 0);
}

// --- start-up scripts as the platform's applications write them -----------------

// An application tree as the platform's makeBaseApp lays it out: dbd/, db/,
// iocBoot/<ioc>/st.cmd with envPaths, the definitions in the application's
// own .dbd (with a routine library's registrar).
void writeApplication(ScratchDir& dir) {
  const std::string src = KV_SOURCE_DIR;
  // Each directory comes after its parent, as mkdir creates only one level.
  for (const char* sub : {"/dbd", "/db", "/iocBoot", "/iocBoot/iocmyApp"}) {
    ::mkdir((dir.path() + sub).c_str(), 0755);
  }
  // Copies the platform's definitions beside myApp.dbd, which includes them by bare name, so the
  // application needs nothing from the source tree when it runs.
  if (DIR* d = ::opendir((src + "/dbd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The length check keeps the subtraction from wrapping for short names such as "." and "..".
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dbd") == 0) {
        dir.write("dbd/" + name, readFile(src + "/dbd/" + name));
      }
    }
    ::closedir(d);
  }
  dir.write("dbd/kelVoxRecord.dbd", readFile(src + "/src/rec/kelVoxRecord.dbd"));
  // The registrar line works only once the library that holds it is loaded; st.cmd does both
  // dlload before it reads this file.
  dir.write(
      "dbd/myApp.dbd",
      "include \"base.dbd\"\ninclude \"kelVoxRecord.dbd\"\nregistrar(kvUserIocshRegistrar)\n");
  // SYS has a default, so the prefix of a record shows whether the substitutions gave a value for
  // it. The macro in the comment has one in every row too, otherwise it would cause a warning.
  dir.write("db/chan.db",
            "# one channel: $(N)\n"
            "record(kelVox, \"$(SYS=u:)ch$(N)\") {\n"
            "  field(DESC, \"$(DESC)\")\n"
            "}\n");
  dir.write("db/myApp.db", "record(kelVox, \"$(P)main\") {\n  field(DESC, \"$(user)\")\n}\n");
  // Both ways to give rows: values by the order of a pattern, and name=value pairs. The global
  // stands between the two blocks and holds from there on: the first two records keep the default
  // u:, the third gets t:. A comma inside quotes belongs to the value.
  dir.write("db/user.substitutions",
            "# the channels\n"
            "file \"db/chan.db\" {\n"
            "  pattern { N, DESC }\n"
            "  { 1, \"first channel\" }\n"
            "  { 2, second }\n"
            "}\n"
            "global { SYS = \"t:\" }\n"
            "file db/chan.db {\n"
            "  { N=3, DESC=\"third, with a comma\" }\n"
            "}\n");
  // TOP is the scratch directory, known only at run time. KELVOX is the parent of the library
  // directory, because st.cmd adds /lib to it again.
  dir.write("iocBoot/iocmyApp/envPaths",
            "epicsEnvSet(\"IOC\",\"iocmyApp\")\n"
            "epicsEnvSet(\"TOP\",\"" +
                dir.path() +
                "\")\n"
                "epicsEnvSet(\"KELVOX\",\"" +
                std::string(KV_LIB_DIR) + "/..\")\n");
  // The script changes to TOP before it loads anything, since its paths are relative to it, and
  // back to its own directory before iocInit, so dbl.out lands beside it. The line with seq starts
  // with '#' and is therefore only a comment.
  dir.write("iocBoot/iocmyApp/st.cmd",
            "#!../../bin/linux-x86_64/myApp\n"
            "\n"
            "## You may have to change myApp to something else\n"
            "## everywhere it appears in this file\n"
            "\n"
            "< envPaths\n"
            "\n"
            "cd \"${TOP}\"\n"
            "\n"
            "## Register all support components\n"
            "dlload \"$(KELVOX)/lib/libkelVox.so\"\n"
            "dlload \"$(KELVOX)/lib/libkvIocshUser.so\"\n"
            "dbLoadDatabase \"dbd/myApp.dbd\"\n"
            "myApp_registerRecordDeviceDriver pdbbase\n"
            "\n"
            "## Load record instances\n"
            "dbLoadTemplate \"db/user.substitutions\"\n"
            "dbLoadRecords(\"db/myApp.db\",\"user=me,P=$(IOC):\")\n"
            "\n"
            "cd \"${TOP}/iocBoot/${IOC}\"\n"
            "iocInit\n"
            "\n"
            "## Start any sequence programs\n"
            "#seq sncxxx,\"user=me\"\n"
            "dbl > dbl.out\n"
            "showArgs $(IOC) \"$(TOP=none)\"\n");
}

TEST(KviocStartup, APlatformApplicationsScriptRunsUnchanged) {
  ScratchDir dir;
  writeApplication(dir);
  // The cd has to come first: st.cmd reads envPaths from the current directory.
  Outcome run = runKvioc(dir, {"-x",
                               "cd iocBoot/iocmyApp; < st.cmd; dbgf t:ch3.DESC; "
                               "dbgf u:ch1.DESC; dbgf iocmyApp:main.DESC"});
  // Empty, so no line of the script was unknown and no macro undefined.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, "myApp_registerRecordDeviceDriver: nothing to do")) << run.out;
  // TOP is set, so its default none is not used.
  EXPECT_TRUE(contains(run.out, "[iocmyApp][" + dir.path() + "]\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "\"third, with a comma\"")) << run.out;
  EXPECT_TRUE(contains(run.out, "\"first channel\"")) << run.out;
  EXPECT_TRUE(contains(run.out, "\"me\"")) << run.out;
  // The order is that of loading: the rows of the substitutions first, then myApp.db. The prefixes
  // show that the global did not reach back to the rows before it.
  EXPECT_EQ(readFile(dir.file("iocBoot/iocmyApp/dbl.out")), "u:ch1\nu:ch2\nt:ch3\niocmyApp:main\n");
}

// A bad line of a .substitutions file is named with its file and line; the
// rows before it are loaded, the shell goes on.
TEST(KviocStartup, BadSubstitutionsAreReportedWithFileAndLine) {
  ScratchDir dir;
  dir.write("r.db", "record(kelVox, \"s:$(N)\") {\n}\n");
  const std::pair<const char*, const char*> cases[] = {
      {"file r.db {\n  pattern { N }\n  { 1 }\n  { 2, 3 }\n}\n",
       "dbLoadTemplate: t.substitutions:4: more values than the 1 names of the pattern"},
      {"file r.db {\n  { N=1 }\n  { N 2 }\n}\n",
       "dbLoadTemplate: t.substitutions:3: expected '=' after 'N', found '2'"},
      {"file r.db {\n  { N=1 }\n}\nfile \"r.db\n", "t.substitutions:4: unclosed quote"},
      {"file r.db {\n  { N=1 }\n}\nrecords { }\n",
       "t.substitutions:4: expected 'file' or 'global', found 'records'"},
      {"file r.db {\n  { N=1 }\n}\nfile nosuch.db {\n  { N=2 }\n}\n",
       "dbLoadTemplate: t.substitutions:5: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    dir.write("t.substitutions", text);
    // iocInit and dbl follow in the same text, to show that the shell goes on and the IOC still
    // starts.
    Outcome run = runKvioc(
        dir, {"-x", loadCommands({}, false), "-x", "dbLoadTemplate t.substitutions; iocInit; dbl"});
    EXPECT_TRUE(contains(run.err, message)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The row before the fault was loaded, and nothing after it.
    EXPECT_EQ(run.out, "s:1\n");
    EXPECT_EQ(run.status, 1);
  }
  Outcome missing = runKvioc(dir, {"-x", "dbLoadTemplate none.substitutions"});
  EXPECT_TRUE(contains(missing.err, "dbLoadTemplate: cannot open 'none.substitutions'"))
      << missing.err;
}

// dbLoadRecords expands each line with the platform's macro library: an
// undefined macro is left as the platform leaves it, with a warning naming
// the file, the line and the macro, and the load goes on.
TEST(KviocStartup, UndefinedMacrosInADatabaseWarnAndTheLoadGoesOn) {
  ScratchDir dir;
  dir.write("w.db",
            "# $(COMMENTED)\n"
            "record(kelVox, \"w:$(P)\") {\n"
            "  field(DESC, \"$(D)\")\n"
            "}\n");
  // D is left without a value on purpose; P is given so that the record name is complete.
  Outcome run = runKvioc(dir, {"-x", loadCommands({}, false), "-x",
                               "dbLoadRecords(w.db, \"P=1\"); iocInit; dbl; dbgf w:1.DESC"});
  EXPECT_EQ(run.err,
            "w.db:1: warning: undefined macro $(COMMENTED)\n"
            "w.db:3: warning: undefined macro $(D)\n");
  EXPECT_TRUE(contains(run.out, "w:1\n")) << run.out;
  // The text left in place of the macro is a valid string, so the field takes it.
  EXPECT_TRUE(contains(run.out, "\"$(D,undefined)\"")) << run.out;
  // Warnings alone do not make the run fail, unlike the undefined macro in a number field in the
  // test below.
  EXPECT_EQ(run.status, 0);
}

TEST(KviocDatabase, DbLoadRecordsSubstitutesMacros) {
  ScratchDir dir;
  dir.write("m.db",
            "record(kelVox, \"$(P)r\") {\n"
            "  field(DESC, \"$(D=default text)\")\n"
            "  field(PHAS, \"${N}\")\n"
            "}\n");
  // Three loads of one file: defaults used, defaults replaced with the prefix taken from the
  // environment, and N left out. In the third the text that stays for ${N} is no number, so PHAS
  // cannot take it and that load fails.
  Outcome run = runKvioc(dir, {"-x", loadCommands({}, false), "-x",
                               "dbLoadRecords(m.db, \"P=x:,N=5\"); epicsEnvSet PFX y:; "
                               "dbLoadRecords m.db \"P=$(PFX),N=010,D=set\"; "
                               "dbLoadRecords(m.db, \"P=z:\"); iocInit; dbl; "
                               "dbgf x:r.DESC; dbgf x:r.PHAS; dbgf y:r.DESC; dbgf y:r.PHAS"});
  // z:r is listed although its load failed, as the record existed before the bad field. N=010
  // reads as 8: a leading zero means octal.
  EXPECT_EQ(run.out,
            "x:r\ny:r\nz:r\n"
            "DBR_STRING:          \"default text\"\nDBR_SHORT:          5         0x5\n"
            "DBR_STRING:          \"set\"\nDBR_SHORT:          8         0x8\n");
  // The undefined macro is named, with the file and line.
  EXPECT_TRUE(contains(run.err, "m.db:3")) << run.err;
  EXPECT_TRUE(contains(run.err, "N")) << run.err;
  // From the third load only; the other two are good.
  EXPECT_EQ(run.status, 1);
}

TEST(KviocDatabase, BadDbFileIsReportedWithFileAndLineAndEarlierRecordsStay) {
  ScratchDir dir;
  dir.write("good.db", "record(kelVox, \"t:good\") {\n  field(DESC, \"kept\")\n}\n");
  const std::pair<const char*, const char*> badFiles[] = {
      {"record(kelVox, \"t:first\") {\n"
       "  field(DESC, \"also kept\")\n"
       "}\n"
       "record(kelVox, \"t:bad\") {\n"
       "  field(PHAS, \"notanumber\")\n"
       "}\n",
       "bad.db:5"},
      {"record(kelVox, \"t:first\") {\n"
       "  field(DESC, \"also kept\")\n"
       "}\n"
       "record(kelVox, \"t:syntax\") {\n"
       "  field(DESC \"missing comma\")\n"
       "}\n",
       "bad.db:5"},
  };
  for (const auto& [text, where] : badFiles) {
    SCOPED_TRACE(text);
    dir.write("bad.db", text);
    // iocInit runs although bad.db failed, so the fields can be read afterwards.
    Outcome run = runKvioc(dir, {"-x", loadCommands({"good.db", "bad.db"}), "-x",
                                 "dbgf t:good.DESC; dbgf t:first.DESC"});
    EXPECT_TRUE(contains(run.err, where)) << run.err;
    EXPECT_TRUE(contains(run.err, "dbLoadRecords: ")) << run.err;
    // The opening quote is part of the text, so only t:good with "kept" matches, not the "also
    // kept" of the other record.
    EXPECT_TRUE(contains(run.out, "DBR_STRING:          \"kept\"\n")) << run.out;
    EXPECT_EQ(run.status, 1);
  }
}

// Error lines that would repeat a huge or binary input show it cut, with its
// size, and escaped; a dbpf that does not fit the array says so instead of
// keeping the first elements silently.
TEST(KviocDatabase, HostileInputGetsShortMessages) {
  ScratchDir dir;
  dir.write("t.db", kTwoRecords);
  // The mark that stands in a message where the input was cut, after its first 40 characters.
  const std::string cut = "\xe2\x80\xa6";
  const std::string x40(40, 'x');
  // A case has either a bad database or a bad command; the other one is empty.
  struct Case {
    std::string db;  // loaded after t.db
    std::string commands;
    std::string err;  // in the error line
  } cases[] = {
      {"record(kelVox, \"" + std::string(100000, 'x') + "\") {}\n", "",
       "record name '" + x40 + cut + "' (100000 bytes) is longer than 60 characters"},
      {std::string("record(kelVox, \"a\0b\") {}\n", 24), "",
       "record name 'a\\0b' has the character '\\0'"},
      {"record(kelVox, \"r\") { field(" + std::string(1000000, 'F') + ", 1) }\n", "",
       "field \"" + std::string(40, 'F') + cut + "\" (1000000 bytes): no such field"},
      {"record(kelVox, \"r\") { field(PHAS, \"" + std::string(100000, '9') + "\") }\n", "",
       "field PHAS: \"" + std::string(40, '9') + cut +
           "\" (100000 bytes) is not a valid DBF_SHORT"},
      {"record(" + std::string(100000, 't') + ", \"r\") {}\n", "",
       "unknown record type \"" + std::string(40, 't') + cut + "\" (100000 bytes)"},
      {std::string(100000, 's') + "\n", "",
       "unknown statement '" + std::string(40, 's') + cut + "' (100000 bytes)"},
      {"", "dbpf t:a.A 1 2 3 4", "dbpf: t:a.A: 4 elements given, the field holds 3"},
      {"", "dbgf " + std::string(100000, 'p'),
       "dbgf: PV '" + std::string(40, 'p') + cut + "' (100000 bytes) not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The database texts go through a file because one of them has a million bytes, more than
    // Linux takes as one argument. The long command, with 100000 bytes, still fits in an -x.
    dir.write("bad.db", c.db);
    std::vector<std::string> dbs = {"t.db"};
    // Loaded after t.db, whose records are then there whatever happens to this file.
    if (!c.db.empty()) dbs.push_back("bad.db");
    std::vector<std::string> args = {"-x", loadCommands(dbs)};
    // The dbgf added at the end reads the array after the failed command, for the check below.
    if (!c.commands.empty()) args.insert(args.end(), {"-x", c.commands + "; dbgf t:a.A"});
    Outcome run = runKvioc(dir, args);
    EXPECT_TRUE(contains(run.err, c.err)) << run.err.substr(0, 300);
    // A bad database must give one line as well, with no further errors from the iocInit after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
    EXPECT_LT(run.err.size(), 240u);
    if (!c.commands.empty()) {
      // The array is unchanged: the put of four elements did not store the first three.
      EXPECT_TRUE(contains(run.out, "DBR_DOUBLE[3]:      0 0 0\n")) << run.out;
    }
  }
}

}  // namespace

// The demo application in kvioc, seen by pyepics: samples written by a
// client reach the kelVox statistics, the ai and ao on its outputs and the
// calc records, with their alarms, units, limits and state names; a CP link
// through kvioc's own server carries the mean's severity on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "free_port.h"
#include "scratch_dir.h"
#include "test_host.h"

namespace kv::test {
namespace {

// kvioc running the demo database, serving on `port`, until destroyed.
class DemoIoc {
 public:
  // Writes the start-up script and starts kvioc in a child process. The constructor returns
  // without waiting for the server, so a client has to wait for its connection itself.
  DemoIoc(int port, const ScratchDir& dir) {
    script_ = dir.file("demo.cmd");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the fork. The final sleep keeps kvioc serving although its standard input is
    // empty, and limits how long it sleeps there if it is not stopped earlier.
    std::ofstream(script_) << "dlload " KV_LIB_DIR "/libkelVox.so\n"
                           << "dlload " KV_LIB_DIR "/libdemo.so\n"
                           << "dbLoadDatabase(\"demo.dbd\", \"" KV_DBD_DIR ":" KV_SOURCE_DIR
                              "/src/rec:" KV_SOURCE_DIR "/examples/demo\")\n"
                           << "dbLoadRecords(\"" KV_SOURCE_DIR
                              "/examples/demo/demo.db\", \"P=demo:\")\n"
                           << "iocInit\nepicsThreadSleep 60\n";
    const std::string p = std::to_string(port), beacon = std::to_string(port + 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Set after the fork, these variables reach kvioc and leave the environment of the test
      // process as it was.
      setenv("EPICS_CAS_SERVER_PORT", p.c_str(), 1);
      setenv("EPICS_CAS_BEACON_PORT", beacon.c_str(), 1);
      // Its own CA links find its own server.
      setenv("EPICS_CA_SERVER_PORT", p.c_str(), 1);
      setenv("EPICS_CA_REPEATER_PORT", beacon.c_str(), 1);
      setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
      setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
      if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) {
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test process.
        _exit(127);
      }
      const std::string program = KV_BIN_DIR "/kvioc";
      ::execl(program.c_str(), program.c_str(), script_.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails, since a successful call does not return.
      _exit(127);
    }
  }
  // Stops kvioc and reaps it, so no child is left behind when the test ends. The check matters:
  // kill with a pid of -1 would signal every process the user may signal.
  ~DemoIoc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::string script_;
  // Stays -1 if the fork fails, which the destructor takes as nothing to stop.
  pid_t pid_ = -1;
};

// Runs a pyepics script against the port; its standard output.
std::string runPython(int port, const std::string& body, int* status) {
  ScratchDir dir("kv-demo");
  const std::string script = dir.write("client.py", body);
  // The assignments before the command apply to this client alone. Standard error joins the output
  // so that a Python traceback shows up in the failure message, and timeout ends a client that
  // hangs.
  const std::string command =
      "EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_SERVER_PORT=" +
      std::to_string(port) + " EPICS_CA_REPEATER_PORT=" + std::to_string(port + 1) +
      " timeout 60 /usr/bin/python3 -u " + script + " 2>&1";
  std::string out;
  // Output is read to its end before pclose collects the exit status. If popen fails, *status is
  // not touched, so the caller must preset it to a failing value.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    *status = pclose(pipe);
  }
  return out;
}

TEST(Demo, ClientsSeeTheApplicationWithAlarmsAndDisplayData) {
  // Checks the same interpreter that runPython uses. A missing module fails the test here with a
  // hint instead of showing up later as missing output.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import epics' >/dev/null 2>&1"), 0)
      << "python3-pyepics is missing: apt-get install -y python3-pyepics";
  const int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  ScratchDir dir("kv-demo");
  // Declared after dir, so it is destroyed first and kvioc has stopped before the directory object
  // holding its script goes away.
  DemoIoc ioc(port, dir);
  int status = -1;
  const std::string out = runPython(port, R"(
import time, epics
mean = epics.PV('demo:mean', form='ctrl')
if not mean.wait_for_connection(timeout=20):
    print('no connection')
    raise SystemExit(1)
epics.caput('demo:samples', [1, 2, 3, 4], wait=True, timeout=5)
time.sleep(0.2)
m = mean.get_with_metadata(form='ctrl', timeout=5)
print('mean', m['value'], m['severity'], m['units'], m['precision'],
      m['upper_warning_limit'], m['upper_alarm_limit'], m['upper_disp_limit'])
p = epics.PV('demo:peak', form='ctrl').get_with_metadata(form='ctrl', timeout=5)
print('peak', p['value'], p['upper_ctrl_limit'], p['lower_ctrl_limit'])
s = epics.PV('demo:spread').get_with_metadata(timeout=5)
print('spread', s['value'], s['severity'])
epics.caput('demo:samples', [1, 2, 3, 40], wait=True, timeout=5)
time.sleep(0.2)
print('limited', epics.caget('demo:peak'), epics.caget('demo:mean.STAT', as_string=True))
deadline = time.time() + 5
state = None
while time.time() < deadline:
    state = epics.caget('demo:alarmed', as_string=True)
    if state == 'alarm':
        break
    time.sleep(0.1)
b = epics.PV('demo:alarmed', form='ctrl').get_with_metadata(form='ctrl', timeout=5)
print('alarmed', state, list(b['enum_strs']), b['severity'])
)",
                                    &status);
  EXPECT_EQ(status, 0) << out;
  // The mean of 1 to 4 is 2.5, between the warning limit 2.0 and the alarm limit 3.0, hence
  // severity 1 (MINOR).
  EXPECT_NE(out.find("mean 2.5 1 V 3 2.0 3.0 10.0"), std::string::npos) << out;
  EXPECT_NE(out.find("peak 4.0 10.0 -10.0"), std::string::npos) << out;
  EXPECT_NE(out.find("spread 3.0 1"), std::string::npos) << out;
  // With 40 as the last sample the mean is 46 / 4 = 11.5, above the limit of 3, and the peak is
  // held at its upper control limit of 10.
  EXPECT_NE(out.find("limited 10.0 HIHI"), std::string::npos) << out;
  // This state arrives through a CA link some time after the put, which is why the script polls
  // for up to five seconds instead of reading once.
  EXPECT_NE(out.find("alarmed alarm ['ok', 'alarm'] 1"), std::string::npos) << out;
}

// A kvioc script run to its end against its own server; its output.
std::string runKvioc(int port, const std::string& db, const std::string& commands) {
  // Unlike DemoIoc, this blocks until kvioc has run the script and exited; the empty standard
  // input gives it nothing to read afterwards. Callers judge the run by its text, as the exit
  // status is not passed on.
  ScratchDir dir("kv-async");
  const std::string base = dir.file("async");
  std::ofstream(base + ".db") << db;
  std::ofstream(base + ".cmd") << "dbLoadDatabase(\"" KV_DBD_DIR "/base.dbd\")\n"
                               << "dbLoadRecords(\"" << base << ".db\")\niocInit\n"
                               << commands;
  const std::string p = std::to_string(port), beacon = std::to_string(port + 1);
  const std::string command =
      "EPICS_CAS_SERVER_PORT=" + p + " EPICS_CAS_BEACON_PORT=" + beacon +
      " EPICS_CA_SERVER_PORT=" + p + " EPICS_CA_REPEATER_PORT=" + beacon +
      " EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1 timeout 60 " + KV_BIN_DIR +
      "/kvioc " + base + ".cmd </dev/null 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// Async Soft Channel over a CA link: the record completes, and only then
// runs its forward link, once the target has processed the put; without a
// connection it finishes at once with LINK/INVALID.
TEST(AsyncSoftChannel, CompletesWhenTheTargetHasProcessed) {
  const int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  // The first sleep gives the CA links time to connect before the put, the second lets the
  // completion come back. For "lost" there is no sleep, so its PACT of 0 shows that it did not
  // stay active waiting for a connection.
  const std::string out = runKvioc(port, R"(
record(ao, "a") { field(DTYP, "Async Soft Channel") field(OUT, "t CA") field(FLNK, "after") }
record(ai, "t") {}
record(calc, "after") { field(INPA, "t") field(CALC, "A") }
record(longout, "lost") { field(DTYP, "Async Soft Channel") field(OUT, "nowhere CA") }
)",
                                   "epicsThreadSleep 1.5\n"
                                   "dbpf a 5\n"
                                   "epicsThreadSleep 1\n"
                                   "dbgf t\n"
                                   "dbgf after\n"
                                   "dbgf a.PACT\n"
                                   "dbpf lost 1\n"
                                   "dbgf lost.STAT\n"
                                   "dbgf lost.PACT\n");
  // The echoed command is part of the search, tying the value to its own dbgf. A 5 here means the
  // forward link ran after t had taken the new value; run earlier, the calc would have read the
  // old one.
  EXPECT_NE(out.find("dbgf after\nDBR_DOUBLE:         5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dbgf a.PACT\nDBR_UCHAR:          0         0x0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dbgf lost.STAT\nDBR_STRING:          \"LINK\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dbgf lost.PACT\nDBR_UCHAR:          0         0x0\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace kv::test

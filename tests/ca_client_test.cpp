// The Channel Access server against a real client: Debian's pyepics (on the
// platform's libca) in a fresh process per server, on 127.0.0.1 with a port
// of its own. Every field type through caget/caput, channel buffers of every
// type, arrays and their count, monitors by EFLG, routine rebinding, access
// refused by field and by access security (and changed while connected),
// and a server that goes away and comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ca_server.h"
#include "free_port.h"
#include "kelVoxRecord.h"
#include "loopback_server.h"
#include "registryFunction.h"
#include "scratch_dir.h"
#include "test_host.h"

namespace {

using kv::test::TestHost;

// pyepicsInstalled spells this path out again, so the two must change together; otherwise the
// check would probe one interpreter and the tests run another.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kInstall = "apt-get install -y python3-pyepics";

// The shell's status is 0 only when the interpreter starts and the import succeeds, so a missing
// Python and a missing module both give false.
bool pyepicsInstalled() {
  return std::system("/usr/bin/python3 -c 'import epics' >/dev/null 2>&1") == 0;
}

// Looks up the effective user, which the client process started through popen inherits. No passwd
// entry gives an empty name, which the access security test rejects before it builds its rules.
std::string userName() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// A pyepics script in its own process. Lines it prints as key=JSON are
// collected; readLine lets a test act between the script's steps.
class PythonClient {
 public:
  // Writes the script, then starts it. The temporary ofstream closes at the end of its statement,
  // so the whole script is on disk before popen runs it. GO_FILE comes ahead of the prelude
  // because wait_go reads it as a global.
  PythonClient(int port, const std::string& body) {
    script_ = scratch_.file("client.py");
    errors_ = scratch_.file("client.err");
    // Only the path is fixed here. The file must not exist before go() creates it, since wait_go
    // tests for existence alone and ignores the content.
    go_ = scratch_.file("client.go");
    std::ofstream(script_) << "GO_FILE = '" << go_ << "'\n" << kPrelude << body << "\n";
    const std::string p = std::to_string(port);
    // The environment confines libca's search to loopback on this server's port, with the repeater
    // on the next one: port 40000 gives repeater 40001. timeout ends a hung script after 90 s, so
    // a blocked readLine sees end of file. Stderr goes to its own file and cannot mix with the
    // key=JSON lines.
    const std::string command =
        "EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_SERVER_PORT=" + p +
        " EPICS_CA_REPEATER_PORT=" + std::to_string(port + 1) + " timeout 90 " + kPython + " -u " +
        script_ + " 2>" + errors_;
    // If popen fails, pipe_ stays null: readLine then returns false and finish returns the initial
    // -1, so a check for status 0 fails.
    pipe_ = popen(command.c_str(), "r");
  }
  // Waits for the child before any member is destroyed, so the script does not outlive the
  // scratch_ object that holds its files.
  ~PythonClient() { finish(); }

  // Lets a script waiting in wait_go() carry on.
  void go() { std::ofstream(go_) << "go\n"; }

  // The next line of output; false at its end.
  bool readLine(std::string* line) {
    if (!pipe_) return false;
    // One read holds up to 65535 characters including the newline. A longer line would come back
    // in pieces, each remembered as a line of its own, so scripts should print a summary of large
    // arrays, as the VALD test does with size and sum.
    char buffer[65536];
    if (!std::fgets(buffer, sizeof buffer, pipe_)) return false;
    *line = buffer;
    while (!line->empty() && line->back() == '\n') line->pop_back();
    // Every line is remembered, including those waitFor skips, so a value printed ahead of a step
    // can still be looked up by key afterwards.
    remember(*line);
    return true;
  }
  // Reads until the script prints `wanted`; false when it ends first.
  bool waitFor(const std::string& wanted) {
    // The whole line must match, which suits the bare names printed by step(). This blocks until
    // the script prints or exits; the 90 s limit on the command bounds the wait.
    std::string line;
    while (readLine(&line)) {
      if (line == wanted) return true;
    }
    return false;
  }
  // Runs the script to its end; its exit status.
  int finish() {
    // A second call returns the saved status, so the destructor can call this after a test already
    // has.
    if (!pipe_) return status_;
    std::string line;
    // Draining the output collects the remaining values and keeps the script from blocking on a
    // full pipe while pclose waits for it.
    while (readLine(&line)) {
    }
    // This is the raw wait status, not the exit code: 0 means a clean exit, while a script stopped
    // by timeout exits with 124 and shows up here as 124 * 256 = 31744.
    status_ = pclose(pipe_);
    pipe_ = nullptr;
    return status_;
  }
  // What the script printed for key (as JSON), or "<missing>".
  std::string operator[](const std::string& key) const {
    // find leaves the map unchanged for an unknown key. The unquoted "<missing>" is not valid
    // JSON, so it cannot be mistaken for something show() printed.
    auto it = values_.find(key);
    return it == values_.end() ? "<missing>" : it->second;
  }
  // Holds only the output read so far. That is all of it after finish, and also after a failed
  // waitFor, which gives up only at the end of the output.
  std::string diagnostics() const {
    std::ifstream in(errors_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return "output:\n" + all + "stderr:\n" + text;
  }

 private:
  void remember(const std::string& line) {
    lines_.push_back(line);
    // Splits at the first '=', so a value may contain more of them: "t.B=100" becomes key "t.B"
    // and value "100". A repeated key keeps its last value, and a line without '=' is kept for
    // diagnostics only.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
  }

  // Helpers placed ahead of each test's script. put_status sends text as a 40-byte DBR_STRING and
  // a number as one double, then polls up to 10 s for the completion status. Without a callback it
  // returns the negated return code, so a put that was queued (1) but never answered gives -1, not
  // success. _PUT_CB is a global because libca calls it later and ctypes needs the object kept
  // alive. put_refused counts both an exception and a result other than 1 as a refusal.
  static constexpr const char* kPrelude = R"(
import ctypes, json, sys, time
import epics
from epics import ca, dbr

def show(key, value):
    if hasattr(value, 'tolist'):
        value = value.tolist()
    if isinstance(value, bytes):
        value = value.decode()
    print(key + '=' + json.dumps(value), flush=True)

def step(name):
    print(name, flush=True)

def wait_go(timeout=30):
    import os
    deadline = time.time() + timeout
    while not os.path.exists(GO_FILE) and time.time() < deadline:
        time.sleep(0.02)

def connected(name, timeout=10):
    pv = epics.PV(name)
    if not pv.wait_for_connection(timeout=timeout):
        show(name + '.connected', False)
    return pv

# A put whose completion status the script sees (pyepics drops it).
_put_status = {}
def _on_put(args):
    _put_status['status'] = args.status
_PUT_CB = dbr.make_callback(_on_put, dbr.event_handler_args)

def put_status(name, value):
    pv = connected(name)
    _put_status.clear()
    if isinstance(value, str):
        ftype, data = dbr.STRING, ctypes.create_string_buffer(value.encode(), 40)
    else:
        ftype, data = dbr.DOUBLE, (ctypes.c_double * 1)(value)
    ret = ca.libca.ca_array_put_callback(ftype, 1, pv.chid, data, _PUT_CB, None)
    deadline = time.time() + 10
    while 'status' not in _put_status and time.time() < deadline:
        ca.poll(0.01)
    return _put_status.get('status', -ret)

def put_refused(name, value):
    try:
        return epics.caput(name, value, wait=True, timeout=5) != 1
    except Exception:  # libca refuses the write itself without write access
        return True
)";

  kv::test::ScratchDir scratch_{"kv-ca-client"};
  std::string script_, errors_, go_;
  FILE* pipe_ = nullptr;
  // Stays -1 until a child has been reaped, so a process that never started cannot pass for one
  // that exited with 0.
  int status_ = -1;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> values_;
};

// Subroutines of the test records.
long copyFirstInput(kelVoxRecord* rec) {
  // The casts take A and VALA to be DOUBLE buffers; records using this routine must not set FTA or
  // FTVA to another type. Only element 0 is copied.
  static_cast<double*>(rec->vala)[0] = static_cast<const double*>(rec->a)[0];
  return 0;
}
// The return value ends up in the record's VAL, which is how the rebinding test tells from a
// client which of the two routines ran.
long returnOne(kelVoxRecord*) { return 1; }
long returnTwo(kelVoxRecord*) { return 2; }

// Gives each test its own port, records and server. SetUp prepares the port and the routines, the
// test calls startIoc and then starts a PythonClient, and TearDown stops the server while host
// still exists.
class CaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but googletest still runs TearDown, so stopServer
    // is then called without a server having been started.
    ASSERT_TRUE(pyepicsInstalled())
        << "python3-pyepics is missing for " << kPython << ": run `" << kInstall << "` (as root)";
    port_ = kv::test::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    // Registered before any database is loaded, because records name these routines in SNAM. The
    // rebinding test relies on noSuchRoutine not being in this list.
    for (auto [name, routine] :
         {std::pair{"copyFirstInput", copyFirstInput}, std::pair{"returnOne", returnOne},
          std::pair{"returnTwo", returnTwo}}) {
      ASSERT_NE(registryFunctionAdd(name, reinterpret_cast<REGISTRYFUNCTION>(routine)), 0);
    }
  }
  void TearDown() override {
    // The server stops first, so no client is being served while the access rules change or when
    // host is destroyed afterwards.
    kv::ca::stopServer();
    ASSERT_TRUE(kv::ca::setAccessSecurityFile("").ok());
  }

  // The order matters: records are loaded, then initialised, and only then can clients reach them.
  void startIoc(const std::string& db) {
    host.loadRecords(db);
    host.init();
    startServer();
  }
  // Separate from startIoc so that a test can restart the server without reloading records. port_
  // is unchanged, so clients already running find the new server at the same address.
  void startServer() {
    kv::Status st = kv::test::startLoopbackServer(port_);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // host.getEq under the record's lock set: what a client wrote from the
  // server's thread is then read in order (also as ThreadSanitizer sees it).
  template <class T>
  void fieldEq(const std::string& pv, const T& expected) {
    // The record name is the part before the dot: "t.A" gives "t". Without a dot, find returns
    // npos and substr keeps the whole string.
    dbCommon* rec = host.record(pv.substr(0, pv.find('.')));
    ASSERT_NE(rec, nullptr);
    dbScanLock(rec);
    host.getEq<T>(pv, expected);
    dbScanUnlock(rec);
  }
  // The counter gives each file its own name (access0.acf, access1.acf), so a test can hold two
  // rule sets at once and switch between them.
  std::string writeAcf(const std::string& text) {
    return scratch_.write("access" + std::to_string(acfs_++) + ".acf", text);
  }

  TestHost host;
  int port_ = 0;
  kv::test::ScratchDir scratch_{"kv-ca-client"};
  int acfs_ = 0;
};

// One record holds channel buffers of all ten types (scalars A..J, arrays
// VALA..VALC); its own fields cover STRING, SHORT, LONG, ULONG, DOUBLE and
// MENU.
const char kTypesDb[] = R"(
record(kelVox, "t") {
  field(FTA, "STRING") field(FTB, "CHAR") field(FTC, "UCHAR") field(FTD, "SHORT")
  field(FTE, "USHORT") field(FTF, "LONG") field(FTG, "ULONG") field(FTH, "FLOAT")
  field(FTI, "DOUBLE") field(FTJ, "ENUM")
  field(FTVA, "DOUBLE") field(NOVA, "5")
  field(FTVB, "STRING") field(NOVB, "3")
  field(FTVC, "CHAR") field(NOVC, "16")
  field(FTVD, "DOUBLE") field(NOVD, "200000")
  field(PREC, "3")
}
)";

TEST_F(CaClientTest, EveryFieldTypeReadsAndWrites) {
  startIoc(kTypesDb);
  // Several values need the unsigned or wider type: 200 exceeds a signed char, 65000 a signed
  // short and 4000000000 a signed 32-bit integer, so a wrong conversion would show as a changed or
  // negative number. 1.5 and -2.25 are exact in binary, which allows comparison as text.
  PythonClient py(port_, R"(
cases = [('t.A', 'kel vox'), ('t.B', 100), ('t.C', 200), ('t.D', -1234), ('t.E', 65000),
         ('t.F', -100000), ('t.G', 4000000000), ('t.H', 1.5), ('t.I', -2.25), ('t.J', 7),
         ('t.DESC', 'a description'), ('t.PREC', 4), ('t.VAL', -42), ('t.LFLG', 1),
         ('t.SNAM', 'returnOne')]
for name, value in cases:
    show(name + '.put', epics.caput(name, value, wait=True, timeout=10))
    show(name, epics.caget(name, timeout=10))
for name in ['t.A', 't.G', 't.E', 't.LFLG', 't.VERS']:
    show(name + '.type', ca.field_type(connected(name).chid))
show('t.LFLG.string', epics.caget('t.LFLG', as_string=True))
show('t.VERS', epics.caget('t.VERS'))
show('t.NOVD', epics.caget('t.NOVD'))
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  const std::map<std::string, std::string> expected = {
      {"t.A", "\"kel vox\""},
      {"t.B", "100"},
      {"t.C", "200"},
      {"t.D", "-1234"},
      {"t.E", "65000"},
      {"t.F", "-100000"},
      {"t.G", "4000000000.0"},
      {"t.H", "1.5"},
      {"t.I", "-2.25"},
      {"t.J", "7"},
      {"t.DESC", "\"a description\""},
      {"t.PREC", "4"},
      {"t.VAL", "-42"},
      {"t.LFLG", "1"},
      {"t.SNAM", "\"returnOne\""},
  };
  // Checks the put result and the read-back separately, so a write that reports success but stores
  // something else still fails.
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(py[name + ".put"], "1") << name << "\n" << py.diagnostics();
    EXPECT_EQ(py[name], value) << name;
  }
  // Native types as the README documents them.
  EXPECT_EQ(py["t.A.type"], "0");     // STRING
  EXPECT_EQ(py["t.G.type"], "6");     // ULONG as DOUBLE
  EXPECT_EQ(py["t.E.type"], "5");     // USHORT as LONG
  EXPECT_EQ(py["t.LFLG.type"], "3");  // MENU as ENUM
  EXPECT_EQ(py["t.VERS.type"], "6");
  // The loop in the script left LFLG at 1, and READ is the choice with that index.
  EXPECT_EQ(py["t.LFLG.string"], "\"READ\"");
  EXPECT_EQ(py["t.VERS"], "1.6");
  EXPECT_EQ(py["t.NOVD"], "200000.0");
  // What the clients wrote is what the database holds.
  fieldEq<std::string>("t.A", "kel vox");
  // Compares the stored 32-bit value itself: on the wire it travelled as a double, which
  // represents every 32-bit integer exactly.
  fieldEq<epicsUInt32>("t.G", 4000000000u);
  fieldEq<epicsFloat32>("t.H", 1.5f);
  fieldEq<std::string>("t.SNAM", "returnOne");
}

TEST_F(CaClientTest, ArraysAndAShortWriteThatSetsTheCount) {
  startIoc(kTypesDb);
  // Each step builds on the one before: five values fill VALA, two shorten it, and five restore
  // it. NOVA is read after both later writes to show the count going down to 2 and back up to 5.
  PythonClient py(port_, R"(
show('VALA.put', epics.caput('t.VALA', [1, 2, 3, 4, 5], wait=True))
show('VALA', epics.caget('t.VALA'))
show('VALA.short', epics.caput('t.VALA', [7, 8], wait=True))
show('NOVA', epics.caget('t.NOVA'))
show('VALA.after', epics.caget('t.VALA'))
show('VALA.nelm', connected('t.VALA').nelm)
show('VALA.full', epics.caput('t.VALA', [9, 9, 9, 9, 9], wait=True))
show('NOVA.full', epics.caget('t.NOVA'))
show('VALB.put', epics.caput('t.VALB', ['one', 'two', 'three'], wait=True))
show('VALB', epics.caget('t.VALB'))
show('VALC.put', epics.caput('t.VALC', 'text in chars', wait=True))
show('VALC', epics.caget('t.VALC', as_string=True))
big = [i * 0.5 for i in range(200000)]
show('VALD.put', epics.caput('t.VALD', big, wait=True, timeout=30))
got = epics.caget('t.VALD', timeout=30)
show('VALD.size', len(got))
show('VALD.sum', float(sum(got)))
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  EXPECT_EQ(py["VALA.put"], "1");
  EXPECT_EQ(py["VALA"], "[1.0, 2.0, 3.0, 4.0, 5.0]");
  EXPECT_EQ(py["VALA.short"], "1");
  EXPECT_EQ(py["NOVA"], "2.0");
  // The read returns two elements and not [7, 8, 3, 4, 5]: the leftovers of the first write lie
  // beyond the current count.
  EXPECT_EQ(py["VALA.after"], "[7.0, 8.0]");
  EXPECT_EQ(py["VALA.nelm"], "5") << "the channel keeps its full length";
  EXPECT_EQ(py["NOVA.full"], "5.0");
  EXPECT_EQ(py["VALB"], "[\"one\", \"two\", \"three\"]");
  // The 13 characters fit into NOVC's 16 elements, and as_string turns the character codes back
  // into text.
  EXPECT_EQ(py["VALC"], "\"text in chars\"");
  // 200000 doubles make 1,600,000 bytes, more than the 16-bit size field of a plain Channel Access
  // header can state, so this covers the large-array form in both directions.
  EXPECT_EQ(py["VALD.size"], "200000");
  // The sum of i * 0.5 for i from 0 to 199999 is 0.5 * 199999 * 200000 / 2 = 9999950000, so a
  // lost, repeated or altered element would almost surely change it.
  EXPECT_EQ(py["VALD.sum"], "9999950000.0");
  fieldEq<epicsUInt32>("t.NOVB", 3u);
}

TEST_F(CaClientTest, CtrlMetadataCarriesPrecisionAndChoices) {
  // An EGU fills all of get_units' 16 bytes; the wire carries 7 and a NUL.
  startIoc(std::string(kTypesDb) + R"(record(ai, "u") { field(EGU, "millimetres/sec") })");
  // PREC is changed through the same server while vala stays connected, and each get_ctrlvars call
  // asks again, so the later precisions show that metadata follows the record and is not fixed at
  // connection.
  PythonClient py(port_, R"(
vers = epics.PV('t.VERS', form='ctrl')
vers.wait_for_connection(10)
v = vers.get_ctrlvars()
show('VERS.precision', v['precision'])
vala = epics.PV('t.VALA', form='ctrl')
show('VALA.precision', vala.get_ctrlvars()['precision'])
for prec in (20, -2):
    epics.caput('t.PREC', prec, wait=True, timeout=10)
    show('VALA.precision.%d' % prec, vala.get_ctrlvars()['precision'])
try:
    show('J.string', ca.get(connected('t.J').chid, ftype=ca.dbr.STRING, timeout=2))
except ca.ChannelAccessGetFailure as e:
    show('J.string', 'failed %d' % e.status)
show('J', epics.caget('t.J', timeout=10))
u = epics.PV('u', form='ctrl')
u.wait_for_connection(10)
show('u.units', u.get_ctrlvars()['units'])
lflg = epics.PV('t.LFLG', form='ctrl')
lflg.wait_for_connection(10)
show('LFLG.enum_strs', list(lflg.get_ctrlvars()['enum_strs']))
show('SEVR', epics.caget('t.SEVR', as_string=True))
t = epics.PV('t.VAL', form='time')
t.wait_for_connection(10)
t.get()
show('VAL.timestamp', t.timestamp > 0)
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  // VERS reports a precision of its own, while VALA's 3 comes from the PREC field of the database
  // text.
  EXPECT_EQ(py["VERS.precision"], "1");
  EXPECT_EQ(py["VALA.precision"], "3");
  // What the record support answers, unclamped, as in the platform.
  EXPECT_EQ(py["VALA.precision.20"], "20");
  EXPECT_EQ(py["VALA.precision.-2"], "-2");
  // No enum strings: the DBR_STRING read fails, the number reads.
  EXPECT_EQ(py["J.string"], "\"failed 152\"") << "ECA_GETFAIL";
  EXPECT_EQ(py["J"], "0");
  // The unit text is 15 characters long; the first seven, "millime", are what remains beside the
  // terminating NUL.
  EXPECT_EQ(py["u.units"], "\"millime\"");
  EXPECT_EQ(py["LFLG.enum_strs"], "[\"IGNORE\", \"READ\"]");
  EXPECT_EQ(py["SEVR"], "\"INVALID\"");
}

TEST_F(CaClientTest, MonitorsFollowTheOutputEventFlag) {
  startIoc(R"(
record(kelVox, "changes") { field(SNAM, "copyFirstInput") field(EFLG, "ON CHANGE") }
record(kelVox, "always") { field(SNAM, "copyFirstInput") field(EFLG, "ALWAYS") }
)");
  // The callback looks up the global seen when it runs, not when it is created. The first PV must
  // therefore be cleared and disconnected before the next pass rebinds seen, or its events could
  // land in the second record's list. The 0.5 s pause lets the initial value arrive before the
  // first write, and the 1 s pause lets the last event in.
  PythonClient py(port_, R"(
for rec in ['changes', 'always']:
    seen = []
    pv = epics.PV(rec + '.VALA', callback=lambda value=None, **kw: seen.append(value))
    pv.wait_for_connection(10)
    time.sleep(0.5)
    for a in [1.0, 1.0, 2.0]:
        epics.caput(rec + '.A', a, wait=True)
        epics.caput(rec + '.PROC', 1, wait=True)
    time.sleep(1.0)
    show(rec, seen)
    pv.clear_callbacks()
    pv.disconnect()
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  // The leading 0.0 is the value delivered on subscribing, before any processing. The writes 1, 1,
  // 2 then add 1.0 and 2.0.
  EXPECT_EQ(py["changes"], "[0.0, 1.0, 2.0]") << "the unchanged second value is not posted";
  // One entry per PROC write after the initial value, so writing A does not by itself post VALA.
  EXPECT_EQ(py["always"], "[0.0, 1.0, 1.0, 2.0]");
}

TEST_F(CaClientTest, WritingSnamRebindsTheSubroutine) {
  startIoc(R"(record(kelVox, "s") { field(SNAM, "returnOne") })");
  // Each SNAM write is followed by processing and a read of VAL, because only the routine's result
  // shows which one is bound. put_status is used for these writes since caput would not reveal the
  // completion status.
  PythonClient py(port_, R"(
epics.caput('s.PROC', 1, wait=True)
show('first', epics.caget('s.VAL'))
show('rebind', put_status('s.SNAM', 'returnTwo'))
epics.caput('s.PROC', 1, wait=True)
show('second', epics.caget('s.VAL'))
show('unknown', put_status('s.SNAM', 'noSuchRoutine'))
show('snam', epics.caget('s.SNAM'))
epics.caput('s.PROC', 1, wait=True)
show('third', epics.caget('s.VAL'))
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  EXPECT_EQ(py["first"], "1");
  EXPECT_EQ(py["rebind"], "1");  // ECA_NORMAL
  EXPECT_EQ(py["second"], "2");
  EXPECT_EQ(py["unknown"], "160") << "ECA_PUTFAIL for a name that is not registered";
  // The refused name still stays in the field, so SNAM and the bound routine differ at this point.
  EXPECT_EQ(py["snam"], "\"noSuchRoutine\"");
  EXPECT_EQ(py["third"], "2") << "the routine bound before stays bound";
}

// Fields whose writes are refused say so in their access rights; a link
// takes new text from a client as from dbpf.
TEST_F(CaClientTest, ReadOnlyFieldsAreAnnouncedAndRefused) {
  startIoc(R"(record(kelVox, "r") { field(NOA, "3") })");
  // The rights are read from the channel first, then actual writes are tried, so what is announced
  // and what is enforced are both covered. TIME is checked through its rights alone, without a
  // get.
  PythonClient py(port_, R"(
for name in ['r.NOA', 'r.STAT', 'r.NAME', 'r.SUBL', 'r.VAL']:
    pv = connected(name)
    show(name + '.write', pv.write_access)
    show(name + '.read', pv.read_access)
show('NOA.refused', put_refused('r.NOA', 5))
show('NOA', epics.caget('r.NOA'))
show('TIME.read', bool(ca.read_access(connected('r.TIME').chid)))
show('INPB.refused', put_refused('r.INPB', 'r.VAL PP'))
show('INPB', epics.caget('r.INPB'))
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  // Read access must stay true here, which separates a read-only field from one with no access
  // such as TIME.
  for (const char* name : {"r.NOA", "r.STAT", "r.NAME"}) {
    EXPECT_EQ(py[std::string(name) + ".write"], "false") << name;
    EXPECT_EQ(py[std::string(name) + ".read"], "true") << name;
  }
  EXPECT_EQ(py["r.VAL.write"], "true");
  EXPECT_EQ(py["r.SUBL.write"], "true");
  EXPECT_EQ(py["INPB.refused"], "false");
  EXPECT_EQ(py["INPB"], "\"r.VAL PP\"");
  fieldEq<std::string>("r.INPB", "r.VAL PP");
  EXPECT_EQ(py["NOA.refused"], "true");
  EXPECT_EQ(py["NOA"], "3.0");
  EXPECT_EQ(py["TIME.read"], "false") << "a NOACCESS field gives no access at all";
  // Looks into the database as well, so the refusal is proved by the stored count and not just by
  // what the client reads back.
  fieldEq<epicsUInt32>("r.NOA", 3u);
}

TEST_F(CaClientTest, AccessSecurityByGroupUserAndRealHost) {
  const std::string user = userName();
  // An empty name would leave UAG(me) without a member, and the write to "mine" could not be
  // granted.
  ASSERT_FALSE(user.empty());
  // Each group varies one condition: MINE matches on both user and host, THEIRS fails on the user
  // and FARAWAY on the host. "plain" names no group and falls under DEFAULT, which grants reading
  // only.
  const std::string acf = writeAcf("UAG(me) { " + user + " }\nUAG(other) { someone_else }\n" +
                                   "HAG(here) { localhost }\nHAG(far) { 10.255.255.1 }\n" + R"(
ASG(DEFAULT) { RULE(1, READ) }
ASG(MINE) { RULE(1, WRITE) { UAG(me) HAG(here) } }
ASG(THEIRS) { RULE(1, WRITE) { UAG(other) } RULE(1, READ) }
ASG(FARAWAY) { RULE(1, WRITE) { HAG(far) } RULE(1, READ) }
)");
  ASSERT_TRUE(kv::ca::setAccessSecurityFile(acf).ok());
  startIoc(R"(
record(kelVox, "plain") {}
record(kelVox, "mine") { field(ASG, "MINE") }
record(kelVox, "theirs") { field(ASG, "THEIRS") }
record(kelVox, "faraway") { field(ASG, "FARAWAY") }
)");
  // The client claims the host that is allowed; only the real address counts.
  PythonClient py(port_, R"(
for rec in ['plain', 'mine', 'theirs', 'faraway']:
    show(rec + '.refused', put_refused(rec + '.VAL', 5))
    show(rec, epics.caget(rec + '.VAL'))
)");
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  EXPECT_EQ(py["plain.refused"], "true");
  EXPECT_EQ(py["plain"], "0");
  EXPECT_EQ(py["mine.refused"], "false");
  EXPECT_EQ(py["mine"], "5");
  EXPECT_EQ(py["theirs.refused"], "true");
  EXPECT_EQ(py["faraway.refused"], "true");
  fieldEq<epicsInt32>("plain.VAL", 0);
}

// Test and script take turns: the script prints a step name, the test changes the rules, and the
// script polls up to 10 s for the new rights on the channel it already holds. It never reconnects,
// so a change has to be pushed by the server.
TEST_F(CaClientTest, RightsChangesReachConnectedClients) {
  const std::string readOnly = writeAcf(
      "ASG(DEFAULT) { RULE(1, READ) }\n"
      "ASG(OPEN) { RULE(1, WRITE) }\n");
  const std::string writable = writeAcf("ASG(DEFAULT) { RULE(1, WRITE) }\n");
  ASSERT_TRUE(kv::ca::setAccessSecurityFile(readOnly).ok());
  startIoc(R"(record(kelVox, "g") {})");
  // wait_write calls ca.poll so that libca gets to deliver rights updates, and it returns the last
  // state seen, so a timeout prints the old value and fails the comparison.
  PythonClient py(port_, R"(
pv = connected('g.VAL')
def wait_write(expected):
    deadline = time.time() + 10
    while pv.write_access != expected and time.time() < deadline:
        ca.poll(0.05)
    return pv.write_access
show('before', pv.write_access)
step('ready')
show('group', wait_write(True))
step('next')
show('locked', wait_write(False))
step('again')
show('file', wait_write(True))
)");
  // Waiting for "ready" ensures the script has recorded its initial rights before the group
  // changes; otherwise "before" could already be true.
  ASSERT_TRUE(py.waitFor("ready")) << py.diagnostics();
  host.putOk<std::string>("g.ASG", "OPEN");  // the record moves to a writable group
  ASSERT_TRUE(py.waitFor("next")) << py.diagnostics();
  host.putOk<std::string>("g.ASG", "");
  ASSERT_TRUE(py.waitFor("again")) << py.diagnostics();
  ASSERT_TRUE(kv::ca::setAccessSecurityFile(writable).ok());  // new rules while running
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  EXPECT_EQ(py["before"], "false");
  EXPECT_EQ(py["group"], "true");
  EXPECT_EQ(py["locked"], "false");
  EXPECT_EQ(py["file"], "true");
}

// Stops the server under a connected client and starts it again on the same port. The connection
// callback records the whole sequence: connected, lost, connected.
TEST_F(CaClientTest, ClientsReconnectWhenTheServerComesBack) {
  startIoc(R"(record(kelVox, "d") { field(VAL, "7") })");
  // use_monitor=False makes the second get ask the server instead of returning a value cached from
  // the monitor. The 30 s wait leaves room for libca's delay and stays within the script's 90 s
  // limit.
  PythonClient py(port_, R"(
events = []
pv = epics.PV('d.VAL', connection_callback=lambda conn=None, **kw: events.append(conn))
pv.wait_for_connection(10)
show('first', pv.get())
step('ready')
deadline = time.time() + 10
while pv.connected and time.time() < deadline:
    ca.poll(0.05)
show('lost', not pv.connected)
step('down')
# libca waits about 10 s (its disconnect governor) before it searches again.
show('back', pv.wait_for_connection(30))
show('second', pv.get(use_monitor=False))
show('events', events)
)");
  ASSERT_TRUE(py.waitFor("ready")) << py.diagnostics();
  kv::ca::stopServer();
  // The restart must wait until the client has noticed the loss, or it might never record the
  // disconnect.
  ASSERT_TRUE(py.waitFor("down")) << py.diagnostics();
  // Changed while no server is running, so the client can learn of 8 only from the restarted one.
  host.putOk<epicsInt32>("d.VAL", 8);
  startServer();
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  EXPECT_EQ(py["first"], "7");
  EXPECT_EQ(py["lost"], "true");
  EXPECT_EQ(py["back"], "true");
  EXPECT_EQ(py["second"], "8");
  EXPECT_EQ(py["events"], "[true, false, true]");
}

TEST_F(CaClientTest, CasrReportsClientsChannelsAndSubscriptions) {
  startIoc(R"(record(kelVox, "c") {})");
  PythonClient py(port_, R"(
pv = epics.PV('c.VAL', auto_monitor=True)
pv.wait_for_connection(10)
pv.get()
step('ready')
wait_go()  # connected while the test reports
)");
  // The script subscribes and reads before it prints "ready", then waits for the go file, so one
  // client with one channel is still connected while both reports are taken.
  ASSERT_TRUE(py.waitFor("ready")) << py.diagnostics();
  std::ostringstream summary, detail;
  kv::ca::report(summary, 0);
  kv::ca::report(detail, 2);
  // Must come after both reports, since the script exits once released. Without it the script
  // would leave wait_go by itself after 30 s.
  py.go();
  ASSERT_EQ(py.finish(), 0) << py.diagnostics();
  // The exact counts hold because this server has a port of its own and a single script connects
  // to it.
  EXPECT_NE(summary.str().find("1 clients, 1 channels, 1 subscriptions"), std::string::npos)
      << summary.str();
  EXPECT_NE(detail.str().find("user \"" + userName() + "\""), std::string::npos) << detail.str();
  EXPECT_NE(detail.str().find("c.VAL"), std::string::npos) << detail.str();
  EXPECT_NE(detail.str().find("RW"), std::string::npos) << detail.str();
}

}  // namespace

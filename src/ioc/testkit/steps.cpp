// The steps of a test on an IOC of its own (a kv::Ioc the kit makes in
// prepare and drops in cleanup): load, start, write, read, process. Each
// failure is an Outcome whose message names what failed.
#include <algorithm>

#include "alarm.h"
#include "convert.h"
#include "dbAccess.h"
#include "host.h"
#include "ioc.h"
#include "kvTestKit.h"
#include "mutex.h"
#include "paths.h"

namespace kv::testkit {
namespace {

// A failed Status whose code is 0 is reported as -1, so that the status alone still tells it from
// success.
Outcome from(const Status& s, const std::string& what) {
  if (s.ok()) return {};
  return {s.code() ? s.code() : -1, what + ": " + s.message()};
}

Outcome failed(long status, const std::string& what) {
  return {status, what + ": " + statusName(status)};
}

// Lines gathered by the error sink; the lock lets the sink append while a test reads or clears
// them.
struct Capture {
  Mutex lock;
  std::vector<std::string> lines GUARDED_BY(lock);
};

Capture& capture() {
  static Capture c;
  return c;
}

// The test's IOC: one at a time, as the platform's services allow.
std::unique_ptr<Ioc>& testIoc() {
  static auto* ioc = new std::unique_ptr<Ioc>;  // dropped by cleanup, not at exit
  return *ioc;
}

}  // namespace

std::string statusName(long status) {
  return status == 0 ? "0 (success)" : statusSymbol(status) + " (" + statusText(status) + ")";
}

// Numbers beyond the platform's tables show as "?" instead of indexing past them, and the raw
// numbers always follow: severity 2 with status 3 gives "MAJOR/HIHI (2/3)".
std::string alarmName(epicsUInt16 severity, epicsUInt16 status) {
  const char* sevr = severity < ALARM_NSEV ? epicsAlarmSeverityStrings[severity] : "?";
  const char* stat = status < ALARM_NSTATUS ? epicsAlarmConditionStrings[status] : "?";
  return std::string(sevr) + "/" + stat + " (" + std::to_string(severity) + "/" +
         std::to_string(status) + ")";
}

Outcome prepare() {
  // The old IOC must be gone before the next is created, since only one can exist at a time.
  testIoc().reset();  // whatever a test before left behind
  Status made;
  testIoc() = Ioc::create(&made);
  if (!testIoc()) return from(made, "prepare");
  // Cleared after the old IOC is dropped and the new one made, but before the library loads, so
  // messages from that load stay visible to the test. If the load fails, the IOC remains until
  // cleanup or the next prepare.
  clearErrors();
  // The package's record support, as a start-up script's dlload of it.
  return from(dlload(packageLibDir() + "/libkelVox.so"), "the record library");
}

// Also releases a clock the test fixed, which would otherwise carry over into the next test. The
// error sink and the captured lines are not reset here.
void cleanup() {
  testIoc().reset();
  useRealClock();
}

Outcome loadDatabase(const std::string& file, const std::string& path, const std::string& macros) {
  return from(kv::loadDatabase(file, joinDirs(searchDirs(path)), macros), "loadDatabase");
}

Outcome loadDatabaseText(const std::string& text, const std::string& name,
                         const std::string& path) {
  return from(kv::loadDatabaseText(text, name, joinDirs(searchDirs(path))), "loadDatabase");
}

// Unlike loadDatabase, which hands the joined search path on, this finds the file itself, because
// kv::loadRecords takes no path. That also lets the message list the directories tried.
Outcome loadRecords(const std::string& file, const std::string& path, const std::string& macros) {
  const std::vector<std::string> dirs = searchDirs(path);
  const std::string found = findFile(file, dirs);
  if (found.empty()) {
    return {S_db_notFound,
            "loadRecords: " + file + ": no such file (looked in . and " + joinDirs(dirs) + ")"};
  }
  return from(kv::loadRecords(found, macros), "loadRecords");
}

Outcome loadRecordsText(const std::string& text, const std::string& name,
                        const std::string& macros) {
  return from(kv::loadRecordsText(text, name, macros), "loadRecords");
}

Outcome init() { return from(kv::iocInit(), "iocInit"); }

// The IOC object itself stays in testIoc() until cleanup or the next prepare.
void shutdown() { iocShutdown(); }

Outcome put(const std::string& pv, const TestValue& value) {
  dbAddr addr;
  if (long st = dbNameToAddr(pv.c_str(), &addr)) return failed(st, "put " + pv);
  if (long st = dbPutField(&addr, value.dbrType, value.bytes.data(), value.count)) {
    return failed(st, "put " + pv + " " + value.describe());
  }
  return {};
}

Outcome get(const std::string& pv, short dbrType, long count, TestValue* value) {
  dbAddr addr;
  if (long st = dbNameToAddr(pv.c_str(), &addr)) return failed(st, "get " + pv);
  // A count of 0 or less asks for all the elements the field can hold, and at least one.
  long n = count > 0 ? count : std::max(addr.no_elements, 1L);
  value->dbrType = dbrType;
  value->bytes.assign(static_cast<std::size_t>(n) * TestValue::elementSize(dbrType), 0);
  // n goes in as the room in the buffer and comes back as the number of elements read. A
  // DBR_DOUBLE read of a 100-element array holding 3 starts with 800 bytes and is cut to 24 below.
  long st = dbGetField(&addr, dbrType, value->bytes.data(), nullptr, &n, nullptr);
  // A failed read leaves value empty, whereas an unknown name returns earlier and leaves it
  // untouched.
  value->count = st ? 0 : n;
  value->bytes.resize(static_cast<std::size_t>(value->count) * TestValue::elementSize(dbrType));
  return st ? failed(st, "get " + pv) : Outcome{};
}

Outcome process(const std::string& record) {
  return from(processRecord(record), "process " + record);
}

dbCommon* findRecord(const std::string& name) { return kv::findRecord(name); }

void captureErrors(bool on) {
  // Lines captured so far are kept; only clearErrors discards them.
  if (!on) return setErrorSink(nullptr);
  setErrorSink([](const std::string& line) {
    MutexLock guard(capture().lock);
    capture().lines.push_back(line);
  });
}

// Returns a copy made under the lock, so the caller can walk it while further lines arrive.
std::vector<std::string> errors() {
  MutexLock guard(capture().lock);
  return capture().lines;
}

void clearErrors() {
  MutexLock guard(capture().lock);
  capture().lines.clear();
}

}  // namespace kv::testkit

// The host IOC: the database of the current IOC (kv::Ioc, ioc.h), which the
// platform's C services act on. This is the C++ face of the host for the
// shell, the tests and the Channel Access server; record support sees only
// the C headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert.h"
#include "dbBase.h"
#include "epicsExport.h"
#include "epicsTime.h"
#include "recSup.h"
#include "status.h"
#include "thread_annotations.h"

struct dbCommon;
struct dbAddr;
struct dset;

namespace kv {
namespace dbd {
struct Definitions;
}

// --- lock sets -------------------------------------------------------------

// The recursive lock shared by the records that DB links join: it guards
// every field of those records (dbScanLock / dbScanUnlock in C).
class CAPABILITY("lock set") LockSet;

// The record's lock set; null for memory that is not a record of the host.
LockSet* lockSetOf(const dbCommon* precord);

// Holds a record's lock set for a scope. A record that is not the host's is
// not locked.
class SCOPED_CAPABILITY LockSetGuard {
 public:
  explicit LockSetGuard(const dbCommon* precord) ACQUIRE(lockSetOf(precord));
  ~LockSetGuard() RELEASE();
  LockSetGuard(const LockSetGuard&) = delete;
  LockSetGuard& operator=(const LockSetGuard&) = delete;

 private:
  LockSet* set_;
};

// For the analysis only: the record's lock set is held where it cannot see
// who took it (a C entry point whose caller holds it by the platform's rule).
inline void assertLockSetHeld([[maybe_unused]] const dbCommon* precord)
    ASSERT_CAPABILITY(lockSetOf(precord)) {}

// --- loading and start-up --------------------------------------------------

// Loads a shared library (record support, user routines) with global symbol
// visibility, as the platform's dlload does.
Status dlload(const std::string& path);

// Loads definitions. path: ':'-separated directories for include lookup;
// macros: "A=1,B=2" applied to the text. On error nothing already loaded is
// changed. Record types get their record support and size/offset routine
// from the loaded objects (pvar_rset_<type>RSET, pvar_func_<type>RecordSizeOffset)
// or from registerRecordSupport; function(f) and registrar(f) statements run
// pvar_func_register_func_f / pvar_func_f.
Status loadDatabase(const std::string& file, const std::string& path = "",
                    const std::string& macros = "");
Status loadDatabaseText(const std::string& text, const std::string& fileName,
                        const std::string& path = "");

// Loads record instances. Each field value is checked against its field type;
// an error names file:line, record and field. Records and fields loaded
// before the error stay; the failing block's record keeps its other fields.
Status loadRecords(const std::string& file, const std::string& macros = "");
Status loadRecordsText(const std::string& text, const std::string& fileName = "<text>",
                       const std::string& macros = "");

// Record support compiled into the program (tests, built-in types): used for a
// record type of that name instead of a symbol lookup, by every IOC of the
// process. Call before the definitions of the type are loaded.
void registerRecordSupport(const std::string& recordType, rset* prset, REGISTRAR sizeOffset);
// Device support compiled into the program: the DSET a device() statement
// names, used instead of a pvar_dset_<name> lookup.
void registerDeviceSupport(const std::string& dsetName, dset* pdset);

// Starts the IOC: init_record pass 0, links, pass 1, lock sets, scanning, PINI,
// announcing the platform's init hook states on the way (initHooks.h), where
// the CA server, save/restore and users' code start. Fails also when one of
// those could not start (iocInitFailed); the database runs on then.
Status iocInit();
// From an init hook during iocInit: the piece it starts could not start.
// iocInit returns the first such error.
void iocInitFailed(const Status& why);
bool iocRunning();

// Registers a stop for what a piece just started: iocShutdown runs every one
// of them, the latest registered first, under the host's control lock, while
// every record still exists (the host's own callback threads, scanning and
// CA links register theirs as iocInit starts them). Dropped after the
// shutdown.
void atIocShutdown(std::function<void()> stop);

// Stores a field's value from text as a .db file's field() does: checked by
// field type, no specials, no processing. Only before iocInit; pv is
// "rec.FIELD". On failure the field keeps its value and the status says why.
Status putDatabaseField(const std::string& pv, const std::string& text);

// Stops what iocInit started (the stops registered with atIocShutdown, newest
// first) and drops every record, definition, subscription, registry entry
// added since the last reset and loaded library handle: the IOC starts again
// from nothing. Libraries stay mapped.
void iocShutdown();

// --- queries ---------------------------------------------------------------

const dbd::Definitions& definitions();
dbRecordType* findRecordType(const std::string& name);
std::vector<dbRecordType*> recordTypes();                            // in load order
dbCommon* findRecord(const std::string& name);                       // also by alias
std::vector<dbCommon*> records(const std::string& recordType = "");  // in load order

// Variables declared with variable(name[, int|double]) in the definitions;
// found as pvar_<type>_<name> or, failing that, <name> in the loaded objects.
Status setVariable(const std::string& name, const std::string& value);
Status getVariable(const std::string& name, std::string* value);
// The variable's storage; null when it is not declared or not found.
void* variableStorage(const std::string& name);

// --- diagnostics -----------------------------------------------------------

// Where recGblRecordError's lines and the host's own error lines go. The
// default (null) prints each line to standard error.
using MessageSink = std::function<void(const std::string& line)>;
void setErrorSink(MessageSink sink);
// One error line through the error sink (default: standard error). The sink
// runs under an internal mutex: it must not report errors itself.
void reportError(const std::string& line);

// --- field access by name (locks the record's lock set) --------------------

// Reads a field as text, one string per element (arrays: the valid elements).
Status getFieldText(const std::string& pv, std::vector<std::string>* elements);
// Writes a field from text elements (one for a scalar), as dbPutField does.
Status putFieldText(const std::string& pv, const std::vector<std::string>& elements);
// The error of a status on a field: "rec.FIELD: status text", the name cut
// and escaped for the message when it has to be.
Status pvError(long status, const std::string& pv);
// As putFieldText, but as dbPut writes: no DISP check and no processing (a
// restore brings settings back without running the record).
Status putValueText(const std::string& pv, const std::vector<std::string>& elements);
// Processes the record once under its lock, as dbtr does.
Status processRecord(const std::string& recordName);

// The element count an array field was allocated with, as record
// initialisation left it; never lowered by a short write, which record
// support reports as the field's current count. Other fields: no_elements.
long fieldCapacity(const dbAddr& addr);

// --- one field by address (requires: the record's lock set held) ----------

// The choice strings of a MENU or DEVICE address; false for other fields.
bool fieldChoices(const dbAddr* paddr, Choices* out);

// Valid elements and their offset: get_array_info for SPC_DBADDR fields,
// else no_elements and 0.
void arrayInfo(dbAddr* paddr, long* nElements, long* offset);

// The record support's precision of a floating field, as get_precision
// answers (a CA GR/CTRL reply carries it unchanged: 20 stays 20, -2 stays
// -2; *precision keeps its value when the routine writes none); false for
// other fields and when the record type has none.
bool supportPrecision(const dbAddr* paddr, long* precision);
// The digits a floating field's value is shown with as text: the record
// support's precision, at most the 17 a double holds; else -1 (the shortest
// text that reads back the same value).
int textPrecision(const dbAddr* paddr);

// A record support slot as the routine it holds. (RECSUPFUN has no
// parameters in C; the cast goes through void (*)(), which matches any type.)
template <class F>
F rsetRoutine(RECSUPFUN f) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

// --- CA links ----------------------------------------------------------------

// The text dbcar prints for the CA links of one record (all with null);
// level 0 prints a summary line only.
std::string caLinkReport(const char* recordName, int level);

// --- subscriptions ---------------------------------------------------------

// What a subscriber receives for each post: the value at post time with its
// count and native type, and the record's alarm state and time stamp.
struct EventCopy {
  short dbrType = 0;                // DBR_STRING..DBR_ENUM
  long count = 0;                   // elements in data
  std::vector<unsigned char> data;  // count elements (strings 40 bytes each)
  std::uint16_t stat = 0;
  std::uint16_t sevr = 0;
  epicsTimeStamp time{0, 0};
  unsigned mask = 0;  // the post's event bits
};

// A subscription to one field. Posts are queued (bounded); when the queue is
// full the oldest event is dropped and counted. Processing never waits.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Next event, waiting up to timeoutSeconds; false when none came.
  virtual bool pop(std::shared_ptr<const EventCopy>* event, double timeoutSeconds) = 0;
  virtual std::size_t pending() const = 0;
  virtual std::uint64_t dropped() const = 0;
  virtual std::uint64_t received() const = 0;
  // Called after each queued event, in the posting thread, once every
  // subscription of the post has its copy and after a full fence: what the
  // callback then reads was written before the subscriber's last pop looked
  // at the queue, or the event is seen by its next one. Must not block and
  // must not cancel its own subscription.
  virtual void setNotify(std::function<void()> notify) = 0;
  // Stops delivery; also done when the last reference goes away. Once it
  // returns, the notify callback is not running and is not called again.
  virtual void cancel() = 0;
};

// Subscribes to pv ("rec.FIELD") for events sharing a bit with mask. With
// initial, the current value is queued at once (mask 0). The queue holds
// capacity events (at least 1, at most 65536).
std::shared_ptr<Subscription> subscribe(const std::string& pv, unsigned mask, Status* status,
                                        std::size_t capacity = 256, bool initial = false);

}  // namespace kv

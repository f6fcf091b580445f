// Links inside the host: the text form, and what DB and CA links keep in
// pv_link.pvt.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "epicsTime.h"
#include "mutex.h"

struct dbCommon;
struct dbFldDes;
struct lockRecord;
struct KvCaLinkApi;  // ca_link_module.h

namespace kv {
class LockSet;
}

namespace kv {

// pv_link.pvt of a DB_LINK: the target, resolved once at iocInit. Gets and
// puts through the link use it as is: no lookup, no allocation, no lock (the
// holder's lock set, which the target shares, is already held).
struct DbLinkPvt {
  dbAddr addr;
};

// pv_link.pvt of a CA_LINK: a target outside this host (or named with CA).
// Disconnected until the Channel Access link client connects it. Its parts
// by who touches them:
// - set before its channel opens, then only read, by any thread: pvname,
//   holder, pvlMask, input; channel is iocInit's and shutdown's, and the put
//   thread's while it runs;
// - atomics any thread reads: connected and the counters;
// - under `lock`: what libca's threads deliver (incoming), the newest write
//   for the put thread (outgoing) and whom the put libca has will tell
//   (sendingDone). Processing and libca's threads hold `lock` only for a
//   copy, so neither ever waits for the other, nor libca for a lock set;
// - the put thread's own buffer (sending), swapped with outgoing under
//   `lock` and then used outside it.
// The holder's record state is never touched here from libca's threads:
// they only ask for processing (scanOnce).
struct CaLinkPvt {
  std::string pvname;
  dbCommon* holder = nullptr;
  short pvlMask = 0;
  bool input = false;       // subscribes to the target's value
  void* channel = nullptr;  // of the link client, while open

  std::atomic<bool> connected{false};
  std::atomic<unsigned long> updates{0};
  std::atomic<unsigned long> failedPuts{0};

  struct Incoming {
    short caType = -1;      // the target's CA field type, once connected
    long nativeCount = 0;   // the target's element count
    bool hasValue = false;  // the held value is from the current connection
    // The held value: count elements of valueType, the request type of the
    // subscription's CA type. libca keeps a subscription's type across
    // reconnects, so it may differ from the type of a target that came back.
    short valueType = -1;
    std::vector<char> value;
    long count = 0;
    epicsEnum16 stat = 0;
    epicsEnum16 sevr = 0;
    epicsTimeStamp time{};
  };
  // Who is told when a put with completion is done.
  struct Waiter {
    void (*done)(void*) = nullptr;
    void* arg = nullptr;
  };
  // The newest write, until the put thread takes it (swapping its buffer
  // with `sending`, so the buffers are reused and a scan thread never waits
  // for libca).
  struct Outgoing {
    std::vector<char> value;
    long count = 0;
    short caType = -1;
    bool callback = false;  // a PP link asks for completion
    bool queued = false;    // on the put queue
    Waiter waiter;
  };

  Mutex lock;
  Incoming incoming GUARDED_BY(lock);
  Outgoing outgoing GUARDED_BY(lock);
  Waiter sendingDone GUARDED_BY(lock);  // of the put libca has
  std::vector<char> sending;            // the put thread's
};

// Parses the text of a link field (fieldType DBF_INLINK/OUTLINK/FWDLINK) and
// replaces *plink with it. On error *plink is unchanged and *error says what.
//   ""  or a number       CONSTANT, constantStr = the text
//   "@text"               INST_IO, instio.string = text after '@'
//   "rec[.FIELD] opts"    PV_LINK, pvname "rec[.FIELD]", options in pvlMask:
//                         NPP PP CA CP CPP NMS MS MSI MSS (CP/CPP input only)
bool setLinkText(DBLINK* plink, const std::string& text, int fieldType, dbCommon* holder,
                 std::string* error);

// Frees what the host allocated for a link; leaves it zeroed.
void freeLink(DBLINK* plink);

// Every link field of every record, records in load order.
void forEachLink(const std::function<void(lockRecord*, const dbFldDes*, DBLINK*)>& fn);
// The same for the records that had a PV link made (lockRecord::pvLinksMade):
// only their links can be DB or CA links, or PV links still to resolve.
void forEachLinkOfLinkedRecords(
    const std::function<void(lockRecord*, const dbFldDes*, DBLINK*)>& fn);

// At iocInit, after init_record pass 0: every PV_LINK becomes a DB_LINK when
// its record is in this host (and CA, CP, CPP are not given), else a CA_LINK.
// A target record without the named field is reported; its link stays a
// disconnected CA_LINK.
void resolveLinks();
// One PV_LINK as resolveLinks does it; `who` begins the error line.
void resolveLink(lockRecord* r, const dbFldDes* f, DBLINK* plink, const char* who);

// A write of link text while the IOC runs (dbPutField, so the shell's dbpf
// and CA clients too): the text is parsed and resolved as resolveLinks
// does, then, with the lock sets of the holder and of a DB link's new target
// held, apply() swaps it in, recomputes the lock sets of the records it
// joined or parted, and connects a CA link (the old link's channel is
// closed). The sets are taken without waiting on one while holding the
// other, so a change cannot deadlock against processing that crosses them;
// contended for too long, it gives up (S_db_Blocked). A thread that holds a
// lock set (a routine inside processing) is refused (S_db_Blocked): the
// records it holds might move to other sets under it.
class LinkChange {
 public:
  LinkChange(dbAddr* paddr, const std::string& text);
  ~LinkChange();
  LinkChange(const LinkChange&) = delete;
  LinkChange& operator=(const LinkChange&) = delete;

  // Non-zero when the text is not a link (S_db_badField) or the lock sets
  // could not be had.
  long status() const { return status_; }
  // requires: status() == 0. Called once, inside the put rules.
  long apply();

 private:
  long lockSets();
  long refuseInsideALockSet();

  dbAddr* paddr_;
  lockRecord* holder_;
  DBLINK next_;
  long status_ = 0;
  std::vector<LockSet*> held_;
  LockSet* emptied_ = nullptr;  // a set the change left empty, spare once let go
};

// The Channel Access link client: started after iocInit has built the lock
// sets (opens a channel per CA link), stopped before links are freed.
// Without the client module every CA link stays disconnected.
void startCaLinks();
void stopCaLinks();
// Turns a PV link into a CA link (its channel not yet open).
void makeCaLink(DBLINK* plink, const dbFldDes* f);
// Serves CA links by `client` instead of the kvCaLink.so module from the next
// iocInit on (tests script libca's side with it); null goes back to the
// module. The client must outlive the IOC.
void setCaLinkClient(const KvCaLinkApi* client);
// Opens the channel of a CA link made while the IOC runs, starting the link
// client first if no CA link had needed it yet. requires: the holder's lock
// set held.
void openCaLink(lockRecord* r, const dbFldDes* f, DBLINK* plink);
// Closes the channel of one CA link (a link replaced at run time); the put
// thread lets go of it first.
void closeCaLink(CaLinkPvt* pvt);
// Maximize severity (mode pvlOptMS, MSS or MSI): raises the pending alarm
// of `to` from the other end of a link.
void inheritSeverity(dbCommon* to, short mode, epicsEnum16 stat, epicsEnum16 sevr);
// Processes the target of a forward link (FLNK, a fanout's LNKn): a DB
// link's record when it is Passive; over CA, writes the target's PROC.
// requires: the holder's lock set held.
void scanFwdLink(DBLINK* plink);
// Raises LINK/INVALID on the link's holder and returns `status`.
long linkFailed(const DBLINK* plink, long status);
// Link operations on a CA_LINK. requires: the holder's lock set held.
long caGetLinkValue(DBLINK* plink, short dbrType, void* pbuffer, long* nRequest);
long caPutLinkValue(DBLINK* plink, short dbrType, const void* pbuffer, long nRequest);
// A put that asks for completion: done(arg) runs once the target has
// processed it (or the put failed on its way), on a libca or the put
// thread; it must not block. Non-zero, with LINK/INVALID raised, when the
// link is not connected.
long caPutLinkCallback(DBLINK* plink, short dbrType, const void* pbuffer, long nRequest,
                       void (*done)(void*), void* arg);
long caLinkElements(const DBLINK* plink, long* nelements);

}  // namespace kv

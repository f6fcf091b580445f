// Channels on record fields.
#include "db_provider.h"

#include <algorithm>
#include <cstring>

#include "convert.h"
#include "core/host_types.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbEvent.h"
#include "host.h"
#include "recSup.h"
#include "special.h"

namespace kv::ca {
namespace {

using GraphicLimits = dbr_grDouble;
using ControlLimits = dbr_ctrlDouble;
using AlarmLimits = dbr_alDouble;
using EnumStrings = dbr_enumStrs;

// The units buffer record support's get_units fills (DB_UNITS_SIZE).
constexpr std::size_t kSupportUnitsSize = 16;

// Codes other than the three named here, such as a failed conversion or a refusal by record
// support, reach the client as the general put failure.
std::uint32_t putStatus(long status) {
  switch (status) {
    case 0:
      return eca::kNormal;
    case S_db_noMod:
      return eca::kNoWtAccess;
    case S_db_badDbrtype:
      return eca::kBadType;
    default:
      return eca::kPutFail;
  }
}

class DbChannel;

// Updates of at most this many bytes are copied out of the event.
constexpr std::size_t kCopyUpTo = 256;

// Pairs one subscription with the type and count its client asked for. It holds the channel by
// reference and converts through it, so the channel must outlive the monitor.
class DbMonitor : public Monitor {
 public:
  DbMonitor(DbChannel& channel, std::shared_ptr<Subscription> sub, std::uint16_t type,
            std::uint32_t count)
      : channel_(channel), sub_(std::move(sub)), type_(type), count_(count) {}
  // Cancelling ends the subscription explicitly; sub_ is a shared pointer, so dropping this
  // reference alone would not if another holder remained.
  ~DbMonitor() override { sub_->cancel(); }
  bool next(bool latestOnly, DbrValue* value, std::uint32_t* status) override;
  std::uint64_t superseded() const override { return sub_->dropped(); }

 private:
  DbChannel& channel_;
  std::shared_ptr<Subscription> sub_;
  std::uint16_t type_;
  std::uint32_t count_;
};

// A channel caches what stays fixed for its field (wire type, capacity, level, choices) at
// construction. What can change, such as the current count, alarm state, ASG and limits, is read
// from the record under its lock set at each use.
class DbChannel : public Channel {
 public:
  DbChannel(std::string name, const dbAddr& addr, AccessPolicy& policy)
      : name_(std::move(name)), addr_(addr), policy_(policy) {
    const short type = addr_.dbr_field_type;
    // Field types outside DBR_STRING to DBR_ENUM have no value to serve. Such a channel still
    // opens, presented as one STRING, but rights() grants it nothing. wireTypeOf is called just
    // for types within the range.
    hasValue_ = type >= DBR_STRING && type <= DBR_ENUM;
    native_ = hasValue_ ? wireTypeOf(type) : std::uint16_t{dbr::kString};
    addr_.no_elements = fieldCapacity(addr_);  // a short write lowers only the current count
    // The wire count is at least 1 and fits a signed 32-bit value: a capacity of 0 becomes 1.
    count_ = static_cast<std::uint32_t>(std::clamp<long>(addr_.no_elements, 1, 0x7FFFFFFF));
    const dbFldDes* f = addr_.pfldDes;
    // SPC_NOMOD and NOACCESS never change; links take new text as dbPutField
    // allows.
    writable_ = hasValue_ && addr_.special != SPC_NOMOD && addr_.field_type != DBF_NOACCESS;
    level_ = f ? f->as_level : 1;
    hasChoices_ = fieldChoices(&addr_, &choices_);
    LockSetGuard lock(addr_.precord);
    // Kept for the life of the channel, so that convertEvent can format numbers as text without
    // taking the lock set.
    precision_ = textPrecision(&addr_);
  }
  ~DbChannel() override {
    if (asgWatch_) asgWatch_->cancel();
  }

  const std::string& name() const override { return name_; }
  std::uint16_t nativeType() const override { return native_; }
  std::uint32_t elementCount() const override { return count_; }
  std::uint32_t currentCount() override {
    LockSetGuard lock(addr_.precord);
    return currentCountLocked();
  }

  // The group is read from the record at each call, so a changed ASG counts from the next call on.
  // The policy can only narrow what the field allows: a field that is not writable loses
  // kRightWrite even if a rule grants it.
  std::uint32_t rights(const ClientIdentity& who) override {
    if (!hasValue_) return 0;
    std::string group;
    {
      LockSetGuard lock(addr_.precord);
      // A name that fills the whole ASG field has no terminator, hence the bounded length. The
      // copy lets the lock set go before the policy takes its own mutex.
      group.assign(addr_.precord->asg, strnlen(addr_.precord->asg, sizeof addr_.precord->asg));
    }
    std::uint32_t rights = policy_.rights(group, level_, who.user, who.address);
    if (!writable_) rights &= ~kRightWrite;
    return rights;
  }

  std::uint32_t read(std::uint16_t type, std::uint32_t count, DbrValue* value) override {
    const DbrLayout& layout = *dbrLayout(type);
    LockSetGuard lock(addr_.precord);
    // Count 0: room for the current count only, not for the capacity.
    const std::uint32_t n = count ? count : std::max<std::uint32_t>(currentCountLocked(), 1);
    // Zero-filled, because a fixed count may exceed what the record holds. A request for 5 LONGs
    // reserves 20 bytes; if dbGet delivers 3, the last 8 bytes stay zero and the value still
    // counts 5.
    std::vector<std::uint8_t> elements(std::size_t{n} * elementSize(layout.base), 0);
    long delivered = n;
    if (layout.family == Family::kClassName) {
      copyText(recordTypeName(), elements.data());
      delivered = 1;
    } else {
      const long st = dbGet(&addr_, requestTypeOf(layout.base), elements.data(), nullptr,
                            &delivered, nullptr);  // the lock set is held
      if (st == S_db_badDbrtype) return eca::kBadType;
      if (st) return eca::kGetFail;
    }
    // Runs under the same lock as dbGet above, so the value, its limits, alarm state and time
    // stamp all belong to one state of the record.
    fillMetaLocked(layout, &value->meta);
    value->meta.status = addr_.precord->stat;
    value->meta.severity = addr_.precord->sevr;
    value->meta.seconds = addr_.precord->time.secPastEpoch;
    value->meta.nanoseconds = addr_.precord->time.nsec;
    // The buffer had room for at least one element even when the array is empty. Trimming to the
    // delivered number makes an empty array go out with count 0 and no bytes.
    if (count == 0) elements.resize(std::size_t(delivered) * elementSize(layout.base));
    value->count = count ? count : static_cast<std::uint32_t>(delivered);
    value->own(std::move(elements));
    return eca::kNormal;
  }

  std::uint32_t write(std::uint16_t type, std::uint32_t count, const DbrValue& value) override {
    const DbrLayout& layout = *dbrLayout(type);
    // Acknowledgements change the record's alarm fields, not the field this channel names, so they
    // bypass dbPutField.
    if (layout.family == Family::kPutAck) return acknowledge(type, value);
    return putStatus(dbPutField(&addr_, requestTypeOf(layout.base), value.elements, count));
  }

  std::unique_ptr<Monitor> subscribe(std::uint16_t type, std::uint32_t count, std::uint16_t mask,
                                     std::function<void()> notify, std::uint32_t* status) override {
    Status st;
    // Size of one full event, from the capacity rather than the current count: 1000 doubles give
    // 8000 bytes. It goes to queueDepth to choose how many events to queue. An element size below
    // 1 counts as 1, which keeps the product above zero.
    const std::size_t eventBytes =
        std::size_t{count_} *
        static_cast<std::size_t>(std::max(dbrElementSize(addr_.dbr_field_type), 1));
    // Takes the lock set itself, around the name's resolution and the
    // initial value.
    std::shared_ptr<Subscription> sub =
        kv::subscribe(name_, mask, &st, queueDepth(eventBytes), true);
    if (!sub) {
      *status = eca::kBadChId;
      return nullptr;
    }
    sub->setNotify(std::move(notify));
    return std::make_unique<DbMonitor>(*this, std::move(sub), type, count);
  }

  void watchAccess(std::function<void()> notify) override {
    // A write of the record's ASG field moves it to another group.
    Status st;
    // If this subscription fails the channel works without a watch: rights() still reads the
    // current group, but nobody is notified of a change.
    asgWatch_ = kv::subscribe(std::string(addr_.precord->name) + ".ASG", DBE_VALUE, &st, 1);
    if (!asgWatch_) return;
    AccessPolicy* policy = &policy_;
    // Captures the policy and not the channel, so the callback never touches the channel. The
    // generation moves before notify runs, so whoever is notified already sees the new number.
    asgWatch_->setNotify([policy, notify = std::move(notify)] {
      policy->groupChanged();
      notify();
    });
  }

  // An event copy as type and count (count 0: as many as it holds).
  std::uint32_t convertEvent(const std::shared_ptr<const EventCopy>& ev, std::uint16_t type,
                             std::uint32_t count, DbrValue* value) {
    const DbrLayout& layout = *dbrLayout(type);
    const short want = requestTypeOf(layout.base);
    const std::size_t width = elementSize(layout.base);
    // A negative event count is treated as an empty event.
    const std::uint32_t have = static_cast<std::uint32_t>(std::max(ev->count, 0L));
    const std::uint32_t n = count ? count : have;
    value->meta.status = ev->stat;
    value->meta.severity = ev->sevr;
    value->meta.seconds = ev->time.secPastEpoch;
    value->meta.nanoseconds = ev->time.nsec;
    // Plain, STS and TIME types are complete with what the event carries, so they skip the
    // record's lock set. For the others, status and time come from the event, while units, limits
    // and choices are the record's present ones.
    if (layout.family != Family::kPlain && layout.family != Family::kSts &&
        layout.family != Family::kTime) {
      LockSetGuard lock(addr_.precord);
      fillMetaLocked(layout, &value->meta);
    }
    value->count = n;
    if (layout.family == Family::kClassName) {
      std::vector<std::uint8_t> text(std::size_t{n} * width, 0);
      if (n) copyText(recordTypeName(), text.data());
      value->own(std::move(text));
      return eca::kNormal;
    }
    // With the same type and enough elements no conversion is needed. A request for 10 of an
    // event's 100 elements just exposes the first 10; a request for more than it holds goes on to
    // the padded conversion below.
    if (ev->dbrType == want && n <= have) {
      const std::size_t bytes = std::size_t{n} * width;
      if (bytes <= kCopyUpTo) {
        // Copied: sharing the event would touch its count, which the
        // posting thread and every other subscriber touch too.
        value->own(std::vector<std::uint8_t>(ev->data.data(), ev->data.data() + bytes));
        return eca::kNormal;
      }
      // The pointer is valid only as long as hold keeps the event, so the two must be set
      // together.
      value->elements = ev->data.data();  // no copy: the event stays alive with the value
      value->hold = ev;
      return eca::kNormal;
    }
    if (ev->dbrType < DBR_STRING || ev->dbrType > DBR_ENUM) return eca::kGetFail;
    // As dbGetField: a DBF_ENUM value without strings has no DBR_STRING form.
    if (want == DBR_STRING && addr_.field_type == DBF_ENUM && !hasChoices_) return eca::kGetFail;
    std::vector<std::uint8_t> elements(std::size_t{n} * width, 0);
    // With 10 requested and 4 in the event, 4 are converted and the other 6 remain zero from the
    // buffer's initialisation.
    const long convert = std::min(n, have);
    if (convertArray(ev->dbrType, ev->data.data(), want, elements.data(), convert,
                     want == DBR_STRING ? precision_ : -1, hasChoices_ ? &choices_ : nullptr)) {
      return eca::kNoConvert;
    }
    value->own(std::move(elements));
    return eca::kNormal;
  }

 private:
  const char* recordTypeName() const {
    const dbFldDes* f = addr_.pfldDes;
    return f && f->pdbRecordType && f->pdbRecordType->name ? f->pdbRecordType->name : "";
  }

  // The slot must be zeroed and kStringSize long. At most kStringSize - 1 characters are written,
  // so the last byte stays as the terminator.
  static void copyText(const char* text, std::uint8_t* slot) {
    std::strncpy(reinterpret_cast<char*>(slot), text, kStringSize - 1);
  }

  rset* support() const { return addr_.precord->rset; }

  std::uint32_t currentCountLocked() REQUIRES(lockSetOf(addr_.precord)) {
    if (!hasValue_) return 1;
    // arrayInfo takes a modifiable address, so it works on a copy and addr_ keeps the capacity set
    // in the constructor.
    dbAddr a = addr_;
    long n = 1, offset = 0;
    arrayInfo(&a, &n, &offset);
    // Zero is allowed here, for an empty array, unlike in count_. With a capacity of 100, a
    // reported 30 stays 30 and 120 becomes 100.
    return static_cast<std::uint32_t>(std::clamp<long>(n, 0, count_));
  }

  // Metadata of the richer types: precision, units, limits, choices,
  // acknowledgement state. Nothing the record does not give.
  void fillMetaLocked(const DbrLayout& layout, DbrMeta* m) REQUIRES(lockSetOf(addr_.precord)) {
    // May be null, as may each of its routines. Whatever record support lacks leaves the matching
    // metadata untouched.
    rset* r = support();
    if (layout.hasAck()) {
      m->ackt = addr_.precord->ackt;
      m->acks = addr_.precord->acks;
    }
    long precision = 0;
    if (layout.precisionOffset >= 0 && supportPrecision(&addr_, &precision))
      m->precision = static_cast<std::int16_t>(precision);
    if (layout.unitsOffset >= 0 && r && r->get_units) {
      // Record support fills the platform's DB_UNITS_SIZE (16 bytes); the
      // wire carries the first kUnitsSize of them.
      char units[kSupportUnitsSize] = {};
      rsetRoutine<long (*)(dbAddr*, char*)>(r->get_units)(&addr_, units);
      m->units.assign(units, strnlen(units, kUnitsSize));
    }
    if (layout.limitCount > 0 && r) {
      if (r->get_graphic_double) {
        GraphicLimits g{};
        rsetRoutine<long (*)(dbAddr*, GraphicLimits*)>(r->get_graphic_double)(&addr_, &g);
        // The order of limits is fixed: display upper and lower, then alarm upper, warning upper,
        // warning lower, alarm lower, then control upper and lower. Entries 6 and 7 are filled
        // only for layouts with more than 6 limits.
        m->limits[0] = g.upper_disp_limit;
        m->limits[1] = g.lower_disp_limit;
      }
      if (r->get_alarm_double) {
        AlarmLimits a{};
        rsetRoutine<long (*)(dbAddr*, AlarmLimits*)>(r->get_alarm_double)(&addr_, &a);
        m->limits[2] = a.upper_alarm_limit;
        m->limits[3] = a.upper_warning_limit;
        m->limits[4] = a.lower_warning_limit;
        m->limits[5] = a.lower_alarm_limit;
      }
      if (layout.limitCount > 6 && r->get_control_double) {
        ControlLimits c{};
        rsetRoutine<long (*)(dbAddr*, ControlLimits*)>(r->get_control_double)(&addr_, &c);
        m->limits[6] = c.upper_ctrl_limit;
        m->limits[7] = c.lower_ctrl_limit;
      }
    }
    if (layout.enumOffset >= 0) enumStringsLocked(&m->enumStrings);
  }

  void enumStringsLocked(std::vector<std::string>* out) REQUIRES(lockSetOf(addr_.precord)) {
    out->clear();
    if (hasChoices_) {
      for (int i = 0; i < choices_.count && out->size() < kEnumStrings; ++i) {
        // A missing string becomes an empty one instead of being skipped, because an enum value is
        // an index into this list and later choices must keep their positions.
        out->push_back(choices_.strings[i] ? choices_.strings[i] : "");
      }
      return;
    }
    rset* r = support();
    if (addr_.field_type == DBF_ENUM && r && r->get_enum_strs) {
      // Zero-initialised, so a routine that fills nothing yields no strings. The loop bounds
      // no_str by kEnumStrings, and strnlen handles a string that fills its slot.
      EnumStrings e{};
      rsetRoutine<long (*)(dbAddr*, EnumStrings*)>(r->get_enum_strs)(&addr_, &e);
      for (epicsUInt32 i = 0; i < std::min<epicsUInt32>(e.no_str, kEnumStrings); ++i) {
        out->emplace_back(e.strs[i], strnlen(e.strs[i], sizeof e.strs[i]));
      }
    }
  }

  // DBR_PUT_ACKT sets whether transient alarms need acknowledging;
  // DBR_PUT_ACKS acknowledges alarms up to a severity.
  std::uint32_t acknowledge(std::uint16_t type, const DbrValue& value) {
    epicsUInt16 v;
    // Copied bytewise, since the payload need not be aligned for a 16-bit read. The caller must
    // supply at least two bytes.
    std::memcpy(&v, value.elements, sizeof v);
    dbCommon* rec = addr_.precord;
    LockSetGuard lock(rec);
    if (type == dbr::kPutAckt) {
      if (v > 1) return eca::kBadType;
      rec->ackt = v;
      // Once transient alarms need no acknowledging, the severity still to be acknowledged cannot
      // stay above the present one: acks 2 with sevr 1 drops to 1.
      if (!rec->ackt && rec->acks > rec->sevr) rec->acks = rec->sevr;
      db_post_events(rec, &rec->ackt, DBE_VALUE | DBE_ALARM);
    } else {
      // With acks at 2, a client sending 1 changes nothing, while 2 or more clears it.
      if (v >= rec->acks) rec->acks = 0;
    }
    db_post_events(rec, &rec->acks, DBE_VALUE | DBE_ALARM);
    return eca::kNormal;
  }

  std::string name_;
  dbAddr addr_;
  AccessPolicy& policy_;
  bool hasValue_ = false;
  bool writable_ = false;
  std::uint16_t native_ = dbr::kString;
  std::uint32_t count_ = 1;
  int level_ = 1;
  int precision_ = -1;
  Choices choices_;
  bool hasChoices_ = false;
  std::shared_ptr<Subscription> asgWatch_;
};

// Takes the oldest queued event without waiting, or with latestOnly drains the queue and keeps the
// last one. True means an event was consumed, even if its conversion failed, so the caller must
// check *status before using the value.
bool DbMonitor::next(bool latestOnly, DbrValue* value, std::uint32_t* status) {
  std::shared_ptr<const EventCopy> ev;
  if (!sub_->pop(&ev, 0.0)) return false;
  if (latestOnly) {
    std::shared_ptr<const EventCopy> newer;
    while (sub_->pop(&newer, 0.0)) ev = std::move(newer);
  }
  *status = channel_.convertEvent(ev, type_, count_, value);
  return true;
}

}  // namespace

bool DbProvider::exists(const std::string& name) {
  dbAddr addr;
  // The running check comes first, so no name is looked up while the IOC is not running.
  return iocRunning() && dbNameToAddr(name.c_str(), &addr) == 0;
}

std::unique_ptr<Channel> DbProvider::open(const std::string& name) {
  dbAddr addr;
  if (!iocRunning() || dbNameToAddr(name.c_str(), &addr) != 0) return nullptr;
  // The channel gets its own copy of the address but only a reference to the policy, which must
  // therefore outlive it.
  return std::make_unique<DbChannel>(name, addr, policy_);
}

}  // namespace kv::ca

// The per-connection protocol state: request checks, replies, updates.
#include "circuit.h"

#include <algorithm>

namespace kv::ca {
namespace {

// Names longer than this are refused before any lookup.
constexpr std::size_t kMaxNameLength = 512;

// Bits outside this mask are dropped before the provider sees them, and a mask with none of these
// bits is refused by onEventAdd.
constexpr std::uint16_t kAnyEvent = 0xF;  // DBE_VALUE | DBE_LOG | DBE_ALARM | DBE_PROPERTY

// Decides what a client may read or subscribe to. Acknowledge and class name layouts pass, the
// put-only ones do not.
bool readableFamily(const DbrLayout& layout) { return layout.family != Family::kPutAck; }

// The layouts accepted here start with the value at offset 0, so a write carries no status, time
// stamp or limits.
bool writableFamily(const DbrLayout& layout) {
  return layout.family == Family::kPlain || layout.family == Family::kPutAck;
}

// A value of count zero elements with empty metadata: what a failed read or
// update carries.
DbrValue zeros(std::uint32_t count) {
  // The elements pointer is left unset. encodeDbrElements writes zeros for a null pointer, and
  // sendData never streams such a value, whatever its size.
  DbrValue v;
  v.count = count;
  return v;
}

// Merges a set of lambdas into one visitor by inheriting every operator(). std::visit needs a
// match for each alternative of the variant, so a message type without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// A budget of 0 becomes twice maxPayload: with the default 64 MiB payload limit that is 128 MiB.
Circuit::Circuit(Provider& provider, std::uint32_t peerAddress, std::function<void()> wake,
                 CircuitConfig config)
    : provider_(provider),
      config_(config),
      budget_(config.budget ? config.budget : 2 * config.maxPayload),
      framer_(config.maxPayload),
      wakeups_(std::make_shared<Wakeups>()) {
  wakeups_->wake = std::move(wake);
  identity_.address = peerAddress;
  // Taken now as the baseline, so that service() rechecks rights only once the provider's
  // generation moves on from it.
  accessGeneration_ = provider_.accessGeneration();
}

// Closures held by the provider may outlive this object. They keep only a weak pointer to the
// Wakeups and do nothing once it has expired.
Circuit::~Circuit() {
  // Subscriptions first: they refer to their channels.
  MutexLock lock(tablesMutex_);
  subs_.clear();
  channels_.clear();
}

// The message only lands in the output queue; the caller does the sending.
void Circuit::start() { send(Version{0, kMinorVersion, 0}); }

bool Circuit::receive(const std::uint8_t* data, std::size_t n) {
  framer_.append(data, n);
  return handleMessages();
}

std::uint8_t* Circuit::receiveBuffer(std::size_t n) { return framer_.reserve(n); }

bool Circuit::received(std::size_t k) {
  framer_.commit(k);
  return handleMessages();
}

// The flag is cleared first because handleMessages() sets it again if the output is still at the
// budget.
bool Circuit::resumeRequests() {
  paused_ = false;
  return handleMessages();
}

// Returns true both when the input has run out and when the output is full; paused_ tells the two
// apart. Only an oversized request gives false.
bool Circuit::handleMessages() {
  for (;;) {
    // Tested before each request rather than after it, so one reply may carry the output past the
    // budget, but no further request is taken from the framer until it drains.
    if (pendingOutput() >= budget_) {
      paused_ = true;  // the rest once the client has taken some
      return true;
    }
    Header h;
    const std::uint8_t* payload = nullptr;
    switch (framer_.next(&h, &payload)) {
      case Framer::Next::kIncomplete:
        return true;
      // The ERROR quotes the request's header. The stream is given up here, since the oversized
      // payload is not read past to reach the next message.
      case Framer::Next::kTooLarge:
        sendError(h, 0, eca::kTooLarge, "request larger than the server accepts");
        return false;
      case Framer::Next::kMessage:
        dispatch(h, payload);
        break;
    }
  }
}

// A request that cannot be decoded is answered and dropped without closing the connection: the
// framer has already found where it ends, so the next one can still be read.
void Circuit::dispatch(const Header& h, const std::uint8_t* payload) {
  ClientMessage message;
  switch (decodeClientMessage(h, payload, &message)) {
    case DecodeStatus::kOk:
      break;
    case DecodeStatus::kUnknownCommand:
      sendError(h, 0, eca::kInternal, "unsupported command " + std::to_string(h.command));
      return;
    case DecodeStatus::kMalformed:
      // A client creating a channel waits for an answer under its own channel ID, which this
      // request carries in param1, so it gets the ordinary failure reply instead of an ERROR.
      if (h.command == kCreateChan) {
        send(CreateChFail{h.param1});
      } else {
        sendError(h, 0, eca::kInternal, "malformed request");
      }
      return;
  }
  std::visit(
      Overloaded{
          [&](const Version& m) { onVersion(m); },
          [&](const SearchRequest& m) { onSearch(m); },
          [&](const ClientName& m) {
            {
              // The lock is for report(), which copies the identity from another thread. The scope
              // must end before recheckRights(), which takes the same mutex to store changed
              // rights.
              MutexLock lock(tablesMutex_);
              identity_.user = m.name.substr(0, kMaxNameLength);
            }
            recheckRights();
          },
          [&](const HostName& m) {
            {
              MutexLock lock(tablesMutex_);
              identity_.host = m.name.substr(0, kMaxNameLength);
            }
            // Rights depend on the user and the host together, and channels may exist before
            // either name arrives, so each name triggers a check of its own.
            recheckRights();
          },
          [&](const CreateChanRequest& m) { onCreateChan(m); },
          [&](const ReadNotifyRequest& m) { onReadNotify(h, m); },
          [&](const WriteRequest& m) { onWrite(h, m.type, m.count, m.sid, m.data, false, 0); },
          [&](const WriteNotifyRequest& m) {
            onWrite(h, m.type, m.count, m.sid, m.data, true, m.ioid);
          },
          [&](const EventAddRequest& m) { onEventAdd(h, m); },
          [&](const EventCancelRequest& m) { onEventCancel(h, m); },
          [&](const EventsOff&) { eventsOn_ = false; },
          [&](const EventsOn&) { onEventsOn(); },
          [&](const ReadSync&) { send(ReadSync{}); },
          [&](const ClearChannel& m) { onClearChannel(h, m); },
          [&](const Echo&) { send(Echo{}); },
      },
      message);
}

// The minor version later decides whether fits() and sendData() may use the extended header.
void Circuit::onVersion(const Version& m) { clientMinor_ = m.minor; }

// Over TCP only the names found are answered: libca drops a circuit that
// sends NOT_FOUND.
void Circuit::onSearch(const SearchRequest& m) {
  // The length is tested first, so an overlong name never reaches the provider.
  if (m.name.size() <= kMaxNameLength && provider_.exists(m.name)) {
    send(SearchResponse{config_.tcpPort, 0xFFFFFFFFu, m.cid, kMinorVersion});
  }
}

// A name too long, a full channel table and a provider that opens nothing all leave the pointer
// null and end in the same CreateChFail.
void Circuit::onCreateChan(const CreateChanRequest& m) {
  // Capped rather than cut to 16 bits: 70000 becomes 65535, where a plain cast would give 4464 and
  // make the client look older. Zero leaves the known version as it was.
  if (m.minor) clientMinor_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(m.minor, 0xFFFF));
  std::unique_ptr<Channel> channel;
  if (m.name.size() <= kMaxNameLength && channels_.size() < config_.maxChannels) {
    channel = provider_.open(m.name);
  }
  if (!channel) {
    send(CreateChFail{m.cid});
    return;
  }
  ChannelEntry entry;
  entry.cid = m.cid;
  // Numbers count up from 1 and are not handed back when a channel is cleared, so a late request
  // with an old SID does not hit the channel created next.
  entry.sid = nextSid_++;
  entry.rights = channel->rights(identity_);
  // A strong pointer here would let the channel's callback keep the Wakeups alive after the
  // circuit has gone.
  std::weak_ptr<Wakeups> weak = wakeups_;
  channel->watchAccess([weak] {
    if (auto w = weak.lock()) {
      w->accessChanged.store(true);
      if (w->wake) w->wake();
    }
  });
  // Rights first: the client takes no read or write before it has them.
  send(AccessRights{entry.cid, entry.rights});
  send(CreateChanResponse{channel->nativeType(), channel->elementCount(), entry.cid, entry.sid});
  // Moved only now, because the replies above still read the channel. The lock covers just the
  // insertion, so report() never waits for the provider.
  entry.channel = std::move(channel);
  MutexLock lock(tablesMutex_);
  channels_.emplace(entry.sid, std::move(entry));
}

// The pointer stays valid while other channels are added, since unordered_map does not move its
// elements on a rehash. It dies when this SID is erased.
Circuit::ChannelEntry* Circuit::findChannel(std::uint32_t sid) {
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : &it->second;
}

// The checks run in the order channel, type, count, and the first failure is the one reported.
// Until the channel is known there is no client ID to quote, so that error carries 0.
Circuit::ChannelEntry* Circuit::readableChannel(const Header& h, std::uint32_t sid,
                                                std::uint16_t type, std::uint32_t count) {
  ChannelEntry* ch = findChannel(sid);
  if (!ch) {
    sendError(h, 0, eca::kBadChId, "no such channel");
    return nullptr;
  }
  const DbrLayout* layout = dbrLayout(type);
  if (!layout || !readableFamily(*layout)) {
    sendError(h, ch->cid, eca::kBadType, "bad type");
    return nullptr;
  }
  // Zero passes and stands for the channel's current size. For a channel of 100 elements 0 and 100
  // are accepted and 101 is refused.
  if (count > ch->channel->elementCount()) {
    sendError(h, ch->cid, eca::kBadCount, "count beyond the channel's");
    return nullptr;
  }
  return ch;
}

void Circuit::onReadNotify(const Header& h, const ReadNotifyRequest& m) {
  ChannelEntry* ch = readableChannel(h, m.sid, m.type, m.count);
  if (!ch) return;
  // Lack of read access is not an ERROR: the client gets a normal reply with this status and a
  // zeroed payload, matched by its ioid.
  std::uint32_t status = eca::kNoRdAccess;
  DbrValue value;
  if (ch->rights & kRightRead) {
    // The reply's size before it is produced: nothing is read or converted
    // for a reply the client could not take.
    const std::uint32_t n = m.count ? m.count : ch->channel->currentCount();
    if (!fits(*dbrLayout(m.type), n)) {
      return sendError(h, ch->cid, eca::kTooLarge, eca::text(eca::kTooLarge));
    }
    status = ch->channel->read(m.type, n, &value);
  }
  // A failed read may have left the value half filled, so it is replaced. A requested count of 0
  // becomes one element.
  if (status != eca::kNormal) value = zeros(m.count ? m.count : 1);
  sendData(h, kReadNotify, m.type, status, m.ioid, std::move(value));
}

// The first check that fails sets the status, and the channel is written only when all have
// passed. Unlike reads, a count of 0 is refused. An unknown SID is answered with an ERROR even for
// a write with notification.
void Circuit::onWrite(const Header& h, std::uint16_t type, std::uint32_t count, std::uint32_t sid,
                      const std::vector<std::uint8_t>& data, bool notify, std::uint32_t ioid) {
  ChannelEntry* ch = findChannel(sid);
  if (!ch) return sendError(h, 0, eca::kBadChId, "no such channel");
  const DbrLayout* layout = dbrLayout(type);
  std::uint32_t status = eca::kNormal;
  DbrValue value;
  if (!layout || !writableFamily(*layout)) {
    status = eca::kBadType;
  } else if (count == 0 || count > ch->channel->elementCount() ||
             (layout->family == Family::kPutAck && count != 1)) {
    status = eca::kBadCount;
  } else if (!(ch->rights & kRightWrite)) {
    // Rights come before decoding, so no payload is converted for a client that may not write.
    status = eca::kNoWtAccess;
  } else if (!decodeDbr(*layout, count, data.data(), data.size(), &value)) {
    status = eca::kBadCount;
  } else {
    status = ch->channel->write(type, count, value);
  }
  // With notification the status always goes back under the ioid. A plain write is silent on
  // success and sends an ERROR on failure.
  if (notify) {
    send(WriteNotifyResponse{type, count, status, ioid});
  } else if (status != eca::kNormal) {
    sendError(h, ch->cid, status, eca::text(status));
  }
}

// Nothing is recorded until the provider has accepted the subscription, so a refusal on the way
// leaves the tables and the charged bytes free of the new entry.
void Circuit::onEventAdd(const Header& h, const EventAddRequest& m) {
  ChannelEntry* ch = readableChannel(h, m.sid, m.type, m.count);
  if (!ch) return;
  if ((m.mask & kAnyEvent) == 0) return sendError(h, ch->cid, eca::kBadMask, "empty event mask");
  // Removal comes before the limits are tested, so the old entry's slot and bytes are free again
  // and a replacement of equal size fits even at the limit. It leaves channels_ alone, so ch stays
  // valid.
  if (subs_.count(m.subid)) removeSubscription(m.subid);  // a reused ID replaces the old one
  if (subs_.size() >= config_.maxSubscriptions) {
    return sendError(h, ch->cid, eca::kAllocMem, "too many subscriptions");
  }
  // The largest update it can produce, and what its queue may hold.
  const DbrLayout& layout = *dbrLayout(m.type);
  // A count of 0 follows the channel's current size, so it is priced at the most the channel can
  // hold.
  const std::uint32_t largest = m.count ? m.count : ch->channel->elementCount();
  if (!fits(layout, largest))
    return sendError(h, ch->cid, eca::kTooLarge, eca::text(eca::kTooLarge));
  const std::size_t update = payloadSize(layout, largest);
  // Charged at the worst case, a full queue of largest updates. 1000 plain doubles take 8000
  // bytes; were the queue 4 deep, the charge would be 32000.
  const std::size_t charge = update * queueDepth(update);
  if (subscriptionBytes_ + charge > budget_) {
    return sendError(h, ch->cid, eca::kAllocMem,
                     "subscriptions would hold more than this client's budget of " +
                         std::to_string(budget_) + " bytes");
  }
  SubEntry sub;
  sub.subid = m.subid;
  sub.sid = m.sid;
  sub.type = m.type;
  sub.count = m.count;
  // Shared with the notify closure, which may still run after this entry has been erased.
  sub.queued = std::make_shared<std::atomic<bool>>(false);
  sub.charge = charge;
  std::weak_ptr<Wakeups> weak = wakeups_;
  auto notify = [weak, queued = sub.queued, subid = m.subid] {
    // Most posts find the subscription waiting to be served already: a
    // look first, and the exchange only to claim it.
    if (queued->load() || queued->exchange(true)) return;
    // Reached by one poster per round: the flag stays set until service() clears it, so the ready
    // list does not fill up with repeats of one ID.
    auto w = weak.lock();
    if (!w) return;
    {
      MutexLock lock(w->mutex);
      w->ready.push_back(subid);
    }
    // Every poster wakes the circuit itself (a wake-up already on its way
    // costs a load): none waits for another that pushed first.
    if (w->wake) w->wake();
  };
  std::uint32_t status = eca::kNormal;
  sub.monitor = ch->channel->subscribe(m.type, m.count, m.mask & kAnyEvent, notify, &status);
  if (!sub.monitor) return sendError(h, ch->cid, status, eca::text(status));
  // The first update (the current value) is queued already.
  work_.push_back(WorkItem{m.subid, false});
  // Added only after the subscribe succeeded. removeSubscription() takes off the same stored
  // figure, so the sum stays in step.
  subscriptionBytes_ += charge;
  // Both tables change under one lock, so report() cannot see the subscription in one and not in
  // the other.
  MutexLock lock(tablesMutex_);
  ch->subids.insert(m.subid);
  subs_.emplace(m.subid, std::move(sub));
}

// The ID may still stand in work_ or in the ready list. It is not searched for there: service()
// skips IDs it no longer finds, and for a reused ID the leftover entry costs only an extra look at
// its queue.
void Circuit::removeSubscription(std::uint32_t subid) {
  auto it = subs_.find(subid);
  if (it == subs_.end()) return;
  MutexLock lock(tablesMutex_);
  if (ChannelEntry* ch = findChannel(it->second.sid)) ch->subids.erase(subid);
  held_.erase(subid);
  // Must precede the erase, which destroys the entry the charge is read from.
  subscriptionBytes_ -= it->second.charge;
  subs_.erase(it);
}

void Circuit::onEventCancel(const Header& h, const EventCancelRequest& m) {
  auto it = subs_.find(m.subid);
  // The subscription must belong to the channel named in the request; an ID that exists under
  // another channel is refused as unknown.
  if (it == subs_.end() || it->second.sid != m.sid) {
    return sendError(h, 0, eca::kBadMonId, "no such subscription");
  }
  removeSubscription(m.subid);
  // Confirmed as an update with no payload; libca drops a circuit that
  // answers with EVENT_CANCEL itself.
  send(EventAddResponse{m.type, m.count, m.sid, m.subid, {}});
}

// Held subscriptions go to the front of the work, lowest ID first: with 3 and 7 held, walking
// backwards pushes 7 and then 3, which leaves 3, 7.
void Circuit::onEventsOn() {
  eventsOn_ = true;
  // What changed meanwhile: only the newest value of each.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) work_.push_front(WorkItem{*it, true});
  held_.clear();
}

void Circuit::onClearChannel(const Header& h, const ClearChannel& m) {
  ChannelEntry* ch = findChannel(m.sid);
  if (!ch) return sendError(h, 0, eca::kBadChId, "no such channel");
  // Copied because the reply needs it after the entry has been erased.
  const std::uint32_t cid = ch->cid;
  // A copy, since removeSubscription() erases from the channel's own set, which would invalidate
  // the loop's iterator.
  const std::set<std::uint32_t> subids = ch->subids;
  for (std::uint32_t subid : subids) removeSubscription(subid);
  {
    // The channel goes only after its subscriptions, whose monitors refer to it.
    MutexLock lock(tablesMutex_);
    channels_.erase(m.sid);
  }
  send(ClearChannel{m.sid, cid});
}

// Only channels whose rights differ from those last sent are announced. Subscriptions stay in
// place when read access is lost; drain() then sends their updates with an error status.
void Circuit::recheckRights() {
  for (auto& [sid, ch] : channels_) {
    const std::uint32_t rights = ch.channel->rights(identity_);
    if (rights == ch.rights) continue;
    {
      MutexLock lock(tablesMutex_);
      ch.rights = rights;
    }
    send(AccessRights{ch.cid, rights});
  }
}

// Sorts the posted IDs into work_ or, with events off, into held_, a set in which repeated posts
// of one subscription collapse into one entry.
void Circuit::takeReady() {
  // Swapped with a cleared list that keeps its room: posters push without
  // allocating.
  readyTaken_.clear();
  {
    MutexLock lock(wakeups_->mutex);
    readyTaken_.swap(wakeups_->ready);
  }
  for (std::uint32_t subid : readyTaken_) {
    if (eventsOn_) {
      work_.push_back(WorkItem{subid, false});
    } else {
      held_.insert(subid);
    }
  }
}

bool Circuit::hasPendingWork() const {
  if (stream_.active || wakeups_->accessChanged.load()) return true;
  // With events off no update can be sent, so reporting waiting ones as work would keep the
  // connection awake for nothing.
  if (!eventsOn_) return false;
  if (!work_.empty()) return true;
  // Posts the connection was woken for but has not served: their
  // subscriptions are marked queued, so no later post wakes it again.
  MutexLock lock(wakeups_->mutex);
  return !wakeups_->ready.empty();
}

// With 250,000 of 1,000,000 doubles encoded, the unwritten rest adds 6,000,000 bytes.
std::size_t Circuit::pendingOutput() const {
  std::size_t rest = 0;
  if (stream_.active) {
    // Widened to size_t before the multiplication, so that a large array does not overflow 32
    // bits.
    rest = std::size_t{stream_.value.count - stream_.next} * elementSize(stream_.layout->base);
  }
  return out_.size() + deferred_.size() + rest;
}

// The budget is looked at between pieces, so the output may pass it by up to one piece.
void Circuit::continueStream(std::size_t budget) {
  // Pieces small enough to stay in cache between encoding and sending.
  constexpr std::size_t kPiece = 256u << 10;
  while (stream_.active && out_.size() < budget) {
    const DbrLayout& layout = *stream_.layout;
    const std::size_t width = elementSize(layout.base);
    // A piece holds whole elements: 32768 doubles, or fewer when less is left. The lower bound of
    // 1 keeps the loop moving.
    const std::uint32_t n = std::min<std::uint32_t>(
        stream_.value.count - stream_.next,
        static_cast<std::uint32_t>(std::max<std::size_t>(kPiece / width, 1)));
    encodeDbrElements(layout, stream_.value.elements, stream_.next, n, out_.append(n * width));
    stream_.next += n;
    if (stream_.next < stream_.value.count) continue;
    const std::size_t pad = dbrPadding(layout, stream_.value.count);
    if (pad) std::memset(out_.append(pad), 0, pad);
    // The reset releases the value and turns sink() back to the output. Only now may the messages
    // that waited follow, because the client counts the padding as part of the payload.
    stream_ = Stream();
    out_.append(deferred_.data(), deferred_.size());
    deferred_.clear();
  }
}

// The payload under way goes first, then rights, then updates, so a client hears of changed rights
// before updates affected by them.
void Circuit::service(std::size_t budget) {
  continueStream(budget);
  // Read before the rights are checked: a change during the check gives a different generation
  // next time and so another check.
  const std::uint64_t generation = provider_.accessGeneration();
  if (wakeups_->accessChanged.exchange(false) || generation != accessGeneration_) {
    accessGeneration_ = generation;
    recheckRights();
  }
  // Updates stay in their monitors' queues, where newer ones can replace them, rather than piling
  // up behind the payload.
  if (stream_.active) return;
  takeReady();
  if (!eventsOn_) {
    for (const WorkItem& item : work_) held_.insert(item.subid);
    work_.clear();
    return;
  }
  while (!work_.empty() && out_.size() < budget) {
    WorkItem& item = work_.front();
    auto it = subs_.find(item.subid);
    if (it == subs_.end()) {
      work_.pop_front();
      continue;
    }
    // Cleared before draining, so that an update arriving meanwhile queues
    // the subscription again rather than being missed.
    it->second.queued->store(false);
    if (!drain(it->second, item.latestOnly, budget)) {
      // drain() has made at least one call to next(), because the loop tested the budget first.
      // The skip to the newest value is therefore done, and what is queued now must be sent in
      // full.
      item.latestOnly = false;
      return;
    }
    work_.pop_front();
  }
}

// True means the monitor ran empty and the work item is finished. False keeps the item at the
// front of the work for the next service().
bool Circuit::drain(SubEntry& sub, bool latestOnly, std::size_t budget) {
  ChannelEntry* ch = findChannel(sub.sid);
  const bool readable = ch && (ch->rights & kRightRead);
  // Rebuilt from the stored fields, because the original request is long gone and sendData() needs
  // a header to quote in an ERROR.
  Header request = dataHeader(kEventAdd, sub.type, sub.count, sub.sid, sub.subid, 0);
  while (out_.size() < budget) {
    DbrValue value;
    std::uint32_t status = eca::kNormal;
    if (!sub.monitor->next(latestOnly, &value, &status)) return true;
    // Skipping applies to the first update only; those arriving after it are sent one by one.
    latestOnly = false;
    // The update has already been taken from the queue, so its value is dropped and only the
    // status reaches the client.
    if (!readable) status = eca::kNoRdAccess;
    // A failed update still carries a payload: an empty one would read as
    // the confirmation of a cancel.
    if (status != eca::kNormal) value = zeros(sub.count ? sub.count : 1);
    if (sendData(request, kEventAdd, sub.type, status, sub.subid, std::move(value))) {
      ++updatesSent_;
    }
    if (stream_.active) return false;  // the rest after this payload
  }
  return false;
}

// The scratch vector keeps its capacity when cleared, so small messages seldom allocate. sink()
// puts the message behind a payload being written, never into the middle of it.
void Circuit::send(const ServerMessage& m) {
  scratch_.clear();
  encode(m, &scratch_);
  sink().append(scratch_.data(), scratch_.size());
}

void Circuit::sendError(const Header& request, std::uint32_t cid, std::uint32_t status,
                        const std::string& text) {
  send(ErrorMessage{request, cid, status, text});
}

// The same test as in sendData(), made from the count alone, so that a refusal comes before any
// value is read.
bool Circuit::fits(const DbrLayout& layout, std::uint32_t count) const {
  const std::size_t size = payloadSize(layout, count);
  const Header h = dataHeader(kReadNotify, layout.type, count, 0, 0, size);
  return size <= config_.maxPayload &&
         (!needsExtendedHeader(h) || clientMinor_ >= kExtendedHeaderMinor);
}

// Sizes are checked before a byte is written, so a refused reply leaves no partial message behind.
bool Circuit::sendData(const Header& request, std::uint16_t command, std::uint16_t type,
                       std::uint32_t param1, std::uint32_t param2, DbrValue&& value) {
  const DbrLayout* layout = dbrLayout(type);
  const std::size_t size = payloadSize(*layout, value.count);
  const Header h = dataHeader(command, type, value.count, param1, param2, size);
  if (size > config_.maxPayload ||
      (needsExtendedHeader(h) && clientMinor_ < kExtendedHeaderMinor)) {
    sendError(request, 0, eca::kTooLarge, eca::text(eca::kTooLarge));
    return false;
  }
  std::uint8_t header[kExtendedHeaderSize];
  const std::size_t headerBytes = writeHeader(h, header);
  // Exactly 1 MiB is still written whole: 131072 plain doubles go at once, 131073 are streamed.
  // While one payload streams, a further one is encoded whole into the deferred queue.
  if (!stream_.active && size > kStreamAbove && value.elements) {
    std::uint8_t* dst = out_.append(headerBytes + layout->valueOffset);
    std::memcpy(dst, header, headerBytes);
    encodeDbrHead(*layout, value.meta, dst + headerBytes);
    stream_.active = true;
    stream_.layout = layout;
    // The stream takes the value over, because its elements are read by later service() calls,
    // after the caller's copy is gone.
    stream_.value = std::move(value);
    stream_.next = 0;
    return true;
  }
  std::uint8_t* dst = sink().append(headerBytes + size);
  std::memcpy(dst, header, headerBytes);
  encodeDbrInto(*layout, value, dst + headerBytes);
  return true;
}

// May be called from other threads. The lock covers the tables and the identity, while the
// version, the event switch and the update count are atomics.
CircuitReport Circuit::report() const {
  MutexLock lock(tablesMutex_);
  CircuitReport r;
  r.identity = identity_;
  r.clientMinor = clientMinor_;
  r.eventsOn = eventsOn_;
  r.updatesSent = updatesSent_.load();
  r.subscriptions = subs_.size();
  for (const auto& [subid, sub] : subs_) r.updatesSuperseded += sub.monitor->superseded();
  for (const auto& [sid, ch] : channels_) {
    r.channels.push_back({ch.channel->name(), ch.rights, ch.subids.size()});
  }
  // The channel table has no useful order, so sorting by name keeps successive reports comparable.
  std::sort(r.channels.begin(), r.channels.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return r;
}

}  // namespace kv::ca

// The Channel Access link client: libca channels, subscriptions and puts on
// behalf of the host's CA links. It keeps no record state: everything it
// receives goes straight to the host's hooks.
#include "ca_link_module.h"

#include <new>

#include "libca_api.h"

namespace {

struct Channel {
  chid id = nullptr;
  evid subscription = nullptr;
  void* user = nullptr;
  bool subscribe = false;
};

const KvCaLinkHooks* hooks = nullptr;
ca_client_context* context = nullptr;

// Host threads (iocInit, scan tasks) join the client context on first use.
void attach() {
  if (context && ca_current_context() != context) ca_attach_context(context);
}

void onEvent(event_handler_args args) {
  auto* ch = static_cast<Channel*>(args.usr);
  if (args.status != libca::kNormal || !args.dbr) return;
  hooks->update(ch->user, args.type, args.count, args.dbr);
}

void onPutDone(event_handler_args args) {
  auto* ch = static_cast<Channel*>(args.usr);
  hooks->putDone(ch->user, args.status == libca::kNormal);
}

void onConnection(connection_handler_args args) {
  auto* ch = static_cast<Channel*>(ca_puser(args.channel));
  if (!ch) return;
  const bool up = args.op == libca::kOpConnUp;
  const short type = ca_field_type(args.channel);
  hooks->connection(ch->user, up, type, up ? ca_element_count(args.channel) : 0);
  // libca keeps a subscription across reconnects, so it is made only once.
  if (up && ch->subscribe && !ch->subscription && type >= 0) {
    ca_create_subscription(libca::kDbrTimeString + type, 0, args.channel,
                           libca::kDbeValue | libca::kDbeAlarm, onEvent, ch, &ch->subscription);
    ca_flush_io();
  }
}

int start(const KvCaLinkHooks* h) {
  if (context) return 0;
  hooks = h;
  if (ca_context_create(ca_enable_preemptive_callback) != libca::kNormal) return -1;
  context = ca_current_context();
  return 0;
}

void* open(const char* pvname, void* user, int subscribe) {
  attach();
  auto* ch = new (std::nothrow) Channel;
  if (!ch) return nullptr;
  ch->user = user;
  ch->subscribe = subscribe != 0;
  if (ca_create_channel(pvname, onConnection, ch, 0, &ch->id) != libca::kNormal) {
    delete ch;
    return nullptr;
  }
  ca_flush_io();
  return ch;
}

int put(void* channel, long type, unsigned long count, const void* value, int callback) {
  attach();
  auto* ch = static_cast<Channel*>(channel);
  const int st = callback ? ca_array_put_callback(type, count, ch->id, value, onPutDone, ch)
                          : ca_array_put(type, count, ch->id, value);
  ca_flush_io();
  return st == libca::kNormal ? 0 : -1;
}

void close(void* channel) {
  attach();
  auto* ch = static_cast<Channel*>(channel);
  ca_clear_channel(ch->id);
  delete ch;
}

void stop() {
  if (!context) return;
  attach();
  ca_context_destroy();
  context = nullptr;
}

const KvCaLinkApi api = {start, open, put, close, stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KvCaLinkApi* kvCaLinkApi() { return &api; }

// The part of libca's C interface the link client calls, declared from its
// documented ABI (the Debian package ships the library without headers).
#pragma once

extern "C" {

struct ca_client_context;
struct oldChannelNotify;
struct oldSubscription;
// Handles point to structs left undefined here, so callers can hold and pass them but not look
// inside.
typedef struct oldChannelNotify* chid;
typedef struct oldSubscription* evid;
typedef long chtype;

// Crosses the C boundary as an integer, so the order counts: disable is 0, enable is 1.
enum ca_preemptive_callback_select {
  ca_disable_preemptive_callback,
  ca_enable_preemptive_callback
};

struct connection_handler_args {
  chid channel;
  long op;  // CA_OP_CONN_UP or CA_OP_CONN_DOWN
};
typedef void caCh(struct connection_handler_args args);

// Handed to callbacks by value, so field order and types must match the library's; usr returns the
// arg given with the request.
struct event_handler_args {
  void* usr;
  chid channel;
  long type;
  long count;
  const void* dbr;
  int status;
};
typedef void caEventCallBackFunc(struct event_handler_args args);

int ca_context_create(enum ca_preemptive_callback_select select);
void ca_context_destroy(void);
struct ca_client_context* ca_current_context(void);
int ca_attach_context(struct ca_client_context* context);
int ca_create_channel(const char* name, caCh* connection, void* puser, unsigned priority,
                      chid* pchid);
int ca_clear_channel(chid channel);
int ca_create_subscription(chtype type, unsigned long count, chid channel, long mask,
                           caEventCallBackFunc* callback, void* arg, evid* pevid);
int ca_clear_subscription(evid subscription);
int ca_array_put(chtype type, unsigned long count, chid channel, const void* value);
int ca_array_put_callback(chtype type, unsigned long count, chid channel, const void* value,
                          caEventCallBackFunc* callback, void* arg);
// Requests may sit in libca's send buffer until flushed, so the link client calls this after
// queuing work.
int ca_flush_io(void);
// Negative while the channel is disconnected; check before adding it to kDbrTimeString.
short ca_field_type(chid channel);
unsigned long ca_element_count(chid channel);
void* ca_puser(chid channel);
}

namespace libca {
constexpr long kOpConnUp = 6;
constexpr int kNormal = 1;  // ECA_NORMAL
// Mask bits, joined with OR: value and alarm give 1 | 4 = 5.
constexpr long kDbeValue = 1;
constexpr long kDbeAlarm = 4;
// Native type 6 (double) gives 14 + 6 = 20.
constexpr long kDbrTimeString = 14;  // DBR_TIME_x = 14 + native field type
}  // namespace libca

// The boundary between the host and its Channel Access link client. The
// client lives in a module of its own (kvCaLink.so) that links libca, so
// that a host without CA links never loads libca; libca binds to the one
// common library the host links. Only plain C crosses this boundary.
#pragma once

extern "C" {

// Called on libca's callback threads; they must not block.
struct KvCaLinkHooks {
  // Connection up (with the target's native CA field type and element
  // count) or down.
  void (*connection)(void* user, int up, short caFieldType, unsigned long count);
  // A subscription update: dbr is a DBR_TIME_x payload of count elements.
  void (*update)(void* user, long caDbrType, long count, const void* dbr);
  // Completion of a put that asked for it.
  void (*putDone)(void* user, int ok);
};

struct KvCaLinkApi {
  // Creates the client context (preemptive callbacks). 0 on success.
  int (*start)(const KvCaLinkHooks* hooks);
  // Opens a channel; with subscribe, a DBR_TIME subscription of the
  // target's native type (count 0) is made once it first connects.
  void* (*open)(const char* pvname, void* user, int subscribe);
  // Writes count elements of caDbrType; with callback, asks for completion.
  // 0 when libca accepted the request.
  int (*put)(void* channel, long caDbrType, unsigned long count, const void* value, int callback);
  // Closes a channel: no callback for it runs after this returns.
  void (*close)(void* channel);
  // Destroys the context; all channels must be closed.
  void (*stop)();
};

typedef const KvCaLinkApi* (*KvCaLinkEntry)();
}

// The module's one exported name.
#define KV_CA_LINK_ENTRY "kvCaLinkApi"

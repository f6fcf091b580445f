// Async Soft Channel: over a CA output link the write asks for completion
// and the record stays active until the target has processed it; over any
// other link it writes as Soft Channel does.
#pragma once

#include "callback.h"
#include "links.h"
#include "registry.h"
#include "support.h"

namespace kv::baserec {

// The record's completion request, kept in DPVT (output records' soft
// devices have no other use for it).
struct AsyncPut {
  CALLBACK callback;
  dbCommon* prec;
};

inline void asyncPutDone(void* arg) {
  auto* p = static_cast<AsyncPut*>(arg);
  callbackRequestProcessCallback(&p->callback, p->prec->prio, p->prec);
}

template <class R>
long asyncWrite(R* prec, DBLINK* out, short dbrType, const void* value) {
  if (out->type != CA_LINK) return dbPutLink(out, dbrType, value, 1);
  if (prec->pact) return 0;  // the completion: written already
  auto* p = static_cast<AsyncPut*>(prec->dpvt);
  if (!p) {
    p = static_cast<AsyncPut*>(recordCalloc(1, sizeof(AsyncPut)));
    if (!p) return S_rec_outMem;
    p->prec = common(prec);
    prec->dpvt = p;
  }
  // Not connected: the link raised LINK/INVALID and the record finishes now.
  if (long st = caPutLinkCallback(out, dbrType, value, 1, asyncPutDone, p)) return st;
  prec->pact = TRUE;
  return 0;
}

}  // namespace kv::baserec

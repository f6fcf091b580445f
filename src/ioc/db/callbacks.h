// The callback threads behind callback.h: started at the top of iocInit (so
// that init routines may already make requests) and stopped at shutdown,
// before the records go.
#pragma once

namespace kv {

// Starts cbLow, cbMedium, cbHigh and the delay thread.
void callbacksStart();
// Stops and waits for them; requests not yet run are dropped.
void callbacksStop();

}  // namespace kv

// Loaded objects: dlload and the search for the platform's export symbols
// (pvar_rset_..., pvar_func_..., variables) in the process and the libraries.
#include <dlfcn.h>

#include "host_state.h"

namespace kv {

Status dlload(const std::string& path) {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  // RTLD_GLOBAL: a user library loaded later resolves against this one, as on
  // the platform.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    // The loader names the file itself ("lib.so: undefined symbol: f"): once is enough.
    const char* error = dlerror();
    std::string why = error ? error : "cannot load";
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
    return Status::Error(S_db_notFound, path + ": " + why);
  }
  h.libraries.push_back(handle);
  return Status::Ok();
}

void* findSymbol(const std::string& name) {
  Host& h = host();
  if (void* p = dlsym(RTLD_DEFAULT, name.c_str())) return p;
  for (void* handle : h.libraries) {
    if (void* p = dlsym(handle, name.c_str())) return p;
  }
  return nullptr;
}

}  // namespace kv

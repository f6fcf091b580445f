// The edge between C callers and the host's C++: every platform routine runs
// its body through cBoundary, so that no exception reaches C. (The platform's
// headers declare the routines without noexcept, so the definitions cannot
// carry it; the trampoline is noexcept instead.)
#pragma once

#include <exception>
#include <string>

namespace kv {

void reportError(const std::string& line);

template <class R, class F>
R cBoundary(const char* routine, R onError, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      reportError(std::string(routine) + ": internal error: " + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      reportError(std::string(routine) + ": internal error");
    } catch (...) {
    }
  }
  return onError;
}

template <class F>
void cBoundaryVoid(const char* routine, F&& body) noexcept {
  cBoundary(routine, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace kv

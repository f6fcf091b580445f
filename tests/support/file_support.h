// Reading fixture files and checking that an error message says where.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace kv::test {

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<file>:<line>:<column>: <message>" with a non-empty message.
inline bool isPlaced(const std::string& error) {
  std::size_t colon = error.find(':');
  for (int part = 0; part < 2; ++part) {
    std::size_t start = colon + 1, end = start;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
    if (colon == std::string::npos || end == start || end >= error.size() || error[end] != ':')
      return false;
    colon = end;
  }
  return error.compare(colon, 2, ": ") == 0 && error.size() > colon + 2;
}

}  // namespace kv::test

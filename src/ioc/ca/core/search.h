// Name searches over UDP, without sockets: one datagram in, the reply
// datagrams out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::ca {

struct SearchServer {
  std::uint16_t tcpPort = 0;
  // The address put in replies (host order); 0xFFFFFFFF tells the client to
  // use the address it sent the search to.
  std::uint32_t address = 0xFFFFFFFFu;
  std::function<bool(const std::string& name)> exists;
};

// Answers the messages of one datagram: for each name found a SEARCH reply,
// and NOT_FOUND for a name not found whose search asked for it. Each reply
// datagram starts with VERSION and stays below kMaxUdpReply bytes. Parsing
// stops at the first malformed message; what came before is answered.
// Returns the number of messages read.
std::size_t answerSearch(const std::uint8_t* data, std::size_t n, const SearchServer& server,
                         std::vector<std::vector<std::uint8_t>>* replies);

}  // namespace kv::ca

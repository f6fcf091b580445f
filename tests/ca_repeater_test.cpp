// The CA repeater: registration and fan-out on the state alone, then the
// caRepeater program on a port of the test's own, as libca would use it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/protocol.h"
#include "core/repeater.h"
#include "core/wire.h"
#include "free_port.h"

// Tests the repeater at two levels with the same hand-built 16-bit and 32-bit header fields. The
// first test drives RepeaterState directly with made-up endpoints and inspects the datagrams it
// queues, so no socket is involved. The other tests spawn the caRepeater program with a chosen
// port in its environment, talk to it over loopback UDP and judge it by its replies and exit
// status. A spawned process has to be reaped with waitpid, either in exitStatusOf or at the end of
// the test that started it.
extern char** environ;

namespace kv::ca {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a bare header with no payload. The command sits at offset 0 and the two parameters at 8
// and 12; the bytes between stay zero.
Bytes message(std::uint16_t command, std::uint32_t param1, std::uint32_t param2) {
  Bytes m(kHeaderSize, 0);
  wire::put16(m.data(), command);
  wire::put32(m.data() + 8, param1);
  wire::put32(m.data() + 12, param2);
  return m;
}

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(RepeaterState, ConfirmsLocalClientsAndPassesBeaconsToAllOthers) {
  RepeaterState state;
  const UdpEndpoint a{kLoopback, 40001}, b{kLoopback, 40002}, server{0x0A000005, 5064};
  std::vector<Datagram> out;
  const Bytes reg = message(kRepeaterRegister, 0, kLoopback);
  state.receive(a, true, reg.data(), reg.size(), &out);
  state.receive(b, true, nullptr, 0, &out);                    // an older client's empty datagram
  state.receive(a, true, reg.data(), reg.size(), &out);        // again: confirmed, not added twice
  state.receive(server, false, reg.data(), reg.size(), &out);  // not from this host
  // Three confirmations come from four calls: a, b and a again. The remote register adds none, and
  // the repeated one leaves the client list at two.
  ASSERT_EQ(out.size(), 3u);
  for (const Datagram& d : out) {
    EXPECT_EQ(wire::get16(d.bytes.data()), kRepeaterConfirm);
    // A confirmation carries the address of the client it goes to.
    EXPECT_EQ(wire::get32(d.bytes.data() + 12), d.to.address);
  }
  EXPECT_EQ(state.clients().size(), 2u);

  out.clear();
  const Bytes beacon = message(kRsrvIsUp, 7, 0);  // a server that left its address 0
  state.receive(server, false, beacon.data(), beacon.size(), &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, a);
  EXPECT_EQ(out[1].to, b);
  EXPECT_EQ(wire::get32(out[0].bytes.data() + 12), server.address);
  EXPECT_EQ(wire::get32(out[0].bytes.data() + 8), 7u);

  out.clear();
  state.receive(a, true, beacon.data(), beacon.size(), &out);
  ASSERT_EQ(out.size(), 1u) << "not back to its sender";
  EXPECT_EQ(out[0].to, b);
  out.clear();
  state.receive(server, false, beacon.data(), 5, &out);  // no whole header
  EXPECT_TRUE(out.empty());

  // The predicate says which clients to keep, so a is dropped and b stays.
  state.prune([&](const UdpEndpoint& c) { return c == b; });
  ASSERT_EQ(state.clients().size(), 1u);
  EXPECT_EQ(state.clients()[0], b);
}

// Port 0 is left in the address, so the kernel picks a free one and each socket is a distinct
// client. Binding to loopback fixes the source address that the repeater sees, which the tests
// compare with kLoopback.
int udpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

void sendTo(int fd, int port, const Bytes& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The next datagram's command and second parameter; false after timeoutMs.
bool receiveFrom(int fd, int timeoutMs, std::uint16_t* command, std::uint32_t* param2) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  std::uint8_t buffer[1500];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  // The cast keeps the comparison signed; otherwise a recv result of -1 would count as a huge
  // length. On failure the outputs are left untouched.
  if (n < static_cast<ssize_t>(kHeaderSize)) return false;
  *command = wire::get16(buffer);
  *param2 = wire::get32(buffer + 12);
  return true;
}

// caRepeater with EPICS_CA_REPEATER_PORT=port; its process id.
pid_t startRepeater(const std::string& port) {
  const std::string program = std::string(KV_BIN_DIR) + "/caRepeater";
  const std::string setting = "EPICS_CA_REPEATER_PORT=" + port;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    // rfind from position 0 matches only at the start, so this drops an inherited setting. Two
    // entries of the same name would leave it unclear which one the child reads.
    if (std::string(*e).rfind("EPICS_CA_REPEATER_PORT=", 0) != 0) env.push_back(*e);
  }
  // The array only borrows its strings, so setting and program must live until posix_spawn
  // returns.
  env.push_back(const_cast<char*>(setting.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return pid;
}

// Polls every 10 ms, up to 500 times. Returns the exit code, -1 if a signal ended the process, or
// -2 after killing and reaping one that did not finish.
int exitStatusOf(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;  // still running after 5 s
}

TEST(CaRepeater, RegistersClientsAndPassesOnBeacons) {
  const int port = kv::test::freeLoopbackPort();
  ASSERT_NE(port, 0);
  const pid_t pid = startRepeater(std::to_string(port));
  ASSERT_GT(pid, 0);
  const int client = udpSocket(), server = udpSocket();
  std::uint16_t command = 0;
  std::uint32_t param2 = 0;
  // Registers until confirmed, as libca does while the repeater starts.
  bool confirmed = false;
  // A datagram sent before the repeater has bound its port is lost, so registration is repeated.
  // With 100 ms per wait, 50 attempts allow about 5 s.
  for (int attempt = 0; attempt < 50 && !confirmed; ++attempt) {
    sendTo(client, port, message(kRepeaterRegister, 0, kLoopback));
    confirmed = receiveFrom(client, 100, &command, &param2) && command == kRepeaterConfirm;
  }
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(param2, kLoopback);
  sendTo(server, port, message(kRsrvIsUp, 3, 0));
  ASSERT_TRUE(receiveFrom(client, 5000, &command, &param2));
  EXPECT_EQ(command, kRsrvIsUp);
  EXPECT_EQ(param2, kLoopback) << "the beacon's sender filled in";

  // A second repeater leaves the port to the first, quietly.
  EXPECT_EQ(exitStatusOf(startRepeater(std::to_string(port))), 0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(client);
  close(server);
}

TEST(CaRepeater, ABadPortIsRefused) {
  // One value is not a number and the other exceeds 65535, the largest port; both must end the
  // program with status 1.
  EXPECT_EQ(exitStatusOf(startRepeater("fifty")), 1);
  EXPECT_EQ(exitStatusOf(startRepeater("70000")), 1);
}

}  // namespace
}  // namespace kv::ca

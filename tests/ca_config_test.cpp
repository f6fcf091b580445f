// Server settings from the platform's environment variables: defaults, the
// CAS variables before the CA ones, and bad values named with the variable.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/config.h"

namespace kv::ca {
namespace {

using Env = std::map<std::string, std::string>;

// The returned lookup refers to env and hands out pointers into its strings, so the map must
// outlive it; a temporary map would leave it dangling. A variable that is not in the map gives
// null, as getenv does, which differs from one set to an empty text.
EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(ServerConfig, DefaultsWithoutVariables) {
  const Env env;
  ServerConfig c;
  ASSERT_TRUE(configFromEnvironment(&c, lookupIn(env)).ok());
  EXPECT_EQ(c.port, 5064);
  EXPECT_EQ(c.beaconPort, 5065);
  EXPECT_TRUE(c.interfaces.empty());
  EXPECT_TRUE(c.beaconAddresses.empty());
  EXPECT_TRUE(c.autoBeaconAddresses);
  EXPECT_EQ(c.beaconPeriod, 15.0);
}

TEST(ServerConfig, ServerVariablesComeBeforeClientOnes) {
  const Env env = {{"EPICS_CAS_SERVER_PORT", "6000"},
                   {"EPICS_CA_SERVER_PORT", "7000"},
                   {"EPICS_CA_REPEATER_PORT", "7001"},
                   {"EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1"},
                   {"EPICS_CA_ADDR_LIST", "127.0.0.1 127.0.0.2:9999"},
                   {"EPICS_CA_AUTO_ADDR_LIST", "NO"},
                   {"EPICS_CAS_BEACON_PERIOD", "2.5"},
                   {"EPICS_CA_MAX_ARRAY_BYTES", "200000000"}};
  ServerConfig c;
  ASSERT_TRUE(configFromEnvironment(&c, lookupIn(env)).ok());
  EXPECT_EQ(c.port, 6000);
  // No beacon port of the server's own is set here, so the client's repeater port is taken.
  EXPECT_EQ(c.beaconPort, 7001);
  ASSERT_EQ(c.interfaces.size(), 1u);
  // The first octet is the highest byte of the number.
  EXPECT_EQ(c.interfaces[0], 0x7F000001u);
  ASSERT_EQ(c.beaconAddresses.size(), 2u);  // beacons go where clients search
  // An address without a port gets the beacon port, while the second entry keeps its 9999.
  EXPECT_EQ(c.beaconAddresses[0].port, 7001);
  EXPECT_EQ(c.beaconAddresses[1].address, 0x7F000002u);
  EXPECT_EQ(c.beaconAddresses[1].port, 9999);
  EXPECT_FALSE(c.autoBeaconAddresses);
  EXPECT_EQ(c.beaconPeriod, 2.5);
  EXPECT_EQ(c.maxPayload, 200000000u);

  const Env client = {{"EPICS_CA_SERVER_PORT", "7000"}, {"EPICS_CAS_BEACON_ADDR_LIST", ""}};
  // c still holds port 6000 from the first read, so 7000 can only come from this one.
  ASSERT_TRUE(configFromEnvironment(&c, lookupIn(client)).ok());
  EXPECT_EQ(c.port, 7000) << "EPICS_CA_SERVER_PORT when the server's own is unset";
}

TEST(ServerConfig, BadValuesNameTheVariable) {
  // One variable per case, so that env.begin() is the one the message must name.
  const Env cases[] = {
      {{"EPICS_CAS_SERVER_PORT", "70000"}},
      {{"EPICS_CA_SERVER_PORT", "50x"}},
      {{"EPICS_CAS_BEACON_PORT", "0"}},
      {{"EPICS_CAS_INTF_ADDR_LIST", "no.such.host.invalid"}},
      {{"EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1:port"}},
      {{"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "maybe"}},
      {{"EPICS_CAS_BEACON_PERIOD", "-1"}},
      {{"EPICS_CA_MAX_ARRAY_BYTES", "lots"}},
  };
  for (const Env& env : cases) {
    const std::string variable = env.begin()->first;
    ServerConfig c;
    // A value that is neither the default nor in any case, to show whether a failed read touched
    // the settings.
    c.port = 1234;
    Status st = configFromEnvironment(&c, lookupIn(env));
    ASSERT_FALSE(st.ok()) << variable;
    // Only the start is compared, such as EPICS_CAS_SERVER_PORT="70000": and a space; the reason
    // after it may change freely.
    EXPECT_EQ(st.message().rfind(variable + "=\"" + env.begin()->second + "\": ", 0), 0u)
        << st.message();
    EXPECT_EQ(c.port, 1234) << "nothing taken from a failed read";
  }
}

}  // namespace
}  // namespace kv::ca

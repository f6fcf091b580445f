// Server settings from the environment.
#include "config.h"

#include <cstdlib>
#include <sstream>

#include "access/acf.h"
#include "dbAccessDefs.h"

namespace kv::ca {
namespace {

// The first of the variables that is set and not empty.
const char* firstSet(const EnvLookup& env, std::initializer_list<const char*> names,
                     const char** which) {
  // The order of names is their priority. A variable set to an empty string counts as unset and
  // lets the next one decide; *which is written only on a hit.
  for (const char* name : names) {
    const char* value = env(name);
    if (value && *value) {
      *which = name;
      return value;
    }
  }
  return nullptr;
}

Status badValue(const char* variable, const std::string& value, const std::string& why) {
  return Status::Error(S_db_badField, std::string(variable) + "=\"" + value + "\": " + why);
}

Status parsePort(const char* variable, const std::string& text, std::uint16_t* port) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The end check refuses trailing text such as "5064x". A number too big for long comes back as
  // the limit of long, so the range check catches it too.
  if (text.empty() || *end != '\0' || v < 1 || v > 65535) {
    return badValue(variable, text, "not a port number (1 to 65535)");
  }
  *port = static_cast<std::uint16_t>(v);
  return Status::Ok();
}

}  // namespace

// Entries are separated by white space, and text without any gives an empty list. *out is replaced
// only after every entry has resolved, so a failure leaves it as it was.
Status parseEndpointList(const std::string& text, std::uint16_t defaultPort,
                         const std::string& variable, std::vector<Endpoint>* out) {
  std::istringstream words(text);
  std::string word;
  std::vector<Endpoint> endpoints;
  while (words >> word) {
    Endpoint e;
    e.port = defaultPort;
    std::string host = word;
    const std::size_t colon = word.rfind(':');
    if (colon != std::string::npos) {
      host = word.substr(0, colon);
      if (!parsePort(variable.c_str(), word.substr(colon + 1), &e.port).ok()) {
        return badValue(variable.c_str(), text, "bad port in " + word);
      }
    }
    const std::vector<std::uint32_t> addresses = resolveHost(host);
    if (addresses.empty()) return badValue(variable.c_str(), text, "no address for " + host);
    // A host name with several addresses contributes only the first.
    e.address = addresses.front();
    endpoints.push_back(e);
  }
  *out = std::move(endpoints);
  return Status::Ok();
}

// Settings gather in a local copy that starts from the defaults, so an error leaves *config
// untouched. Both ports are read before the address lists because they serve as the default ports
// there.
Status configFromEnvironment(ServerConfig* config, const EnvLookup& lookup) {
  const EnvLookup env = lookup ? lookup : EnvLookup([](const char* n) { return std::getenv(n); });
  ServerConfig c;
  const char* which = nullptr;
  if (const char* v = firstSet(env, {"EPICS_CAS_SERVER_PORT", "EPICS_CA_SERVER_PORT"}, &which)) {
    if (Status st = parsePort(which, v, &c.port); !st.ok()) return st;
  }
  if (const char* v = firstSet(env, {"EPICS_CAS_BEACON_PORT", "EPICS_CA_REPEATER_PORT"}, &which)) {
    if (Status st = parsePort(which, v, &c.beaconPort); !st.ok()) return st;
  }
  if (const char* v = firstSet(env, {"EPICS_CAS_INTF_ADDR_LIST"}, &which)) {
    std::vector<Endpoint> list;
    if (Status st = parseEndpointList(v, c.port, which, &list); !st.ok()) return st;
    // Only the address is kept: a port given with an interface must parse but does not change
    // where the server listens.
    for (const Endpoint& e : list) c.interfaces.push_back(e.address);
  }
  if (const char* v = firstSet(env, {"EPICS_CAS_BEACON_ADDR_LIST", "EPICS_CA_ADDR_LIST"}, &which)) {
    if (Status st = parseEndpointList(v, c.beaconPort, which, &c.beaconAddresses); !st.ok()) {
      return st;
    }
  }
  if (const char* v =
          firstSet(env, {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "EPICS_CA_AUTO_ADDR_LIST"}, &which)) {
    const std::string s = v;
    if (s == "NO" || s == "no" || s == "No") {
      c.autoBeaconAddresses = false;
    } else if (s != "YES" && s != "yes" && s != "Yes") {
      return badValue(which, s, "expected YES or NO");
    }
  }
  if (const char* v =
          firstSet(env, {"EPICS_CAS_BEACON_PERIOD", "EPICS_CA_BEACON_PERIOD"}, &which)) {
    char* end = nullptr;
    const double period = std::strtod(v, &end);
    // Written as !(period > 0) so that NaN, which fails every comparison, is refused along with
    // zero and negatives; infinity fails the upper limit.
    if (*end != '\0' || !(period > 0) || period > 3600) {
      return badValue(which, v, "not a period in seconds (above 0, at most 3600)");
    }
    c.beaconPeriod = period;
  }
  if (const char* v = firstSet(env, {"EPICS_CA_MAX_ARRAY_BYTES"}, &which)) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(v, &end, 10);
    // Text without digits yields 0 or stops early, and both are errors. Of the accepted values,
    // 10000 keeps the 64 MiB default, 100000000 becomes the limit, and anything above 1 GiB,
    // including a number that overflowed, is cut to 1 GiB.
    if (*end != '\0' || bytes == 0) return badValue(which, v, "not a byte count");
    // Only ever raises the limit: a client's own setting must not shrink
    // what the server sends to others.
    c.maxPayload =
        std::max<std::size_t>(c.maxPayload, std::min<unsigned long long>(bytes, 1u << 30));
  }
  *config = std::move(c);
  return Status::Ok();
}

}  // namespace kv::ca

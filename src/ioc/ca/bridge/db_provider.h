// The database behind the Channel Access server: channel names are
// "rec.FIELD" ("rec" for VAL), values go through the platform's field access
// (dbGetField / dbPutField, under the record's lock set), subscriptions are
// the host's event copies, and rights come from the access policy.
//
// Field types on the wire (every value fits its wire type):
//   STRING -> STRING, CHAR and UCHAR -> CHAR, SHORT -> SHORT, USHORT -> LONG,
//   LONG -> LONG, ULONG -> DOUBLE, FLOAT -> FLOAT, DOUBLE -> DOUBLE,
//   ENUM, MENU and DEVICE -> ENUM (choices in GR/CTRL_ENUM), links -> STRING.
#pragma once

#include <memory>

#include "access/acf.h"
#include "core/provider.h"

struct dbCommon;
struct dbFldDes;

namespace kv::ca {

class DbProvider : public Provider {
 public:
  explicit DbProvider(AccessPolicy& policy) : policy_(policy) {}

  bool exists(const std::string& name) override;
  std::unique_ptr<Channel> open(const std::string& name) override;
  std::uint64_t accessGeneration() const override { return policy_.generation(); }

 private:
  AccessPolicy& policy_;
};

}  // namespace kv::ca

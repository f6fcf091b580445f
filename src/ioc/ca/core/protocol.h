// Channel Access 4.13 on the wire: command codes, status codes, DBR type
// numbers and the fixed sizes the protocol is built from.
#pragma once

#include <cstdint>

namespace kv::ca {

inline constexpr std::uint16_t kMinorVersion = 13;
inline constexpr std::uint16_t kDefaultServerPort = 5064;
inline constexpr std::uint16_t kDefaultRepeaterPort = 5065;

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kExtendedHeaderSize = 24;
// A payload or count field of this value marks the extended header.
inline constexpr std::uint32_t kExtendedMarker = 0xFFFF;
// Peers from this minor version on understand the extended header.
inline constexpr std::uint16_t kExtendedHeaderMinor = 9;
// Replies to a search datagram stay below one Ethernet frame.
inline constexpr std::size_t kMaxUdpReply = 1472;

inline constexpr std::size_t kStringSize = 40;      // DBR_STRING element
inline constexpr std::size_t kUnitsSize = 8;        // GR/CTRL units
inline constexpr std::size_t kEnumStringSize = 26;  // one GR/CTRL_ENUM choice
inline constexpr std::size_t kEnumStrings = 16;     // choices a GR/CTRL_ENUM carries

enum Command : std::uint16_t {
  kVersion = 0,
  kEventAdd = 1,
  kEventCancel = 2,
  kRead = 3,
  kWrite = 4,
  kSearch = 6,
  kEventsOff = 8,
  kEventsOn = 9,
  kReadSync = 10,
  kError = 11,
  kClearChannel = 12,
  kRsrvIsUp = 13,
  kNotFound = 14,
  kReadNotify = 15,
  kRepeaterConfirm = 17,
  kCreateChan = 18,
  kWriteNotify = 19,
  kClientName = 20,
  kHostName = 21,
  kAccessRights = 22,
  kEcho = 23,
  kCreateChFail = 26,
  kServerDisconn = 27,
};

// SEARCH data type: whether the client wants NOT_FOUND back.
inline constexpr std::uint16_t kSearchDoReply = 10;
inline constexpr std::uint16_t kSearchDontReply = 5;

// ACCESS_RIGHTS bits.
inline constexpr std::uint32_t kRightRead = 1;
inline constexpr std::uint32_t kRightWrite = 2;

// Status codes (ECA_*): (message number << 3) | severity.
namespace eca {
inline constexpr std::uint32_t kNormal = 1;
inline constexpr std::uint32_t kAllocMem = 48;
inline constexpr std::uint32_t kTooLarge = 72;
inline constexpr std::uint32_t kTimeout = 80;
inline constexpr std::uint32_t kBadType = 114;
inline constexpr std::uint32_t kInternal = 142;
inline constexpr std::uint32_t kGetFail = 152;
inline constexpr std::uint32_t kPutFail = 160;
inline constexpr std::uint32_t kBadCount = 176;
inline constexpr std::uint32_t kBadStr = 186;
inline constexpr std::uint32_t kDisconn = 192;
inline constexpr std::uint32_t kBadMonId = 242;
inline constexpr std::uint32_t kBadMask = 330;
inline constexpr std::uint32_t kNoRdAccess = 368;
inline constexpr std::uint32_t kNoWtAccess = 376;
inline constexpr std::uint32_t kNoConvert = 400;
inline constexpr std::uint32_t kBadChId = 410;
inline constexpr std::uint32_t kUnavailInServ = 432;
inline constexpr std::uint32_t k16kArrayClient = 464;

// Short text for ERROR messages and reports.
const char* text(std::uint32_t status);
}  // namespace eca

// DBR types: family * 7 + base for the first 35, then four of their own.
namespace dbr {
enum Base : std::uint16_t {
  kString = 0,
  kShort = 1,
  kFloat = 2,
  kEnum = 3,
  kChar = 4,
  kLong = 5,
  kDouble = 6,
};
inline constexpr std::uint16_t kBases = 7;
inline constexpr std::uint16_t kSts = 7;
inline constexpr std::uint16_t kTime = 14;
inline constexpr std::uint16_t kGr = 21;
inline constexpr std::uint16_t kCtrl = 28;
inline constexpr std::uint16_t kPutAckt = 35;
inline constexpr std::uint16_t kPutAcks = 36;
inline constexpr std::uint16_t kStsAckString = 37;
inline constexpr std::uint16_t kClassName = 38;
inline constexpr std::uint16_t kLast = kClassName;
// Where the value starts in a DBR_TIME_x payload (status, severity, seconds,
// nanoseconds, then padding to the value's alignment), by base type.
inline constexpr std::uint16_t kTimeValueOffset[kBases] = {12, 14, 12, 14, 15, 12, 16};
}  // namespace dbr

}  // namespace kv::ca

// The 42 channels of a kelVox record as data: each kind (input A..U, output
// VALA..VALU) is a set of 21-member field families, and a family is the byte
// offset of its first member plus the stride to the next. Code handles a
// channel through Channel, never through a per-channel field name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbDefs.h"
#include "dbFldTypes.h"
#include "epicsTypes.h"
#include "kelVoxRecord.h"
#include "link.h"

namespace kelvox __attribute__((visibility("hidden"))) {

  inline constexpr int kChannels = 21;  // per kind
  inline constexpr std::uint64_t kMaxBufferBytes = 10000000;

  // Element sizes by field-type code; the DBF_STRING entry is 0 and every user
  // takes 40 bytes for code 0 first (see elementSize).
  inline constexpr epicsInt32 sizeofTypes[] = {0, 1, 1, 2, 2, 4, 4, 4, 8, 2};
  static_assert(sizeof(sizeofTypes) / sizeof(sizeofTypes[0]) == DBF_ENUM + 1);

  // Channel names for messages, indexed by channel.
  inline constexpr char Ifldnames[kChannels][5] = {"A", "B", "C", "D", "E", "F", "G",
                                                   "H", "I", "J", "K", "L", "M", "N",
                                                   "O", "P", "Q", "R", "S", "T", "U"};
  inline constexpr char Ofldnames[kChannels][5] = {
      "VALA", "VALB", "VALC", "VALD", "VALE", "VALF", "VALG", "VALH", "VALI", "VALJ", "VALK",
      "VALL", "VALM", "VALN", "VALO", "VALP", "VALQ", "VALR", "VALS", "VALT", "VALU"};

  // A code outside 0..9 reads as DBF_UCHAR, the replacement that buffer
  // allocation makes; only a channel that allocation refused can still hold one.
  constexpr epicsEnum16 validCode(epicsEnum16 code) noexcept {
    return code > DBF_ENUM ? epicsEnum16{DBF_UCHAR} : code;
  }

  // Bytes per element of a field-type code; never reads past sizeofTypes.
  constexpr epicsInt32 elementSize(epicsEnum16 code) noexcept {
    const epicsEnum16 valid = validCode(code);
    return valid == DBF_STRING ? MAX_STRING_SIZE : sizeofTypes[valid];
  }

  // One family of 21 consecutive members of type T.
  template <class T>
  struct Family {
    std::size_t first;   // offsetof the member of channel 0
    std::size_t stride;  // bytes from one member to the next

    T& of(kelVoxRecord& rec, int channel) const noexcept {
      char* base = reinterpret_cast<char*>(&rec);
      return *reinterpret_cast<T*>(base + first + static_cast<std::size_t>(channel) * stride);
    }
  };

  template <class T>
  constexpr Family<T> family(std::size_t first) noexcept {
    return Family<T>{first, sizeof(T)};
  }

  // True when the family starting at first ends exactly at last.
  template <class T>
  constexpr bool spans(const Family<T>& f, std::size_t last) noexcept {
    return f.first + (kChannels - 1) * f.stride == last;
  }

  using NameField = char[MAX_STRING_SIZE];

  // The families of one kind of channel. Output channels also own a
  // previous-value buffer and a byte total.
  struct ChannelKind {
    Family<DBLINK> link;
    Family<NameField> sizeRoutine;
    Family<void*> buffer;
    Family<epicsEnum16> code;
    Family<epicsUInt32> count;
    bool isOutput;
    Family<void*> previous;     // output only
    Family<epicsUInt32> total;  // output only
    const char (*names)[5];     // Ifldnames or Ofldnames
  };

  inline constexpr ChannelKind kInputs{
      family<DBLINK>(offsetof(kelVoxRecord, inpa)),
      family<NameField>(offsetof(kelVoxRecord, ufa)),
      family<void*>(offsetof(kelVoxRecord, a)),
      family<epicsEnum16>(offsetof(kelVoxRecord, fta)),
      family<epicsUInt32>(offsetof(kelVoxRecord, noa)),
      false,
      Family<void*>{0, 0},
      Family<epicsUInt32>{0, 0},
      Ifldnames,
  };
  static_assert(spans(kInputs.link, offsetof(kelVoxRecord, inpu)));
  static_assert(spans(kInputs.sizeRoutine, offsetof(kelVoxRecord, ufu)));
  static_assert(spans(kInputs.buffer, offsetof(kelVoxRecord, u)));
  static_assert(spans(kInputs.code, offsetof(kelVoxRecord, ftu)));
  static_assert(spans(kInputs.count, offsetof(kelVoxRecord, nou)));

  inline constexpr ChannelKind kOutputs{
      family<DBLINK>(offsetof(kelVoxRecord, outa)),
      family<NameField>(offsetof(kelVoxRecord, ufva)),
      family<void*>(offsetof(kelVoxRecord, vala)),
      family<epicsEnum16>(offsetof(kelVoxRecord, ftva)),
      family<epicsUInt32>(offsetof(kelVoxRecord, nova)),
      true,
      family<void*>(offsetof(kelVoxRecord, ovla)),
      family<epicsUInt32>(offsetof(kelVoxRecord, tova)),
      Ofldnames,
  };
  static_assert(spans(kOutputs.link, offsetof(kelVoxRecord, outu)));
  static_assert(spans(kOutputs.sizeRoutine, offsetof(kelVoxRecord, ufvu)));
  static_assert(spans(kOutputs.buffer, offsetof(kelVoxRecord, valu)));
  static_assert(spans(kOutputs.code, offsetof(kelVoxRecord, ftvu)));
  static_assert(spans(kOutputs.count, offsetof(kelVoxRecord, novu)));
  static_assert(spans(kOutputs.previous, offsetof(kelVoxRecord, ovlu)));
  static_assert(spans(kOutputs.total, offsetof(kelVoxRecord, tovu)));

  // Channel k of one kind of one record: its own member of each family.
  class Channel {
   public:
    Channel(kelVoxRecord& rec, const ChannelKind& kind, int index) noexcept
        : rec_(rec), kind_(kind), index_(index) {}

    DBLINK& link() const noexcept { return kind_.link.of(rec_, index_); }
    NameField& sizeRoutine() const noexcept { return kind_.sizeRoutine.of(rec_, index_); }
    void*& buffer() const noexcept { return kind_.buffer.of(rec_, index_); }
    epicsEnum16& code() const noexcept { return kind_.code.of(rec_, index_); }
    epicsUInt32& count() const noexcept { return kind_.count.of(rec_, index_); }
    bool isOutput() const noexcept { return kind_.isOutput; }
    // Output channels only.
    void*& previous() const noexcept { return kind_.previous.of(rec_, index_); }
    epicsUInt32& total() const noexcept { return kind_.total.of(rec_, index_); }
    const char* name() const noexcept { return kind_.names[index_]; }

   private:
    kelVoxRecord& rec_;
    const ChannelKind& kind_;
    int index_;
  };

}  // namespace )

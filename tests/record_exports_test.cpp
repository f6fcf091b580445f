// What the kelVox record library shows to the IOC: exactly four data symbols
// in its dynamic symbol table, no needed platform library, the entry table,
// and the record type as the size/offset routine registers it.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "dbBase.h"
#include "host.h"
#include "kelVoxRecord.h"
#include "recSup.h"
#include "test_host.h"

namespace {

using kv::test::TestHost;

// The dynamic section of an ELF64 shared object: its defined global symbols
// (name -> symbol type) and its DT_NEEDED entries.
struct DynamicView {
  // Maps each name to its ELF symbol type, so one comparison with an expected map catches missing
  // names, extra names and a symbol that changed from data to code.
  std::map<std::string, unsigned> definedSymbols;
  std::vector<std::string> needed;
  // Stays empty when parsing succeeds. Callers assert on it first, because an unreadable file also
  // leaves the other two members empty, and a loop over no needed libraries would pass without
  // checking anything.
  std::string error;
};

template <class T>
bool readAt(const std::vector<char>& image, std::size_t offset, T* out) {
  // The offset is compared first, so the unsigned subtraction cannot wrap. With a 100-byte image
  // and a 24-byte Elf64_Sym, offset 76 is read, 77 is refused by the second test and 200 by the
  // first.
  if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
  // Copying avoids a cast to T*, which would need the bytes in the image to be suitably aligned.
  std::memcpy(out, image.data() + offset, sizeof(T));
  return true;
}

// Index is a byte offset into the string table, not a string number. An index past the table, or a
// table that runs past the image, yields an empty string; strnlen stops at the table's end if the
// terminator is missing.
std::string stringAt(const std::vector<char>& image, const Elf64_Shdr& table, std::size_t index) {
  if (index >= table.sh_size || table.sh_offset + table.sh_size > image.size()) return "";
  const char* begin = image.data() + table.sh_offset + index;
  return std::string(begin, strnlen(begin, table.sh_size - index));
}

// Loads the whole file, checks the ELF header, copies the section headers, then walks the dynamic
// symbol table and the dynamic section. A bad header or section header sets the error and returns
// early.
DynamicView readDynamic(const std::string& path) {
  DynamicView view;
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that could not be opened gives an empty image, which the header read below
  // then rejects.
  const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (!readAt(image, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    view.error = path + ": not an ELF64 file";
    return view;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Steps by the entry size the file states, not by sizeof(Elf64_Shdr), so headers with larger
    // entries are still found at the right place.
    if (!readAt(image, header.e_shoff + i * header.e_shentsize, &sections[i])) {
      view.error = path + ": section header " + std::to_string(i) + " out of the file";
      return view;
    }
  }
  for (const Elf64_Shdr& section : sections) {
    // For both section types used here, sh_link is the index of the section holding their strings.
    // The check comes before the indexing below, so a link outside the table skips the section.
    if (section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    if (section.sh_type == SHT_DYNSYM) {
      for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= section.sh_size;
           off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!readAt(image, section.sh_offset + off, &sym)) break;
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        // Undefined entries are imports and local ones are invisible to other objects. Weak
        // definitions are kept because the dynamic linker can resolve against them just like
        // global ones.
        if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
        view.definedSymbols[stringAt(image, strings, sym.st_name)] = ELF64_ST_TYPE(sym.st_info);
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size;
           off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        // DT_NULL ends the dynamic array even when the section has room for more entries, so
        // whatever follows it must not be read as tags.
        if (!readAt(image, section.sh_offset + off, &entry) || entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED)
          view.needed.push_back(stringAt(image, strings, entry.d_un.d_val));
      }
    }
  }
  return view;
}

TEST(RecordLibrary, ExportsExactlyTheFourDataSymbols) {
  const DynamicView view = readDynamic(kv::test::libPath("libkelVox.so"));
  ASSERT_EQ(view.error, "");
  const std::map<std::string, unsigned> expected = {
      {"kelVoxRSET", STT_OBJECT},
      {"pvar_rset_kelVoxRSET", STT_OBJECT},
      {"pvar_func_kelVoxRecordSizeOffset", STT_OBJECT},
      {"CHECKkelvoxLINKS", STT_OBJECT},
  };
  // Whole-map equality is what makes the list exact: a helper function that becomes visible fails
  // here just as a lost symbol does.
  EXPECT_EQ(view.definedSymbols, expected);
}

TEST(RecordLibrary, NeedsNoPlatformLibrary) {
  const DynamicView view = readDynamic(kv::test::libPath("libkelVox.so"));
  ASSERT_EQ(view.error, "");
  for (const std::string& name : view.needed) {
    EXPECT_EQ(name.find("kvIoc"), std::string::npos) << name;
  }
}

template <class T>
T* exported(const char* name) {
  // RTLD_DEFAULT searches the global symbol scope, so a library loaded with RTLD_LOCAL would not
  // be found this way. The result is the address of the variable, null if the name is unknown, and
  // T is taken on the caller's word.
  return static_cast<T*>(dlsym(RTLD_DEFAULT, name));
}

TEST(RecordLibrary, EntryTableHasEightRoutinesAndNineEmptySlots) {
  TestHost host;
  const rset* table = exported<rset>("kelVoxRSET");
  ASSERT_NE(table, nullptr);
  // The count covers empty slots too: 8 filled plus 9 null makes 17.
  EXPECT_EQ(table->number, 17);
  const struct {
    const char* slot;
    RECSUPFUN routine;
    bool filled;
  } slots[] = {
      {"report", table->report, false},
      {"init", table->init, false},
      {"init_record", table->init_record, true},
      {"process", table->process, true},
      {"special", table->special, true},
      {"get_value", table->get_value, true},
      {"cvt_dbaddr", table->cvt_dbaddr, true},
      {"get_array_info", table->get_array_info, true},
      {"put_array_info", table->put_array_info, true},
      {"get_units", table->get_units, false},
      {"get_precision", table->get_precision, true},
      {"get_enum_str", table->get_enum_str, false},
      {"get_enum_strs", table->get_enum_strs, false},
      {"put_enum_str", table->put_enum_str, false},
      {"get_graphic_double", table->get_graphic_double, false},
      {"get_control_double", table->get_control_double, false},
      {"get_alarm_double", table->get_alarm_double, false},
  };
  // Collects the non-null routines; two slots sharing one routine would leave fewer than 8 entries
  // even though each slot looks filled.
  std::set<RECSUPFUN> distinct;
  for (const auto& s : slots) {
    EXPECT_EQ(s.routine != nullptr, s.filled) << s.slot;
    if (s.routine != nullptr) distinct.insert(s.routine);
  }
  EXPECT_EQ(distinct.size(), 8u) << "each filled slot holds its own routine";

  rset** pvarRset = exported<rset*>("pvar_rset_kelVoxRSET");
  // The symbol is a variable that holds the table's address, so it takes one dereference to reach
  // the table itself.
  ASSERT_NE(pvarRset, nullptr);
  EXPECT_EQ(*pvarRset, table);
  REGISTRAR* pvarSizeOffset = exported<REGISTRAR>("pvar_func_kelVoxRecordSizeOffset");
  ASSERT_NE(pvarSizeOffset, nullptr);
  EXPECT_NE(*pvarSizeOffset, nullptr);
  const int* check = exported<int>("CHECKkelvoxLINKS");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(*check, 0);

  const dbRecordType* type = kv::findRecordType("kelVox");
  ASSERT_NE(type, nullptr);
  // Compares addresses, not contents: the registered type must refer to the library's own table,
  // and a copy with equal slots would fail.
  EXPECT_EQ(type->prset, table);
}

// The platform IOC's descriptors, as bytes: the size/offset routine of the
// library must write each field's short size at 72 and short offset at 74 of
// an 80-byte dbFldDes, and the int record size at 184 of a 192-byte
// dbRecordType that holds papFldDes at 168 -- and touch nothing else.
TEST(RecordLibrary, SizeOffsetRoutineWritesWhereThePlatformDescriptorsHaveTheirMembers) {
  // Offsets are written as numbers, not taken from offsetof on the included headers, so the test
  // does not depend on how those headers lay out the structures. The two shorts fill bytes 72 to
  // 75.
  constexpr std::size_t kFldDesSize = 80, kSizeAt = 72, kOffsetAt = 74;
  constexpr std::size_t kRecordTypeSize = 192, kPapFldDesAt = 168, kRecSizeAt = 184;
  // A nonzero fill makes a stray write of zero visible. Two such bytes read as a signed short give
  // -23131, so a size that was never written also fails the greater-than-zero check below.
  constexpr unsigned char kUntouched = 0xA5;
  // Field indices start at 0 and TOVU is the last, so 307 + 1 gives 308 descriptors.
  constexpr int kFields = kelVoxRecordTOVU + 1;

  void* lib = dlopen(kv::test::libPath("libkelVox.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* pvar = static_cast<REGISTRAR*>(dlsym(lib, "pvar_func_kelVoxRecordSizeOffset"));
  ASSERT_NE(pvar, nullptr);

  // The alignment suits the shorts written into the block, and since 80 is a multiple of 8 it adds
  // no padding.
  struct alignas(8) Block {
    unsigned char bytes[kFldDesSize];
  };
  // Sized once and never grown, because the pointers collected below refer to its elements and a
  // reallocation would leave them dangling.
  std::vector<Block> fields(kFields);
  std::vector<void*> pointers;
  for (Block& f : fields) {
    std::memset(f.bytes, kUntouched, sizeof f.bytes);
    pointers.push_back(f.bytes);
  }
  alignas(8) unsigned char recordType[kRecordTypeSize];
  std::memset(recordType, kUntouched, sizeof recordType);
  // The member holds the address of the pointer array, not of a descriptor, so the routine goes
  // through two levels to reach a field.
  void* papFldDes = pointers.data();
  std::memcpy(recordType + kPapFldDesAt, &papFldDes, sizeof papFldDes);

  // The cast applies to the function pointer stored in the variable, and the result is then called
  // with the raw bytes in place of a dbRecordType.
  reinterpret_cast<int (*)(void*)> (*pvar)(recordType);

  auto shortAt = [](const unsigned char* p) {
    std::int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  std::int32_t recSize;
  std::memcpy(&recSize, recordType + kRecSizeAt, sizeof recSize);
  EXPECT_EQ(recSize, static_cast<std::int32_t>(sizeof(kelVoxRecord)));
  for (std::size_t i = 0; i < kRecordTypeSize; ++i) {
    // Bytes 184 to 187 are the record size the routine writes; 168 to 175 hold the pointer this
    // test stored itself.
    const bool written = (i >= kRecSizeAt && i < kRecSizeAt + 4) ||
                         (i >= kPapFldDesAt && i < kPapFldDesAt + sizeof(void*));
    if (!written) {
      EXPECT_EQ(recordType[i], kUntouched) << "dbRecordType byte " << i;
    }
  }
  const std::pair<int, std::pair<std::size_t, std::size_t>> known[] = {
      {kelVoxRecordNAME, {offsetof(kelVoxRecord, name), sizeof(kelVoxRecord::name)}},
      {kelVoxRecordTIME, {offsetof(kelVoxRecord, time), sizeof(kelVoxRecord::time)}},
      {kelVoxRecordSNAM, {offsetof(kelVoxRecord, snam), sizeof(kelVoxRecord::snam)}},
      {kelVoxRecordNOT, {offsetof(kelVoxRecord, not_), sizeof(kelVoxRecord::not_)}},
      {kelVoxRecordVALU, {offsetof(kelVoxRecord, valu), sizeof(kelVoxRecord::valu)}},
      {kelVoxRecordTOVU, {offsetof(kelVoxRecord, tovu), sizeof(kelVoxRecord::tovu)}},
  };
  for (const auto& [index, layout] : known) {
    SCOPED_TRACE(index);
    // The expected value is narrowed to 16 bits as the descriptor's member is, so both sides are
    // compared in the same form.
    EXPECT_EQ(shortAt(fields[index].bytes + kOffsetAt), static_cast<std::int16_t>(layout.first));
    EXPECT_EQ(shortAt(fields[index].bytes + kSizeAt), static_cast<std::int16_t>(layout.second));
  }
  for (int f = 0; f < kFields; ++f) {
    EXPECT_GT(shortAt(fields[f].bytes + kSizeAt), 0) << "field " << f;
    for (std::size_t i = 0; i < kFldDesSize; ++i) {
      // Skips bytes 72 to 75, the size and offset; the rest of the 80 must still carry the fill.
      if (i < kSizeAt || i >= kOffsetAt + 2) {
        ASSERT_EQ(fields[f].bytes[i], kUntouched) << "field " << f << " dbFldDes byte " << i;
      }
    }
  }
  dlclose(lib);
}

// Field descriptors as the size/offset routine filled them.
class RegisteredType : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use type_ without
  // checking it for null.
  void SetUp() override {
    type_ = kv::findRecordType("kelVox");
    ASSERT_NE(type_, nullptr);
    ASSERT_EQ(type_->no_fields, 308);
  }
  int indexOf(const std::string& field) const {
    for (int i = 0; i < type_->no_fields; ++i) {
      if (field == type_->papFldDes[i]->name) return i;
    }
    return -1;
  }
  // An unknown name yields a zeroed descriptor instead of indexing with -1. It is static so that
  // the returned reference stays valid after the call.
  const dbFldDes& field(const std::string& name) const {
    static const dbFldDes none{};
    const int i = indexOf(name);
    return i < 0 ? none : *type_->papFldDes[i];
  }

  TestHost host_;
  const dbRecordType* type_ = nullptr;
};

TEST_F(RegisteredType, FieldIndicesThatTheCodeDependsOn) {
  // These pin the borders between runs of 21 channel fields: A to U take 98 to 118, so FTA must be
  // 119, and VALA at 203 directly follows UFVU at 202.
  const std::pair<const char*, int> indices[] = {
      {"NAME", 0},  {"FLNK", 42},  {"VERS", 43},  {"A", 98},     {"U", 118},
      {"FTA", 119}, {"UFVU", 202}, {"VALA", 203}, {"VALU", 223}, {"TOVU", 307},
  };
  for (const auto& [name, index] : indices) EXPECT_EQ(indexOf(name), index) << name;
}

TEST_F(RegisteredType, RecordSizeAndFieldWidths) {
  EXPECT_EQ(type_->rec_size, static_cast<int>(sizeof(kelVoxRecord)));
  // Each row names the first field of a run, how many consecutive indices it spans and their
  // common width. The row for A checks 98 to 118; a field inserted within a run would shift a
  // neighbour of another width into it.
  const struct {
    const char* first;
    int count;
    int size;
  } families[] = {
      {"VERS", 1, 8},
      {"VAL", 1, 4},
      {"SADR", 1, 4},
      {"LFLG", 1, 2},
      {"INAM", 3, 40},  // INAM, SNAM, ONAM
      {"SUBL", 1, static_cast<int>(sizeof(DBLINK))},
      {"INPA", 21, static_cast<int>(sizeof(DBLINK))},
      {"UFA", 21, 40},
      {"A", 21, static_cast<int>(sizeof(void*))},
      {"FTA", 21, 2},
      {"NOA", 21, 4},
      {"OUTA", 21, static_cast<int>(sizeof(DBLINK))},
      {"UFVA", 21, 40},
      {"VALA", 21, static_cast<int>(sizeof(void*))},
      {"OVLA", 21, static_cast<int>(sizeof(void*))},
      {"FTVA", 21, 2},
      {"NOVA", 21, 4},
      {"TOVA", 21, 4},
      {"NAME", 1, 61},
  };
  for (const auto& family : families) {
    const int first = indexOf(family.first);
    // Stops before the loop, where an index of -1 would read ahead of the descriptor array.
    ASSERT_GE(first, 0) << family.first;
    for (int i = first; i < first + family.count; ++i) {
      EXPECT_EQ(type_->papFldDes[i]->size, family.size) << type_->papFldDes[i]->name;
    }
  }
}

TEST_F(RegisteredType, OffsetsMatchTheRecordStructure) {
  // Mostly the ends of channel runs: with the order and overlap check below, a correct first and
  // last member leaves little room for the ones between to be misplaced.
  const std::pair<const char*, std::size_t> members[] = {
      {"NAME", offsetof(kelVoxRecord, name)}, {"DPVT", offsetof(kelVoxRecord, dpvt)},
      {"VERS", offsetof(kelVoxRecord, vers)}, {"SNAM", offsetof(kelVoxRecord, snam)},
      {"A", offsetof(kelVoxRecord, a)},       {"U", offsetof(kelVoxRecord, u)},
      {"NOA", offsetof(kelVoxRecord, noa)},   {"NOU", offsetof(kelVoxRecord, nou)},
      {"VALA", offsetof(kelVoxRecord, vala)}, {"VALU", offsetof(kelVoxRecord, valu)},
      {"TOVU", offsetof(kelVoxRecord, tovu)},
  };
  for (const auto& [name, offset] : members)
    EXPECT_EQ(static_cast<std::size_t>(field(name).offset), offset) << name;
  // Every field lies inside the record and after the one before it.
  for (int i = 1; i < type_->no_fields; ++i) {
    const dbFldDes& before = *type_->papFldDes[i - 1];
    const dbFldDes& f = *type_->papFldDes[i];
    // Greater is allowed as well as equal, because alignment can leave padding after a field such
    // as the 61-byte NAME.
    EXPECT_GE(f.offset, before.offset + before.size) << f.name;
    EXPECT_LE(f.offset + f.size, type_->rec_size) << f.name;
  }
}

}  // namespace

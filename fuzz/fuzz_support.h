// What the fuzz targets share: an in-memory file system that stands in for the
// disk while a parser runs, and the way a broken property is reported.
#pragma once

#include <string>

namespace kv::fuzz {

// The directory the fake files live in. It exists on no disk: the parsers'
// file system (file_system.h) is this one in every fuzz target and holds
// only the files added here, so an include, a path statement or an absolute
// name in fuzz input can never read a real file.
inline const std::string kFakeDir = "/kvfuzz";

std::string fakePath(const std::string& name);  // kFakeDir + "/" + name
void addFakeFile(const std::string& name, const std::string& text);

// Reads a file of the source tree into the fake file system under its base
// name (for real definitions an input may include); aborts when it is missing.
void addSourceFile(const std::string& path);

// Adds every file under fuzz/include-files (by its path below that directory):
// small fixtures for the include paths of both parsers, such as a file that
// includes itself, one with a syntax error, a recordtype body fragment, a
// stray brace, a file in a subdirectory, a .db file with macro references.
void addIncludeFixtures();

// Reports a broken property with the input that broke it, then aborts, so
// libFuzzer saves the input as a crash.
[[noreturn]] void fail(const std::string& what, const std::string& input,
                       const std::string& detail = "");

// Prints a line on standard error when KV_FUZZ_VERBOSE is set (to see what a
// single input does: KV_FUZZ_VERBOSE=1 bin/<target> file).
void note(const std::string& line);

// A parser error must say where: it starts with the (fake) file name.
void checkErrorMessage(const std::string& error, const std::string& input);

}  // namespace kv::fuzz

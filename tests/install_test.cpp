// make install and a user's routine library built through the installed CMake
// package, run by the installed kvioc and tested by its own tests through the
// installed test kit: the README's example end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scratch_dir.h"
#include "shell_command.h"

namespace fs = std::filesystem;

namespace {

using kv::test::quote;
using kv::test::run;

TEST(Install, UserLibraryBuiltFromThePackageRunsInTheInstalledIoc) {
  const kv::test::ScratchDir scratch("kv-install");
  const fs::path work = scratch.path();
  fs::path prefix = work / "prefix";
  fs::path app = work / "app";
  fs::copy(fs::path(KV_SOURCE_DIR) / "examples/user", app);

  std::string out;
  ASSERT_EQ(run("cmake --install " + quote(KV_BINARY_DIR) + " --prefix " + quote(prefix), &out), 0)
      << out;
  for (const char* f :
       {"include/kelVox/kelVoxRecord.h", "include/kelVox/dbAccess.h", "dbd/kelVoxRecord.dbd",
        "dbd/base.dbd", "lib/libkelVox.so", "lib/libkvIoc.so", "bin/kvioc", "bin/caRepeater",
        "lib/cmake/kelVox/kelVoxConfig.cmake", "include/kelVox/dbUnitTest.h",
        "include/kelVox/kvTestIoc.h", "lib/libkvTestKit.so"}) {
    EXPECT_TRUE(fs::exists(prefix / f)) << f;
  }
  // The kit's headers stand on the platform API alone.
  for (const char* f : {"include/kelVox/host.h", "include/kelVox/status.h"}) {
    EXPECT_FALSE(fs::exists(prefix / f)) << f;
  }

  out.clear();
  // Built with the sanitizer our build has, if any: its runtime comes first.
  const std::string flags = KV_USER_FLAGS;
  std::string configure = " -DCMAKE_PREFIX_PATH=" + quote(prefix);
  if (!flags.empty()) {
    for (const char* v : {"CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS",
                          "CMAKE_SHARED_LINKER_FLAGS"}) {
      configure += std::string(" -D") + v + "='" + flags + "'";
    }
  }
  ASSERT_EQ(run("cmake -S " + quote(app) + " -B " + quote(app / "build") + configure +
                    " && cmake --build " + quote(app / "build"),
                &out),
            0)
      << out;

  out.clear();
  int rc = run("cd " + quote(app) + " && KELVOX=" + quote(prefix) + " LIB=" + quote(app / "build") +
                   " " + quote(prefix / "bin/kvioc") + " st.cmd < /dev/null",
               &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("DBR_DOUBLE:         10.5"), std::string::npos) << out;

  // The example's tests, C and GoogleTest, run by ctest with nothing set by hand.
  out.clear();
  rc = run("cd " + quote(app / "build") + " && env -u KELVOX_TEST_PATH ctest --output-on-failure",
           &out);
  EXPECT_EQ(rc, 0) << out;
  for (const char* test : {"sumA_c", "sumA_gtest"}) {
    EXPECT_NE(out.find(std::string(test) + " "), std::string::npos) << test << "\n" << out;
  }
  EXPECT_NE(out.find("100% tests passed, 0 tests failed out of 2"), std::string::npos) << out;
}

}  // namespace

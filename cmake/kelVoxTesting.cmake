# kelvox_add_test(<name> SOURCES <src>... [ROUTINES <library>...]
#                 [DBD <file>...] [DB <file>...])
#
# Builds a test program of user routines and registers it with ctest. C
# sources use dbUnitTest.h (TAP through the common library's epicsUnitTest);
# with any C++ source the program also links GoogleTest and its main, for
# kvTestIoc.h. ROUTINES are the routine libraries under test (targets or
# files). The directories of the DBD and DB files (relative to the current
# source directory) become the test's search path (KELVOX_TEST_PATH), so the
# program names them without a directory and ctest needs no environment set
# by hand. The program runs in the current binary directory.
function(kelvox_add_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;ROUTINES;DBD;DB" ${ARGN})
  if(NOT KT_SOURCES)
    message(FATAL_ERROR "kelvox_add_test(${name}): no SOURCES")
  endif()
  if(KT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kelvox_add_test(${name}): unknown arguments ${KT_UNPARSED_ARGUMENTS}")
  endif()
  # The record's buffers outlive the records by design (see the file).
  set(leaks "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kelVoxTestLeaks.c")
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    set_source_files_properties("${leaks}" PROPERTIES LANGUAGE CXX)
  endif()
  add_executable(${name} ${KT_SOURCES} "${leaks}")
  if(TARGET kvTestKit)  # inside the kelVox build tree
    target_link_libraries(${name} PRIVATE kvTestKit)
    add_dependencies(${name} kelVox)  # loaded by the kit at start
  else()
    target_link_libraries(${name} PRIVATE kelVox::testkit)
  endif()
  # The routine libraries are found by symbol, never called by name from
  # the program: keep them even where the linker drops unused libraries.
  target_link_options(${name} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(${name} PRIVATE ${KT_ROUTINES})
  foreach(src ${KT_SOURCES})
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      find_package(GTest REQUIRED)
      target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gtest)
      break()
    endif()
  endforeach()

  set(dirs "")
  foreach(file ${KT_DBD} ${KT_DB})
    get_filename_component(abs "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(dir "${abs}" DIRECTORY)
    list(APPEND dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  string(REPLACE ";" ":" path "${dirs}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "KELVOX_TEST_PATH=${path}"
                       WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" TIMEOUT 120)
endfunction()

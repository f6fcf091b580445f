# kelvox_add_routines(<target> <sources>...)
#
# Builds a shared library of user routines (subroutines, init and size
# routines) for the kelVox record. The sources include the platform API
# headers and the generated record header kelVoxRecord.h; the platform's
# services resolve from the kvioc process that dlloads the library, so the
# library links against nothing of the IOC.
function(kelvox_add_routines target)
  add_library(${target} SHARED ${ARGN})
  if(TARGET kelVox)  # inside the kelVox build tree
    target_include_directories(${target} PRIVATE ${KV_API_INCLUDE} ${KV_GEN_DIR})
    add_dependencies(${target} gen_kelVoxRecord gen_common)
  else()  # from an installed package
    target_include_directories(${target} PRIVATE ${KELVOX_INCLUDE_DIR})
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "lib")
endfunction()

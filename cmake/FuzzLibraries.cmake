# CI proves that the fuzz targets build without building the libraries twice:
# the test build exports the libraries they link (with their include folders,
# definitions and dependencies) to ostro-libraries.cmake in its folder, and a
# clang tree configured with FUZZ_LIBRARIES_FROM naming that file compiles
# only the fuzz targets and links them against those. gcc and clang share
# libstdc++, so the two link together.
set(FUZZ_LIBRARIES_FROM "" CACHE FILEPATH
  "With FUZZ and FUZZ_INSTRUMENT=OFF, link the fuzz targets against the libraries of this test build's ostro-libraries.cmake in place of building them")
set(OSTRO_FUZZ_LIBRARIES ostrocore sanitizer_suppressions testkit devctl devctl_internal kel_math
  ospl_dds vantordds_types)

# In the test build, after the libraries' folders. Sanitizer and fuzz builds
# export nothing: their runtimes are not the fuzz tree's.
function(ostro_export_fuzz_libraries)
  if(NOT SANITIZE AND NOT FUZZ)
    export(TARGETS ${OSTRO_FUZZ_LIBRARIES} FILE ${CMAKE_BINARY_DIR}/ostro-libraries.cmake)
  endif()
endfunction()

# In the fuzz tree, in place of the libraries' folders.
function(ostro_import_fuzz_libraries)
  if(NOT FUZZ OR FUZZ_INSTRUMENT)
    message(FATAL_ERROR "FUZZ_LIBRARIES_FROM needs FUZZ=ON and FUZZ_INSTRUMENT=OFF: "
      "the test build's libraries are not instrumented")
  endif()
  if(NOT EXISTS "${FUZZ_LIBRARIES_FROM}")
    message(FATAL_ERROR "FUZZ_LIBRARIES_FROM: ${FUZZ_LIBRARIES_FROM} does not exist: "
      "configure and build the test build (make build) first")
  endif()
  include(${FUZZ_LIBRARIES_FROM})
endfunction()

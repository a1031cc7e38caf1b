# Helpers shared by the folders: one test program per test folder, one replay
# program per fuzz target, one benchmark program per source.

# Collects the .cpp files below DIR (recursively), leaving out EXCLUDE regexes.
function(ostro_glob_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER files EXCLUDE REGEX "${ex}")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

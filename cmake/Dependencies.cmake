# Every outside library is found here once and offered as an imported target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread regex date_time filesystem)
find_package(pugixml REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Every outside library is found here once and offered as an imported target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread regex date_time filesystem python311)
find_package(pugixml REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
# The system's interpreter, whose library Boost.Python was built against and
# whose packages (numpy, pyepics) scripts and tests use; not one earlier on PATH.
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(CycloneDDS REQUIRED)
find_package(log4cxx REQUIRED)
find_program(CYCLONEDDS_IDLC idlc REQUIRED)

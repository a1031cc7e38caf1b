#ifndef DEVCTL_KELRECORDTYPES_H
#define DEVCTL_KELRECORDTYPES_H

// Field types of the records exchanged with the networked devices.

#include <cstdint>

// A boolean field of a device record: 32 bits, 0 or 1.
typedef int32_t KELBool32;

namespace KEL_RPC {

// The devices' time stamp: two signed 32-bit words, not the platform's
// struct of the same name.
struct timespec {
  int32_t tv_sec;
  int32_t tv_nsec;
};

}  // namespace KEL_RPC

#endif

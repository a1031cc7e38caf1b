#ifndef DEVCTL_KELCHANNELTYPES_H
#define DEVCTL_KELCHANNELTYPES_H

#include <cstdint>

// What a channel carries; 4 is not used.
enum KELChannelDataType : int32_t {
  KEL_ChannelNoType = 0,
  KEL_ChannelDigital = 1,
  KEL_ChannelAnalog = 2,
  KEL_ChannelString = 3,
  KEL_ChannelInteger = 5,
  KEL_ChannelVariant = 6,
};

// In: the source produces values. Out: clients may write.
enum KELChannelDataDirection : int32_t {
  KEL_ChannelNoDirection = 0,
  KEL_ChannelIn = 1,
  KEL_ChannelOut = 2,
};

#endif

#ifndef INTERPRETER_X5_DDSRETURNCODES_H
#define INTERPRETER_X5_DDSRETURNCODES_H

// The names of the DDS standard's return codes, indexed by code (0 to 12):
// the DDS layer's own table.

#include <string>

#include "dds_common.h"

namespace interpreter_X5 {

extern const std::string (&ddsReturnCodeNames)[13];

}  // namespace interpreter_X5

#endif

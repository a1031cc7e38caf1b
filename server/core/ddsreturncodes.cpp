/*
 * Binds the program's name for the return-code table without copying it.
 */
#include "core/ddsreturncodes.h"

namespace interpreter_X5 {

const std::string (&ddsReturnCodeNames)[13] = ospl_dds::retcode_names;

}  // namespace interpreter_X5

// The DDS layer logs through named log4cxx loggers. Unless the user set up
// log4cxx (log4cxx.xml or log4cxx.properties in the working directory, or
// the file LOG4CXX_CONFIGURATION names), its warnings and errors become lines
// of the server's log, "[DDS] ..." ("[DDS] ERROR: ..." for an error), and
// nothing below a warning is even formatted; without this log4cxx would
// complain on standard error that it has no appender.
#pragma once

namespace interpreter_X5 {

// Once per process, before the DDS layer first logs.
void routeDdsLog();

}  // namespace interpreter_X5

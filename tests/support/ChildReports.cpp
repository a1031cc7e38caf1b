// Linked into every test program: its children's sanitizer reports are
// looked for whichever fixtures started them.
#include "ChildReports.h"

namespace testsupport {

// Set up before main: no thread runs yet to read the environment meanwhile.
ChildReports& g_childReports = ChildReports::instance();

}  // namespace testsupport

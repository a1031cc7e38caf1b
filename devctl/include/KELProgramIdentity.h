#ifndef DEVCTL_KELPROGRAMIDENTITY_H
#define DEVCTL_KELPROGRAMIDENTITY_H

// The run of a device's program. A device describing itself (its answer to
// Announce or Discover) names the run of the program that serves it; a host
// that applies the description keeps it. A host that meets another run than
// the one it set up knows the program was started again, whatever port it
// came back on. Any thread.

#include <string>

class KELDeviceX5;

// The run the device's last description named; "" when it named none.
std::string KELProgramIdentity(const KELDeviceX5& device);
// Records it (the description's applier).
void KELSetProgramIdentity(const KELDeviceX5& device, const std::string& identity);
// The one this process names when it describes a device of its own.
const std::string& KELThisProgramIdentity();

#endif

#ifndef DEVCTL_OSI_ERROR_H
#define DEVCTL_OSI_ERROR_H

// The text of a system error number, safe on any thread (std::strerror is
// not: it may hand out one buffer to all of them).

#include <string>

namespace devctl {
namespace osi {

std::string errorText(int error);

}  // namespace osi
}  // namespace devctl

#endif

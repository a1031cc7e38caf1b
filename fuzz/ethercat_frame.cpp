// The EtherCAT frame decoder over arbitrary received bytes: it either
// refuses the frame or returns datagrams that lie wholly inside it, and a
// frame rebuilt from those datagrams decodes to the same datagrams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "instruments/ethercat/ecframe.h"

using namespace interpreter_X5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ecat::datagram> datagrams;
  if (!ecat::decodeFrame(data, size, datagrams)) {
    if (!datagrams.empty()) std::abort();
    return 0;
  }
  ecat::frameBuilder rebuilt;
  for (const ecat::datagram& d : datagrams) {
    if (d.data < data || d.data + d.length + ecat::WKC_SIZE > data + size) std::abort();
    if (!rebuilt.add(d.command, d.index, d.address, d.data, d.length)) return 0;
  }
  const std::vector<uint8_t> frame = rebuilt.finish();
  std::vector<ecat::datagram> again;
  if (!ecat::decodeFrame(frame.data(), frame.size(), again)) std::abort();
  if (again.size() != datagrams.size()) std::abort();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].command != datagrams[i].command || again[i].index != datagrams[i].index ||
        again[i].address != datagrams[i].address || again[i].length != datagrams[i].length ||
        std::memcmp(again[i].data, datagrams[i].data, again[i].length) != 0)
      std::abort();
  }
  return 0;
}

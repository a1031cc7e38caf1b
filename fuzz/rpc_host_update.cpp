// Decodes arbitrary bytes as the arguments of a host update post, walks
// every item the decoder produced, encodes the result again and frees it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KELRecordsXdr.h"

using namespace KEL_RPC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  HostUpdateArgs args{};
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
  if (xdr_HostUpdateArgs(&x, &args)) {
    size_t touched = 0;
    for (uint32_t m = 0; m < args.message.count; ++m) {
      const DeviceMessage& message = args.message.messages[m];
      if (message.status.errorText) touched += std::strlen(message.status.errorText);
      for (uint32_t i = 0; i < message.dataCount; ++i) {
        const DeviceData& item = message.data[i];
        if (deviceDataArm(item.type).arm == DeviceDataArm::Opaque && item.value.length)
          touched += static_cast<const uint8_t*>(item.bytes)[item.value.length - 1];
      }
    }
    std::vector<uint8_t> again;
    xdrvec_create(&x, &again, 1u << 26);
    xdr_HostUpdateArgs(&x, &args);
    (void)touched;
  }
  xdr_free(xdr_HostUpdateArgs, &args);
  return 0;
}

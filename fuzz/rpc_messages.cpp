// Decodes arbitrary bytes as an RPC call (header, credentials, the host
// post as arguments) and as a reply carrying an RPCResult, and frees what
// was decoded.
#include <cstdint>
#include <vector>

#include "KELRecordsXdr.h"
#include "KELRpcProtocol.h"

using namespace KEL_RPC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  {
    XDR x;
    xdrmem_create(&x, bytes.data(), length, XDR_DECODE);
    CallMessage call;
    if (xdr_callmsg(&x, &call)) {
      HostUpdateArgs args;
      xdr_HostUpdateArgs(&x, &args);
      xdr_free(xdr_HostUpdateArgs, &args);
    }
  }
  {
    XDR x;
    xdrmem_create(&x, bytes.data(), length, XDR_DECODE);
    RPCResult result;
    ReplyMessage reply;
    reply.results = &xdr_untyped<RPCResult, xdr_RPCResult>;
    reply.where = &result;
    xdr_replymsg(&x, &reply);
    rpc_err error;
    _seterr_reply(&reply, &error);
    clnt_sperror_text(error, "fuzz");
    xdr_free(xdr_RPCResult, &result);
  }
  return 0;
}

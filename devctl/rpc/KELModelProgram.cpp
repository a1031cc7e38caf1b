/*
 * Holds the parts of the model programs that do not depend on the model: the header-only and empty
 * argument routines, the reply texts and the table search.
 */
#include "KELModelProgram.h"

namespace KEL_RPC {

bool_t xdr_ModelHeaderArgs(XDR* xdrs, ModelHeaderArgs* args) {
  return xdr_RPCDeviceHeader(xdrs, &args->header);
}

bool_t xdr_ModelNoArgs(XDR*, void*) { return true; }

// Uses malloc because the result's XDR routine later frees the text; null counts as an empty
// string.
char* ModelResultText(const char* text) {
  const size_t n = std::strlen(text ? text : "");
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return nullptr;  // sent as ""
  std::memcpy(copy, text ? text : "", n);
  copy[n] = 0;
  return copy;
}

bool ModelVersion(RPCResult* result, const char* interfaceVersion) {
  result->status = 0;
  result->message = ModelResultText(interfaceVersion);
  result->reserved = 0;
  return true;
}

// The returned pointer may point into ret, so it must be copied before ret goes away.
const char* ModelResultMessage(const KEL_Return& ret) {
  if (!ret.Message.empty()) return ret.Message.c_str();
  if (ret.DataType == KEL_DataString && ret.Data) return static_cast<const char*>(ret.Data);
  return "";
}

void DispatchModelProgram(svc_req* request, SVCXPRT* transport, const ModelProcedure* table,
                          size_t count) {
  if (request->rq_proc == 0) {
    svc_sendreply(transport, &xdr_void, nullptr);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (table[i].procedure == request->rq_proc) {
      table[i].serve(request, transport);
      return;
    }
  }
  svcerr_noproc(transport);
}

}  // namespace KEL_RPC

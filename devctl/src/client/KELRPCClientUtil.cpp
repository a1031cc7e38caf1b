#include "client/KELRPCClientUtil.h"

#include <ace/Log_Msg.h>

void reportRPCFailure(KEL_RPC::CLIENT* handle, KEL_Return* result, const char* prefix) {
  if (!handle || !result || !prefix) return;
  const char* text = KEL_RPC::clnt_sperror(handle, prefix);
  result->Status = KEL_RPCCallFailed;
  result->Message = text;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%s"), text));
}

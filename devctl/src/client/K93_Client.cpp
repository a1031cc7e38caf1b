/*
 * Sends the K93's interlock and NVRAM commands as remote calls and reports their outcome through
 * the KEL_Return. Interlock and clear commands fill an argument struct for KELModelClientCall,
 * while reading goes through KELModelReadNVRAM with its own stub. In-messages are only completed.
 */
#include "client/K93_Client.h"

#include "client/KELRPCClientUtil.h"
#include "K93Program.h"

using namespace KEL_RPC;

AbstractK93* K93::NewClient(K93* device) { return new K93_Client(device); }

bool K93_Client::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  K93InterlockArgs args;
  args.arg = command;
  return KELModelClientCall(m_device, kK93SendInterlockCommand, &K93InterlockArgs::xdr,
                            &args.header, &args, result);
}

bool K93_Client::ClearNVRAM(KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(m_device, kK93ClearNVRAM,
                            &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>, &args.header, &args,
                            result);
}

bool K93_Client::ReadNVRAM(unsigned int length, KEL_Return* result) {
  // The data type passed here names the kind of buffer the caller must have put in result->Data.
  return KELModelReadNVRAM(m_device, &k93_readnvram_1, length, K93::kNVRAMDataType,
                           "devctl::K93_Client::ReadNVRAM", result);
}

void K93_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void K93_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

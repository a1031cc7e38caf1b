#ifndef DEVCTL_RPC_K93PROGRAM_H
#define DEVCTL_RPC_K93PROGRAM_H

// Program 20000006 version 1, the K93's: the stubs, the server procedures
// and the dispatcher.

#include "KELDeviceRecords.h"
#include "KELModelProgram.h"

namespace KEL_RPC {

constexpr unsigned long kK93Program = 20000006;
constexpr unsigned long kK93Version = 1;
constexpr uint32_t kK93VersionProcedure = 1;
constexpr uint32_t kK93SendInterlockCommand = 10;
constexpr uint32_t kK93ClearNVRAM = 14;
constexpr uint32_t kK93ReadNVRAM = 15;
// The NVRAM read's buffer: 65536 bytes for the sample (length 0), else the
// length asked, at most the whole NVRAM.
constexpr uint32_t kK93NVRAMSampleBuffer = 65536;
constexpr uint32_t kK93NVRAMSize = 131072;

using K93InterlockArgs = ModelArgs<InterlockCommand, xdr_InterlockCommand>;
using K93ReadNVRAMArgs = ModelArgs<uint32_t, xdr_u_int>;

clnt_stat k93_version_1(RPCResult* result, CLIENT* client);
clnt_stat k93_sendinterlockcommand_1(RPCDeviceHeader header, InterlockCommand command,
                                     RPCResult* result, CLIENT* client);
clnt_stat k93_clearnvram_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat k93_readnvram_1(RPCDeviceHeader header, uint32_t length, FirmwareUpdate* result,
                          CLIENT* client);

bool k93_version_1_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);
bool k93_sendinterlockcommand_1_svc(K93InterlockArgs* args, RPCResult* result, svc_req* request);
bool k93_clearnvram_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool k93_readnvram_1_svc(K93ReadNVRAMArgs* args, FirmwareUpdate* result, svc_req* request);

}  // namespace KEL_RPC

void k93_service_program_1(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif

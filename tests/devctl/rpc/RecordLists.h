#ifndef TESTS_DEVCTL_RPC_RECORDLISTS_H
#define TESTS_DEVCTL_RPC_RECORDLISTS_H

// The records of the interface definition by name, shared by the C peer
// built on rpcgen's routines and the C++ tests built on ours.

// Records without pointers: the same memory image on both sides.
#define KEL_FIXED_RECORDS(X)                                                                       \
  X(RPCDeviceHeader)                                                                               \
  X(DeviceID)                                                                                      \
  X(IPConfiguration)                                                                               \
  X(RegisterValue) X(KEL_DeviceDiagnostics) X(DeviceEvent) X(MemChannelArgs) X(InterlockCommand)   \
      X(DataUpdateSubscription) X(J84VariableConfiguration) X(J84EncoderConfiguration)             \
          X(J84TestPulseConfiguration) X(J84Calibrations) X(J84Data) X(J84HardwareConfiguration)   \
              X(J84AuxiliaryReadbacks) X(R88XVariableConfiguration) X(R88XEncoderConfiguration)    \
                  X(R88XAnalogOutputWaveform) X(R88XCalibrations) X(R88XOutput)                    \
                      X(R88XCompensation) X(R88XHardwareConfiguration) X(R88XAuxiliaryReadbacks)   \
                          X(R88XData) X(R36VariableConfiguration) X(R36Output) X(R36Calibrations)  \
                              X(R36Compensations) X(R36PidArgs) X(R36PidSetup) X(                  \
                                  R36HardwareConfiguration) X(R36AuxiliaryReadbacks) X(R36Data)    \
                                  X(Q51VariableConfiguration) X(Q51Output) X(Q51Calibrations)      \
                                      X(Q51DosimetrySettings) X(Q51Compensation) X(Q51ICReadbacks) \
                                          X(Q51HardwareConfiguration) X(Q51AuxiliaryReadbacks)     \
                                              X(Q51Data) X(Q85VariableConfiguration) X(Q85Output)  \
                                                  X(Q85Calibrations) X(Q85DosimetrySettings)       \
                                                      X(Q85Compensation) X(Q85AuxiliaryReadbacks)  \
                                                          X(Q85HardwareConfiguration) X(Q85Data)   \
                                                              X(K93HardwareConfiguration)          \
                                                                  X(K93AuxiliaryReadbacks)         \
                                                                      X(K71HardwareConfiguration)

// Records with counted, optional or string parts.
#define KEL_VARIABLE_RECORDS(X)                                                          \
  X(RPCResult)                                                                           \
  X(DeviceStatus)                                                                        \
  X(RegisterContents)                                                                    \
  X(RTMap) X(FirmwareUpdate) X(KELLegacyLoopMessage) X(RTDatabase) X(DeviceSubscription) \
      X(UpdateSubscriptionList) X(DeviceData) X(DeviceMessage) X(HostUpdateMessage)      \
          X(R88XSweepData)

#endif

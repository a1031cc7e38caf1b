/*
 * Sends J84 commands to the real-time process and turns what comes back into records of the
 * device. A command packs its argument as a record image or a four-byte little-endian word and
 * goes out through the shared forwarder. Its reply arrives separately in
 * ProcessDeviceSpecificMessage, which picks the record type from the command it answers.
 * Persistent status messages take another path: they are cut at fixed offsets into three parts,
 * decoded field by field and stored. Both paths meet in the device's record store, which is where
 * readers find the results.
 */
#include "J84_EP.h"

#include <cstring>
#include <string>

#include "KELByteOrder.h"
#include "KELLoopMessage.h"
#include "models/KELStartupConfiguration.h"

namespace {

AbstractJ84* MakeEndpoint(J84* device) { return new J84_EP(device); }

// The unsigned word is reinterpreted as signed, so the bytes FF FF FF FF give -1.
int32_t S32(const unsigned char* at) { return static_cast<int32_t>(kelbytes::GetLE32(at)); }

// Copies the bit pattern instead of converting the number: the word 0x3F800000 becomes 1.0f, where
// a cast would give 1065353216.0f. Going through memcpy also avoids an aliased pointer read.
float F32(const unsigned char* at) {
  const uint32_t bits = kelbytes::GetLE32(at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Takes eight bytes, two signed words in the order the timespec declares them.
KEL_RPC::timespec Time(const unsigned char* at) { return {S32(at), S32(at + 4)}; }

// An echoed record: the reply's payload is the record's memory image.
template <class T>
bool Echoed(KELLoopInMessage* message, T* record) {
  // The cast gives null for any other message kind, and a reply with an error is turned down too,
  // so the record is written only when this returns true. Callers pass an uninitialised record and
  // must not use it otherwise.
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine || nine->GetError()) return false;
  const KELLoopMessage::Message data = nine->GetData();
  // The length must match exactly. A shorter reply would make the copy read past its end, and a
  // longer one cannot be the image of this T.
  if (!data.data || data.length != sizeof(T)) return false;
  std::memcpy(record, data.data, sizeof(T));
  return true;
}

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(J84, &MakeEndpoint)

J84_EP::J84_EP(J84* device) : m_device(device), m_forward(device) {}

bool J84_EP::Forward(unsigned char command, const char* name, const void* data, unsigned length,
                     KEL_Return* result) {
  return m_forward.Forward(0, 0, command, name, data, length, result);
}

bool J84_EP::StartUp() {
  KELDeviceX5* device = m_device;
  return startupconfiguration::PutInForce<J84VariableConfiguration>(
      m_device, [device](const char* text) { device->LogEvent(DeviceEventError, text); });
}

// Records travel to the real-time process as their memory images.
bool J84_EP::SetConfiguration(const J84VariableConfiguration& configuration, KEL_Return* result) {
  return Forward(J84::kSetConfiguration, "J84_SetConfiguration", &configuration,
                 sizeof configuration, result);
}

bool J84_EP::SaveConfiguration(KEL_Return* result) {
  return Forward(J84::kSaveConfiguration, "J84_SaveConfiguration", nullptr, 0, result);
}

bool J84_EP::SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                                     KEL_Return* result) {
  return Forward(J84::kSetEncoderConfiguration, "J84_SetEncoderConfiguration", &configuration,
                 sizeof configuration, result);
}

bool J84_EP::SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                       KEL_Return* result) {
  return Forward(J84::kSetTestPulseConfiguration, "J84_SetTestPulseConfiguration", &configuration,
                 sizeof configuration, result);
}

bool J84_EP::ZeroEncoder(KEL_Return* result) {
  return Forward(J84::kZeroEncoder, "J84_ZeroEncoder", nullptr, 0, result);
}

bool J84_EP::CalibrateDiscriminators(int argument, KEL_Return* result) {
  // Sent as a little-endian word whatever the host's byte order; an argument of -1 travels as FF
  // FF FF FF.
  unsigned char word[4];
  kelbytes::PutLE32(word, static_cast<uint32_t>(argument));
  return Forward(J84::kCalibrateDiscriminators, "J84_CalibrateDiscriminators", word, sizeof word,
                 result);
}

bool J84_EP::CalibrateHV(int argument, KEL_Return* result) {
  unsigned char word[4];
  kelbytes::PutLE32(word, static_cast<uint32_t>(argument));
  return Forward(J84::kCalibrateHV, "J84_CalibrateHV", word, sizeof word, result);
}

bool J84_EP::SetCalibration(const J84Calibrations& calibrations, KEL_Return* result) {
  return Forward(J84::kSetCalibration, "J84_SetCalibration", &calibrations, sizeof calibrations,
                 result);
}

bool J84_EP::ClearCalibration(KEL_Return* result) {
  return Forward(J84::kClearCalibration, "J84_ClearCalibration", nullptr, 0, result);
}

bool J84_EP::ClearOverflow(int channel, KEL_Return* result) {
  unsigned char word[4];
  kelbytes::PutLE32(word, static_cast<uint32_t>(channel));
  return Forward(J84::kClearOverflow, "J84_ClearOverflow", word, sizeof word, result);
}

// Handles the reply to a forwarded command. The command is read from the out-message being
// answered, and the reply's error code becomes the status handed to the callback.
void J84_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* answered = message->GetOutMessage();
  const unsigned command = answered ? answered->GetCommand() : 0;
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  KELDeviceX5RecordStore& records = m_device->records();
  switch (command) {
    case J84::kSetConfiguration: {
      J84VariableConfiguration configuration;
      // A configuration goes through the device's StoreConfiguration, not straight into the record
      // store like the other records.
      if (Echoed(message, &configuration)) m_device->StoreConfiguration(configuration);
      break;
    }
    case J84::kSetEncoderConfiguration: {
      J84EncoderConfiguration encoder;
      if (Echoed(message, &encoder)) records.Store(J84::kEncoderConfigurationType, &encoder);
      break;
    }
    case J84::kSetTestPulseConfiguration: {
      J84TestPulseConfiguration pulser;
      if (Echoed(message, &pulser)) records.Store(J84::kTestPulseConfigurationType, &pulser);
      break;
    }
    case J84::kSetCalibration: {
      J84Calibrations calibrations;
      if (Echoed(message, &calibrations)) records.Store(J84::kCalibrationsType, &calibrations);
      break;
    }
    // These replies echo no record, so there is nothing to store; they still go on to ReplyArrived
    // and the callback below.
    case J84::kSaveConfiguration:
    case J84::kZeroEncoder:
    case J84::kCalibrateDiscriminators:
    case J84::kCalibrateHV:
    case J84::kClearCalibration:
    case J84::kClearOverflow:
      break;
    default:
      result.Status = KEL_UndefinedHeader;
      // An unknown command skips ReplyArrived, but its callback still runs and sees the
      // undefined-header status.
      message->ProcessCallback(result);
      return;
  }
  m_forward.ReplyArrived(command);
  // Runs after the record is stored, so a callback that reads the store finds the echoed value.
  message->ProcessCallback(result);
}

void J84_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine) return;
  if (!nine->IsPersistentMessage()) {
    // Databases and time slices of the real-time process.
    uint32_t ignored = 0;
    KELEndpointForward::RealTimeMessage(m_device, message, &ignored);
    return;
  }
  const KELLoopMessage::Message data = nine->GetData();
  // At least 56 + 36 + 32 = 124 bytes are needed, because the decoders check no bounds themselves.
  // Bytes beyond that are ignored.
  if (!data.data || data.length < kStatusMessageSize) return;
  const J84Data sample = DecodeData(data.data);
  // The readbacks start at offset 56 and the diagnostics at 56 + 36 = 92.
  const J84AuxiliaryReadbacks readbacks = DecodeAuxiliaryReadbacks(data.data + kDataSize);
  m_device->records().Store(J84::kDataType, &sample);
  m_device->records().Store(J84::kAuxiliaryReadbacksType, &readbacks);
  m_device->ProcessDeviceDiagnostics(DecodeDiagnostics(data.data + kDataSize + kAuxiliarySize));
}

// Reads exactly kDataSize bytes: time at 0, four single bytes at 8, duration at 12, voltages at
// 20, encoder at 36 and counts at 40. The last count starts at 40 + 4 * 3 = 52 and ends with byte
// 55. A change here must keep kDataSize in step.
J84Data J84_EP::DecodeData(const unsigned char* at) {
  J84Data d{};
  d.time = Time(at);
  d.byte0 = at[8];
  d.byte1 = at[9];
  d.byte2 = at[10];
  d.byte3 = at[11];
  d.duration = Time(at + 12);
  for (int i = 0; i < 4; ++i) d.voltages[i] = F32(at + 20 + 4 * i);
  d.encoder = S32(at + 36);
  for (int i = 0; i < 4; ++i) d.counts[i] = kelbytes::GetLE32(at + 40 + 4 * i);
  return d;
}

J84AuxiliaryReadbacks J84_EP::DecodeAuxiliaryReadbacks(const unsigned char* at) {
  J84AuxiliaryReadbacks r{};
  // Two arrays of four floats lie one after the other, so index 2 reads bytes 8 and 24. The single
  // word follows at 32 and completes the 36 bytes.
  for (int i = 0; i < 4; ++i) {
    r.hvVoltage[i] = F32(at + 4 * i);
    r.extraReadbacks[i] = F32(at + 16 + 4 * i);
  }
  r.extraWord = S32(at + 32);
  return r;
}

// Covers 32 bytes: two times, two signed values, then two words kept unsigned.
KEL_DeviceDiagnostics J84_EP::DecodeDiagnostics(const unsigned char* at) {
  KEL_DeviceDiagnostics d;
  d.time1 = Time(at);
  d.time2 = Time(at + 8);
  d.value1 = S32(at + 16);
  d.value2 = S32(at + 20);
  d.word1 = kelbytes::GetLE32(at + 24);
  d.word2 = kelbytes::GetLE32(at + 28);
  return d;
}

/*
 * Stands in for a Y8 board that remembers what it was told. Four byte records hold its
 * configuration, calibration, outputs and values; board commands edit them in place and the read
 * requests send them back whole, so a setting can be read back after it is written. Only the
 * configuration byte also affects the simulated data, through the digital input bits.
 */
#include <cstdlib>
#include <cstring>

#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "Y8.h"

namespace {

// The analog and digital I/O board: eight DAC outputs, eight digital outputs,
// eight analog inputs; idle until INITIATE.
class Y8_Sim : public KELBoard_Sim {
 public:
  // The records must be complete before the first request, since the read handlers send them
  // unchecked. In the output record byte 0 holds the digital outputs, bytes 1 to 32 the eight
  // voltages, 33 to 36 the period and 37 to 40 are all ones.
  explicit Y8_Sim(KELBoard* board) : KELBoard_Sim(board) {
    std::memset(m_configuration, 0, sizeof m_configuration);
    PresetCalibration();
    std::memset(m_output, 0, sizeof m_output);
    PutFloat(m_output + kPeriodOffset, 0.001f);
    std::memset(m_output + 37, 0xFF, 4);
    std::memset(m_value, 0, sizeof m_value);
    m_value[1] = 65;
    PutFloat(m_value + 2, 10.0f);
    PutFloat(m_value + 7, 10.0f);
  }

 protected:
  void Started() override { SetRunning(true); }
  void Stopped() override { SetRunning(false); }

  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_configuration, sizeof m_configuration);
  }
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_output, sizeof m_output);
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_calibration, sizeof m_calibration);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_value, sizeof m_value);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Y8::KEL_DataY8::kSize);
  }

  // Arguments are checked before a record is touched, so a refused command leaves the state as it
  // was.
  Reply ProcessBoardCommand(KELLoopOutMessage9Bit* request) override {
    KELLoopMessage::Message payload = request->GetData();
    // A missing payload counts as length 0, so the length tests below refuse it before data is
    // read.
    const unsigned length = payload.data ? payload.length : 0;
    const unsigned char* data = payload.data;
    switch (request->GetCommand()) {
      case 1:  // CALIBRATE: the whole record or nothing
        if (length != sizeof m_calibration) return Acknowledge(request, KEL_CorruptMessage);
        std::memcpy(m_calibration, data, sizeof m_calibration);
        return Acknowledge(request);
      case 2:  // CALIBRATECLEAR
        PresetCalibration();
        return Acknowledge(request);
      case 3:  // CONFIGUREDIGITALPOLARITY {input, polarity}
        // Longer payloads are accepted and the extra bytes ignored, unlike the exact length that
        // CALIBRATE and ConfigurePeriod demand.
        if (length < 2) return Acknowledge(request, KEL_MessageLengthError);
        if (data[0] >= kChannels) return Acknowledge(request, KEL_CalibrationOutOfRange);
        SetBit(m_configuration[0], data[0], data[1] != 0);
        return Acknowledge(request);
      case 4:  // ConfigurePeriod (float seconds)
        if (length != 4) return Acknowledge(request, KEL_CorruptMessage);
        std::memcpy(m_output + kPeriodOffset, data, 4);
        return Acknowledge(request);
      case 7: {  // FETCHTEMPERATURE
        unsigned char temperature[4];
        PutFloat(temperature, 32.0f);
        return CreateReply(request, temperature, sizeof temperature);
      }
      // Numbers 0 to 7 change one bit, while 8 copies the state byte as a mask, so {8, 0x0F} turns
      // on outputs 0 to 3 and turns off the rest.
      case 8:  // OUTPUTDIGITAL {output, state}; output 8 sets all eight
        if (length < 2) return Acknowledge(request, KEL_MessageLengthError);
        if (data[0] < kChannels)
          SetBit(m_output[0], data[0], data[1] != 0);
        else if (data[0] == kChannels)
          m_output[0] = data[1];
        return Acknowledge(request);
      case 10:  // OUTPUTVOLTAGE {channel, float}
        if (length < 5) return Acknowledge(request, KEL_MessageLengthError);
        if (data[0] >= kChannels) return Acknowledge(request, KEL_CalibrationOutOfRange);
        // The bound on the channel keeps this write off the period: channel 7 starts at 1 + 28 =
        // 29 and ends at 32, just before kPeriodOffset. The float is stored as the bytes that came
        // in, without conversion.
        std::memcpy(m_output + 1 + 4 * data[0], data + 1, 4);
        return Acknowledge(request);
      default:
        return CreateUnknownReply(request);
    }
  }

  Reply BuildDataMessage() override {
    unsigned char record[Y8::KEL_DataY8::kSize];
    return BuildData(record, sizeof record, false, [this](unsigned char* r) {
      // Unconfigured inputs read as 3, that is inputs 0 and 1 on. Setting the polarity bit of
      // input 0 flips it, giving 1 ^ 3 = 2.
      r[18] = static_cast<unsigned char>(m_configuration[0] ^ 3);
      // Each channel jumps between two neighbouring steps of 0.3, so channel 2 reads about 0.6 or
      // 0.9 and the channels stay distinguishable.
      for (unsigned i = 0; i < kChannels; ++i)
        PutFloat(r + 20 + 4 * i, static_cast<float>((std::rand() % 2 + i) * double{0.3f}));
    });
  }

 private:
  static constexpr unsigned kChannels = 8;
  static constexpr unsigned kPeriodOffset = 33;

  static void SetBit(unsigned char& byte, unsigned bit, bool on) {
    if (on)
      byte = static_cast<unsigned char>(byte | (1u << bit));
    else
      byte = static_cast<unsigned char>(byte & ~(1u << bit));
  }
  // Two tables of eight gains (1.0) and eight offsets (0.0).
  void PresetCalibration() {
    // Clearing first supplies the zero offsets, so only the gains need writing. The tables lie 64
    // bytes apart: gain 3 of the second one is at 64 + 12 = 76.
    std::memset(m_calibration, 0, sizeof m_calibration);
    for (unsigned table = 0; table < 2; ++table)
      for (unsigned i = 0; i < kChannels; ++i) PutFloat(m_calibration + 64 * table + 4 * i, 1.0f);
  }

  unsigned char m_configuration[Y8::KEL_ConfigurationY8::kSize];
  unsigned char m_calibration[Y8::KEL_CalibrationY8::kSize];
  unsigned char m_output[Y8::KEL_OutputY8::kSize];
  unsigned char m_value[Y8::KEL_ValueY8::kSize];
};

}  // namespace

KELBoard_Sim* SimulateY8(KELBoard* board) { return new Y8_Sim(board); }

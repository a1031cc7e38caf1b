/*
 * Simulates a board that remembers what it is told. Board commands copy their payload into byte
 * arrays laid out like the records, and the Get requests return those arrays unchanged, so a
 * written setting reads back at its record offset. Two commands write m_reported instead, which
 * BuildDataMessage copies into each data record. Commands and data building both run under the
 * base class's lock, so a record never shows a half-written setting.
 */
#include <cstdlib>
#include <cstring>

#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "L6.h"

namespace {

// The L6 magnet board: two probes, two DAC outputs, six ADC inputs. Its
// commands store settings that its records report back: the DAC outputs
// and the field set points in its data, as the board reports them, so that
// a set point a client writes reads back; bit 3 of the flags tells that the
// settings were saved (or recalled) since the last change.
class L6_Sim : public KELBoard_Sim {
 public:
  explicit L6_Sim(KELBoard* board) : KELBoard_Sim(board) {}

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
    // Answers with zeros of the data record's size, not with the live values.
    return CreateFixedReply(request, L6::KEL_DataL6::kSize);
  }

  // Works in two passes: the first switch gives the payload length and tells whether a probe is
  // addressed, the second stores the data. A new command needs a case in both, since a code
  // missing from the first is refused there.
  Reply ProcessBoardCommand(KELLoopOutMessage9Bit* request) override {
    KELLoopMessage::Message payload = request->GetData();
    const unsigned length = payload.data ? payload.length : 0;
    const unsigned char* data = payload.data;
    const unsigned char code = request->GetCommand();
    // What each command reads: its payload length and whether byte 0 is a probe.
    struct Shape {
      unsigned length;
      bool channel;
    };
    Shape shape;
    switch (code) {
      case 1:
        shape = {1 + L6::KEL_L6Parameters::kSize, true};
        break;
      case 2:
        shape = {1 + L6::KEL_L6ProbeParameters::kSize, true};
        break;
      case 3:
        shape = {1 + L6::KEL_L6TempParameters::kSize, true};
        break;
      case 4:
        shape = {6, true};
        break;
      case 5:
        shape = {4, false};
        break;
      case 6:
      case 7:
        shape = {2, true};
        break;
      case 8:
        shape = {1 + L6::KEL_L6PIDParameters::kSize, true};
        break;
      case 9:
        shape = {1, true};
        break;
      case 11:
      case 12:
        shape = {0, false};
        break;
      case 13:
        shape = {1, false};
        break;
      case 14:
        shape = {5, true};
        break;
      case 15:
        shape = {5, true};
        break;
      default:
        return CreateUnknownReply(request);
    }
    // This is a minimum; surplus bytes are ignored. A null payload counts as 0 and so passes only
    // for codes 11 and 12, which read nothing.
    if (length < shape.length) return Acknowledge(request, KEL_MessageLengthError);
    // Must follow the length check, which guarantees that byte 0 exists, and precede the offsets
    // below, which would otherwise run past the arrays.
    if (shape.channel && data[0] >= L6::PROBE_COUNT)
      return Acknowledge(request, KEL_CalibrationOutOfRange);
    const unsigned ch = shape.channel ? data[0] : 0;
    unsigned char* calibration = m_calibration + kCalibrationEntry * ch;
    // The configuration starts with four bytes common to the board, written by command 5. For
    // probe 1 the entry begins at 4 + 44 = 48, and its calibration entry at 96.
    unsigned char* configuration = m_configuration + 4 + kConfigurationEntry * ch;
    bool changes = true;
    switch (code) {
      case 1:
        // Commands 1, 2 and 3 fill one calibration entry from bytes 0, 48 and 76.
        std::memcpy(calibration, data + 1, L6::KEL_L6Parameters::kSize);
        break;
      case 2:
        std::memcpy(calibration + 48, data + 1, L6::KEL_L6ProbeParameters::kSize);
        break;
      case 3:
        std::memcpy(calibration + 76, data + 1, L6::KEL_L6TempParameters::kSize);
        break;
      case 4:
        std::memcpy(configuration, data + 1, 5);
        // Within a configuration entry, command 4 fills bytes 0 to 4, commands 6 and 7 bytes 5 and
        // 6, and command 8 the bytes from 8 on.
        break;
      case 5:
        std::memcpy(m_configuration, data, 4);
        break;
      case 6:
        configuration[5] = data[1];
        break;
      case 7:
        configuration[6] = data[1];
        break;
      case 8:
        std::memcpy(configuration + 8, data + 1, L6::KEL_L6PIDParameters::kSize);
        break;
      case 9:
        // Acknowledged without storing anything, so the saved bit stays as it was.
        changes = false;
        break;
      case 11:
      case 12:
        m_flags |= kSaved;
        changes = false;
        break;
      case 13:
        m_output[4] = data[0];
        break;
      case 14:
        // For probe 1 this is m_reported bytes 4 to 7, which appear in the data record at 24 to
        // 27.
        std::memcpy(m_reported + 4 * ch, data + 1, 4);
        break;
      case 15:
        // The set points follow the two outputs: probe 1 goes to m_reported bytes 12 to 15, record
        // bytes 32 to 35. This command leaves the saved bit alone.
        std::memcpy(m_reported + 8 + 4 * ch, data + 1, 4);
        changes = false;
        break;
    }
    // Clears only the saved bit: flags 0x09 become 0x01, so the board keeps running.
    if (changes) m_flags &= static_cast<unsigned char>(~kSaved);
    return Acknowledge(request);
  }

  Reply BuildDataMessage() override {
    unsigned char record[L6::KEL_DataL6::kSize];
    return BuildData(record, sizeof record, false, [this](unsigned char* r) {
      std::memcpy(r + kReportedAt, m_reported, sizeof m_reported);
      // Input k jumps between 0.3 * k and 0.3 * (k + 1); input 5 reads about 1.5 or 1.8. The six
      // floats occupy bytes 36 to 59.
      for (unsigned k = 0; k < 6; ++k)
        PutFloat(r + 36 + 4 * k, static_cast<float>((std::rand() % 2 + k) * double{0.3f}));
    });
  }

 private:
  static constexpr unsigned char kSaved = 0x08;
  static constexpr unsigned kCalibrationEntry = 96;
  static constexpr unsigned kConfigurationEntry = 44;

  unsigned char m_configuration[L6::KEL_ConfigurationL6::kSize] = {};
  unsigned char m_calibration[L6::KEL_CalibrationL6::kSize] = {};
  unsigned char m_output[L6::KEL_OutputL6::kSize] = {};
  // No command writes this record, so it reads back as zeros.
  unsigned char m_value[L6::KEL_ValueL6::kSize] = {};
  // The DAC outputs, then the field set points, as sent: data bytes 20-35.
  static constexpr unsigned kReportedAt = 20;
  unsigned char m_reported[16] = {};
};

}  // namespace

KELBoard_Sim* SimulateL6(KELBoard* board) { return new L6_Sim(board); }

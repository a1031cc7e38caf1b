/*
 * Simulates a relay board whose whole changeable state is one word with a bit per relay. The
 * switch command edits that word, the output record returns it as it is, and each data record
 * mixes it with fixed bit patterns. Both the command and the data building run under the base
 * class's lock.
 */
#include <cstring>

#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "P66.h"

namespace {

// The relay board: 24 relays, data from creation on (INITIATE only restarts
// the counter and the time origin, ABORT does not stop it).
class P66_Sim : public KELBoard_Sim {
 public:
  // Setting bit 0 here makes Producing() true without a call to Start.
  explicit P66_Sim(KELBoard* board) : KELBoard_Sim(board) { m_flags = 1; }

 protected:
  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, P66::KEL_ConfigurationP66::kSize);
  }
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    // The relay word sits at offset 0, and the rest of the record is 0.
    return CreateFixedReply(request, P66::KEL_OutputP66::kSize, {{0, m_relays}});
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, P66::KEL_CalibrationP66::kSize);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_value, sizeof m_value);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, P66::KEL_DataP66::kSize);
  }

  Reply ProcessBoardCommand(KELLoopOutMessage9Bit* request) override {
    // The board's status request is a board command with SENDIO's code.
    if (request->GetCommand() == kGetStatus) return ProcessSendIO(request);
    if (request->GetCommand() != kSwitchRelay) return CreateUnknownReply(request);
    KELLoopMessage::Message payload = request->GetData();
    if (!payload.data || payload.length < 2) return Acknowledge(request, KEL_MessageLengthError);
    const unsigned relay = payload.data[0];
    if (relay >= P66::CHANNEL_COUNT) return Acknowledge(request, KEL_CalibrationOutOfRange);
    // Only the value 1 switches on; any other value switches off. Relay 3 uses mask 0x8. The range
    // check above keeps the shift within the word.
    if (payload.data[1] == 1)
      m_relays |= 1u << relay;
    else
      m_relays &= ~(1u << relay);
    return Acknowledge(request);
  }

  Reply BuildDataMessage() override {
    unsigned char record[P66::KEL_DataP66::kSize];
    return BuildData(record, sizeof record, true, [this](unsigned char* r) {
      // Only relays whose bit is in 0x123456 can alter the status, and bits in 0x654321 are always
      // set. With no relay on it is 0x654321; relay 1 makes it 0x654323.
      const uint32_t status = (m_relays & 0x123456u) | 0x654321u;
      // Starts at byte 12, directly after the short head; with the long head these words would
      // overlap the second counter and the flags.
      PutLE32(r + 12, 0x00123456u);
      PutLE32(r + 16, 0x00654321u);
      PutLE32(r + 20, status);
      PutLE32(r + 24, ~status & P66::CHANNEL_MASK);
    });
  }

 private:
  static constexpr unsigned char kSwitchRelay = 1;
  static constexpr unsigned char kGetStatus = KELBoard::SENDIO;

  uint32_t m_relays = 0;
  // Byte 1 holds the channel count; the other bytes are 0.
  unsigned char m_value[P66::KEL_ValueP66::kSize] = {0, P66::CHANNEL_COUNT};
};

}  // namespace

KELBoard_Sim* SimulateP66(KELBoard* board) { return new P66_Sim(board); }

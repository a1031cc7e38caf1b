// The Y8 analog output board on the board pattern: averaged fast I/O; its
// commands, replies, data buffer, ramps, observer and channels are the
// analog output boards' own.

#include "Y8.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "SampledBoard.h"

namespace {

constexpr unsigned kFastSize = 46;

}  // namespace

// The exported constants, defined once.
const uint32_t Y8Records::DIGOUT_MASK;
const uint32_t Y8::MAX_DATA_BUFFER;
const uint32_t Y8::CHANNEL_COUNT;

Y8::Y8(const char* name, unsigned char address, KELHardware* parent)
    : KELAnalogOutputBoard(name, KEL_Y8, address, parent) {
  m_output.Update([](KEL_OutputY8& output) { KELRecordPutFloat(output.bytes + 33, -1.0f); });
  m_value.Update([](KEL_ValueY8& value) { KELRecordPutFloat(value.bytes + 7, 10.0f); });
}

// The messaging thread calls this part's handlers: it stops before they go.
Y8::~Y8() { Shutdown(); }

void Y8::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kFastSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  if (fast[5] & 0x02) return;  // the board marks the record as not to be used
  const uint16_t n = KELRecordLE16(fast + 2);
  // Here a set polarity bit inverts the input.
  const auto digital = static_cast<unsigned char>(fast[1] ^ m_configuration.Get().polarity());
  const uint32_t number = ++m_sampleCounter;
  m_data.Update([&](KEL_DataY8& data) {
    data.bytes[18] = digital;
    data.bytes[19] = fast[4];
    data.bytes[16] = fast[0];
    std::memcpy(data.bytes, fast + 6, 8);
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    if (n == 0) return;
    for (unsigned input = 0; input < CHANNEL_COUNT; ++input)
      KELRecordPutFloat(data.bytes + 20 + 4 * input,
                        KELRecordFloat(fast + 14 + 4 * input) / static_cast<float>(n));
  });
  m_data.MarkChanged();
}

// ---------------------------------------------------------------- registration

template class KELSampledBoard<Y8Records>;
template class KELAnalogOutputBoard<Y8Records>;
template class KELSampledApplication<Y8Records>;
template class KELAnalogOutputChannel<Y8>;

namespace {

KELChannel* MakeY8Channel(const char* name, const char* wire) { return new Y8Channel(name, wire); }

const bool registeredY8Channel = (KELChannel::RegisterChannelFactory(KEL_Y8, &MakeY8Channel), true);

void ConfigureY8(KELBoard* board, const XMLNode& element) {
  auto* y8 = static_cast<Y8*>(board);
  if (const char* text = element.getAttribute("ramp_rate")) {
    const auto rate = static_cast<float>(KELBoard::LeadingFloat(text));
    for (unsigned channel = 0; channel < Y8::CHANNEL_COUNT; ++channel)
      y8->SetRampRate(channel, rate);
  }
  if (const char* text = element.getAttribute("averagingPeriod"))
    y8->SetPresetAveragingPeriod(static_cast<float>(KELBoard::LeadingFloat(text)));
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(Y8, "Y8", KEL_Y8, &ConfigureY8, &SimulateY8)

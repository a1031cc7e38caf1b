#ifndef DEVCTL_N7_H
#define DEVCTL_N7_H

// The N7 spectroscopy loop board (device type 3): pulse acquisition into a
// 1024-bin spectrum, regions of interest, counters, a detector bias, the
// shaping and discriminator ("K") settings, a gate, an LED pulser and a
// temperature read-back. The spectrum does not fit one loop message: it is
// read as a chain of 22 segment reads, each answered into an N7DataCallback
// that asks for the next, on the board's thread. No observer class, no
// channel class, no device-I/O read.

#include <atomic>
#include <cstdint>

#include "KELBoard.h"
#include "KELLoopMessage.h"

class N7 : public KELBoard {
 public:
  static constexpr unsigned kBins = 1024;
  static constexpr unsigned kSegmentSize = 198;
  static constexpr unsigned kBinsPerSegment = 48;
  static constexpr unsigned kMaxRegions = 50;

  // The firmware's acquisition modes; sent as their low 16 bits.
  enum AcquistionModes : uint32_t {};

  struct KEL_OutputN7 {
    static constexpr unsigned kSize = 28;
    unsigned char bytes[kSize];
  };
  struct KEL_CalibrationN7 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationN7 {
    static constexpr unsigned kSize = 12;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueN7 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_TemperatureN7 {
    static constexpr unsigned kSize = 8;
    unsigned char bytes[kSize];
  };
  struct KEL_CountersN7 {
    static constexpr unsigned kSize = 24;
    unsigned char bytes[kSize];
  };
  // SetRoi's argument and the layout of the ROI reply: n, then n entries of
  // four bytes.
  struct KEL_RoiSetupN7 {
    static constexpr unsigned kEntrySize = 4;
    unsigned char count;
    unsigned char entries[kMaxRegions * kEntrySize];
  };
  // The assembled spectrum, delivered with type 50.
  struct KEL_SpectrumN7 {
    float value;  // from the last segment's header
    uint32_t counts[kBins];
  };
  static_assert(sizeof(KEL_SpectrumN7) == 4100, "value and 1024 counts");

  enum DataType : uint32_t {
    kSpectrumType = 50,
    kOutputType = 51,
    kCalibrationType = 52,
    kConfigurationType = 53,
    kValueType = 54,
    kTemperatureType = 55,
    kRoiType = 56,
    kCountersType = 57,
  };

  N7(const char* name, unsigned char address, KELHardware* parent);
  ~N7() override;

  // Each command: asynchronous (true once queued), synchronous (true when
  // the result arrived).
  bool ClearSpectrum(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearSpectrum(KEL_Return* result);
  bool SetBias(float volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBias(float volts, KEL_Return* result);
  bool SetBiasMax(float volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBiasMax(float volts, KEL_Return* result);
  bool SetBiasScale(float scale, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBiasScale(float scale, KEL_Return* result);
  bool SetKDD(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKDD(unsigned char value, KEL_Return* result);
  bool SetKDT(unsigned int value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKDT(unsigned int value, KEL_Return* result);
  bool SetKOA(unsigned short value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKOA(unsigned short value, KEL_Return* result);
  bool SetKOG(short first, short second, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKOG(short first, short second, KEL_Return* result);
  bool SetKPD(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKPD(unsigned char value, KEL_Return* result);
  bool SetKPU(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKPU(unsigned char value, KEL_Return* result);
  bool SetKPW(unsigned char first, unsigned char second, KELMessagePriority priority,
              void (*callback)(KEL_Return));
  bool SetKPW(unsigned char first, unsigned char second, KEL_Return* result);
  bool SetKPT(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKPT(unsigned char value, KEL_Return* result);
  bool SetKST(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKST(unsigned char value, KEL_Return* result);
  bool GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetTemperature(KEL_Return* result);
  bool SetGate(unsigned char gate, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetGate(unsigned char gate, KEL_Return* result);
  bool GetRoi(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetRoi(KEL_Return* result);
  bool PulseLED(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool PulseLED(unsigned char value, KEL_Return* result);
  bool ReadCounters(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ReadCounters(KEL_Return* result);
  // More than kMaxRegions regions (or no record) is refused with -224 and
  // sends nothing.
  bool SetRoi(const KEL_RoiSetupN7* setup, KELMessagePriority priority,
              void (*callback)(KEL_Return));
  bool SetRoi(const KEL_RoiSetupN7* setup, KEL_Return* result);
  bool SetKCD(short value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKCD(short value, KEL_Return* result);
  bool SetKCT(short value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetKCT(short value, KEL_Return* result);
  bool SetCurrentScale(float scale, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetCurrentScale(float scale, KEL_Return* result);

  // Starts the spectrum read; the callback gets the spectrum (type 50) or
  // the error that ended the chain. False while a read runs, or when its
  // first segment read cannot be sent.
  bool GetHistogram(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool HistogramInProgress() const { return m_inProgress.load(); }

  // A segment reply, from the chain's callback object on the board's thread.
  void ProcessN7Data(KELLoopInMessage* message);

  KELLoopOutMessage* GetDeviceIOMessage(KELMessagePriority priority) override;
  void toXML(XMLNode* element, int level) const override;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  KEL_Return ProcessBoardOutput(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  bool SetAcquistionMode(AcquistionModes mode, KELMessagePriority priority,
                         void (*callback)(KEL_Return));
  bool SetAcquistionMode(AcquistionModes mode, KEL_Return* result);
  // One segment read answered into `handler`; a read refused at once ends
  // the chain.
  bool ReadData(unsigned char segment, KELMessagePriority priority, void (*callback)(KEL_Return),
                KELCallback* handler);
  // The end of a chain: to the plain callback and the observer.
  void EndChain(KELLoopInMessage* message, KEL_Error status);

  KELBoardRecord<KEL_OutputN7> m_output;
  KELBoardRecord<KEL_CalibrationN7> m_calibration;
  KELBoardRecord<KEL_ConfigurationN7> m_configuration;
  KELBoardRecord<KEL_ValueN7> m_value;
  // The board's thread only.
  unsigned char m_readBack[1 + kMaxRegions * KEL_RoiSetupN7::kEntrySize + 4] = {};
  KEL_SpectrumN7 m_spectrum{};
  std::atomic<bool> m_inProgress{false};
  std::atomic<unsigned> m_segment{0};
};

using KEL_OutputN7 = N7::KEL_OutputN7;
using KEL_CalibrationN7 = N7::KEL_CalibrationN7;
using KEL_ConfigurationN7 = N7::KEL_ConfigurationN7;
using KEL_ValueN7 = N7::KEL_ValueN7;
using KEL_TemperatureN7 = N7::KEL_TemperatureN7;
using KEL_CountersN7 = N7::KEL_CountersN7;
using KEL_RoiSetupN7 = N7::KEL_RoiSetupN7;
using KEL_SpectrumN7 = N7::KEL_SpectrumN7;

// Takes one segment reply to its board and goes.
class N7DataCallback : public KELCallback {
 public:
  explicit N7DataCallback(N7* board) : m_board(board) {}
  ~N7DataCallback() override;
  void ProcessReply(KELLoopInMessage* reply, KEL_Return result) override;

 private:
  N7* m_board;
};

#endif

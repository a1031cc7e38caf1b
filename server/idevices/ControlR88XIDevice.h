#ifndef INTERPRETER_X5_CONTROLR88XIDEVICE_H
#define INTERPRETER_X5_CONTROLR88XIDEVICE_H

// The implant station on an R88X electrometer. A client writes every 32-channel
// sample to "variant_out_channel_data"; by mode the IDevice measures channel
// offsets, turns 25 Faraday cups into currents, dose, uniformity and dose rate
// (ending an implant at the target dose), images the beam from two deflection
// channels and an image cup, or analyses one turn of a 30-hole dump wheel.
//
// Threads: everything runs on the writers' threads (the shared control pass
// does nothing here). Samples and actions may arrive on different threads:
// the processing state is kept under one lock, results are collected under it
// and published after it is released, so a client handler that writes back
// into this IDevice cannot deadlock against it. Settings written by clients
// are atomic and read once per sample.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KELTimer.h"
#include "core/PropertyValue.h"
#include "idevices/ControlIDevice.h"

namespace interpreter_X5 {

class ControlR88XIDevice : public ControlIDevice {
 public:
  enum r88mode { IDLE = 0, OFFSETS = 1, IMAGING = 2, DOSIMETRY = 4, DUMP = 5 };
  enum r88action {
    START_OFFSETS = 1,
    START_IMAGING = 2,
    START_DOSIMETRY = 3,
    START_IMPLANT = 4,
    RESUME_IMPLANT = 5,
    STOP_IMPLANT = 6,
    START_DUMP = 7
  };

  static constexpr int kChannels = 32;
  static constexpr int kCups = 25;
  static constexpr uint32_t kSampleLength = 42;
  static constexpr int kOffsetSamples = 40;
  static constexpr int kProjectionBins = 1024;
  static constexpr int kImageSide = 128;
  static constexpr int kHoles = 30;
  static constexpr int kSamplesPerHole = 2000;
  static constexpr int kDumpValues = kHoles * kSamplesPerHole;

  // (x, y) of the 25 cups, in cup order.
  static const float _cupPosition[kCups][2];

  explicit ControlR88XIDevice(const XMLNode& node);
  ~ControlR88XIDevice() override;

  // All work runs in the data handler.
  void runControl() override;

  // The electrometer's acquisition set-up for an action; nothing to set here.
  virtual bool setConfiguration(int rate, int arg1, int arg2);

  // Beam widths of a projection at the fractions f (full) and g (half) of its
  // total, in bins: (full, half). Uses this instance's cumulative buffer.
  std::pair<float, float> computeImageWidths(const float* projection, int count, float f, float g);

  int mode() const;
  bool implantInProgress() const;

 private:
  struct outbox;

  // The published wires, looked up once.
  enum output {
    OUT_ACTION,
    IN_MODE,
    IN_IMPLANT,
    IN_CURRENT,
    IN_DOSE,
    IN_TOTAL_CURRENT,
    IN_SELECTED_CURRENT,
    IN_AVERAGE_CURRENT,
    IN_MINIMUM_CURRENT,
    IN_MAXIMUM_CURRENT,
    IN_TOTAL_DOSE,
    IN_SELECTED_DOSE,
    IN_MINIMUM_DOSE,
    IN_MAXIMUM_DOSE,
    IN_UNIFORMITY,
    IN_CURRENT_DENSITY,
    IN_DOSE_RATE,
    IN_IMAGE_CURRENT,
    IN_IMAGE_CURRENT_DENSITY,
    IN_IMAGE_FULL_X,
    IN_IMAGE_FULL_Y,
    IN_IMAGE_HALF_X,
    IN_IMAGE_HALF_Y,
    IN_PROJECTION_X,
    IN_PROJECTION_Y,
    IN_IMAGE_DATA,
    IN_IMAGE_TAG,
    IN_DUMP_INNER_CURRENT,
    IN_DUMP_OUTER_CURRENT,
    IN_DUMP_H2_CURRENT,
    IN_DUMP_HP_CURRENT,
    IN_DUMP_HP_TOTAL_RATIO,
    IN_DUMP_HP_OUTER_RATIO,
    IN_DUMP_INNER_ENCODER,
    IN_DUMP_OUTER_ENCODER,
    IN_DUMP_INNER_DATA,
    IN_DUMP_OUTER_DATA,
    IN_DUMP_TAG,
    OUTPUT_COUNT
  };

  void declareWires();
  void readProperties();

  void onAction();
  void onSample();

  // The steps below run under m_mutex.
  int processAction(int mode, int action, outbox& out);
  void processDataRaw(const VantorDDS::PropertyValue& value, const timespec& stamp);
  void processMode(int mode, outbox& out);
  void processOffsets();
  bool processDoseCups(outbox& out);
  void processStatistics(outbox& out);
  void processImage(outbox& out);
  void resetImage();
  void processDump(outbox& out);
  void completeTurn(int64_t encoderPerHole, outbox& out);
  void resetDump();

  static bool isChannel(int index) { return index >= 0 && index < kChannels; }

  // --- settings (client writes and properties) --------------------------------
  std::atomic<float> m_targetDose{0.0f};
  std::atomic<int> m_selectedCups{0xffff};
  std::atomic<float> m_doseCupRadius{10000.0f};
  std::atomic<float> m_minDoseCurrent{0.0f};
  std::atomic<float> m_averagingTime{0.0f};
  std::atomic<bool> m_useCupOffsets{true};
  std::atomic<float> m_imageScaleX{1e8f};
  std::atomic<float> m_imageScaleY{1e8f};
  std::atomic<int> m_imageCup{13};
  std::atomic<int> m_samplesPerImage{1000};
  std::atomic<float> m_lambda{1.0f};
  std::atomic<float> m_widthFull{5.0f};
  std::atomic<float> m_widthHalf{20.0f};
  std::atomic<int> m_direction{0};
  std::atomic<int> m_magnification{1};
  std::atomic<float> m_apertureFactor{1.0f};
  std::atomic<int> m_encoderOffset{0};
  std::atomic<int> m_encoderPerHole{0};
  std::atomic<int> m_dumpAcquisitionRate{0};

  // Fixed at construction.
  int m_xCup = 0;
  int m_yCup = 0;
  int m_doseAveragingMethod = 0;  // 0 NONE, 1 TIME, 2 EXP
  float m_gain[kCups] = {};
  int m_dumpInnerCup = 0;
  int m_dumpOuterCup = 0;
  float m_dumpApertureDiameter = 0.0f;  // kept, not used
  float m_normalScalar = 0.0f;
  float m_correctionInner[kHoles] = {};
  float m_correctionOuter[kHoles] = {};
  float m_scaleInner[kHoles] = {};
  float m_scaleOuter[kHoles] = {};

  wire* m_out[OUTPUT_COUNT] = {};

  // --- processing state, under m_mutex -------------------------------------------
  mutable std::mutex m_mutex;
  int m_mode = IDLE;
  int m_savedMode = IDLE;
  int m_offsetCountdown = 0;
  float m_offset[kChannels] = {};
  float m_offsetSum[kChannels] = {};
  uint32_t m_sampleTime = 0;
  uint32_t m_previousSampleTime = 0;
  float m_current[kChannels] = {};
  int32_t m_wordA = 0;         // element 32
  int32_t m_encoderCount = 0;  // element 33
  float m_extra[7] = {};       // elements 34 to 40
  int32_t m_word41 = 0;
  float m_averagingSum[kCups] = {};
  int m_averagingCount = 0;
  bool m_averagesReady = false;
  float m_averaged[kCups] = {};
  float m_dose[kCups] = {};
  bool m_implantInProgress = false;
  bool m_firstImplantSample = false;
  float m_implantTime = 0.0f;
  KELTimer m_averagingTimer;

  // Beam image.
  float m_windowXMin = 10.0f, m_windowXMax = -10.0f;
  float m_windowYMin = 10.0f, m_windowYMax = -10.0f;
  float m_runXMin = 10000.0f, m_runXMax = -10000.0f;
  float m_runYMin = 10000.0f, m_runYMax = -10000.0f;
  float m_signalSum = 0.0f;
  int m_imageSamples = 0;
  int m_px = 0, m_py = 0;
  float m_sizeFullX = 0.0f, m_sizeFullY = 0.0f, m_sizeHalfX = 0.0f, m_sizeHalfY = 0.0f;
  std::vector<float> m_projectionX;
  std::vector<float> m_projectionY;
  std::vector<float> m_image;
  int m_imageTag = 0;
  std::mutex m_cumulativeMutex;  // computeImageWidths is also called from outside
  std::vector<float> m_cumulative;

  // Dump wheel.
  int64_t m_hole = 0;
  int64_t m_sampleInHole = 0;
  int64_t m_longestHole = 0;
  int64_t m_totalSamples = 0;
  float m_innerSum = 0.0f, m_outerSum = 0.0f, m_h2Sum = 0.0f, m_hpSum = 0.0f;
  std::vector<uint8_t> m_present;
  std::vector<float> m_innerEncoder;
  std::vector<float> m_outerEncoder;
  std::vector<float> m_innerData;
  std::vector<float> m_outerData;
  int m_dumpTag = 0;
  // The hole whose sample completed the last turn: the wheel still passing it
  // starts no new turn.
  int64_t m_finishedHole = -1;
};

}  // namespace interpreter_X5

#endif

#ifndef INTERPRETER_X5_BPM_H
#define INTERPRETER_X5_BPM_H

// The IDevice of a beam position monitor read by one Q77 board: a sample of
// 32 strip currents (16 per axis, y first) arrives as one float sequence on
// `current`. Each sample is offset-corrected, published, summed per axis and
// fitted per axis (three-point log-parabola); position, width and height go
// out stamped with the sample's time. Two limit switches give the actuator's
// position; bias, initiate and actuator commands pass to the board's channels.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/stripdetector.h"

namespace interpreter_X5 {

// Rewrites a value in unit with the prefix (m, u, n, p, f) that makes a
// current below 1 read as a number of at least 1 where the prefix allows.
void scaleToUnitPrefix(float& value, std::string& unit);

class bpm : public stripdetector<16> {
 public:
  static const char* const inputchnlabels[7];
  static const char* const subwirelabels[20];

  struct bpm_io {
    float reserved0 = 0;
    int32_t actuatorOff = 0;
    float reserved2 = 0;
    float biasCommand = 0;
    float biasReadback = 0;
    float beamCurrent = 0;
    float xCurrent = 0;
    float yCurrent = 0;
    float xChannels[16] = {};
    float yChannels[16] = {};
    float xPosition = 0;
    float yPosition = 0;
    float width = 0;
    float height = 0;
  };

  static ideviceptr createbpm(channels::channelTable& channels, const std::string& name,
                              const XMLNode& node);

  bpm(const std::string& name, const std::vector<channels::channelPtr>& inputs);
  bpm(KELChannelDataType type, KELChannelDataDirection direction,
      const std::vector<channels::channelPtr>& inputs, bpm* owner);
  ~bpm() override;

  // Public operations, for scripts.
  void applyOffsets(unsigned samples);
  void initiate();
  void abort();
  void setBias(float bias);
  void setPosition(bool in);
  bpm_io getIO() const { return locked(_io); }

  void clientUpdateConst(const channels::channel& c) override;
  void serviceSetConst(const channels::channel& c) override;

 protected:
  void processActualBeamProperties();
  void processBPMPosition();
  bool processAxisData(const float* data, float& mean, float& sigma);

 private:
  bpm* _parent = nullptr;
  bpm_io _io;
};

}  // namespace interpreter_X5

#endif

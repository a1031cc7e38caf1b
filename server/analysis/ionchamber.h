#ifndef INTERPRETER_X5_IONCHAMBER_H
#define INTERPRETER_X5_IONCHAMBER_H

// The IDevice of a strip ionisation chamber read by two Q51 strip
// controllers, one per axis, each delivering 128 strip currents in a
// 131-value float sequence. Each sample is offset-corrected, published,
// weighted with the gains and fitted per axis (moments above 15 % of the
// peak); position, width and height go out with the currents summed over
// mean +- 3 sigma. Bias and initiate commands pass to both controllers.

#include <memory>
#include <string>
#include <vector>

#include "analysis/stripdetector.h"

namespace interpreter_X5 {

class ionchamber : public stripdetector<128> {
 public:
  static const char* const inputchnlabels[9];
  static const char* const subwirelabels[18];

  struct ionchamber_io {
    float reserved = 0;
    float biasCommand = 0;
    float biasReadback = 0;
    float beamCurrent = 0;
    float xCurrent = 0;
    float yCurrent = 0;
    float xChannels[128] = {};
    float yChannels[128] = {};
    float xPosition = 0;
    float yPosition = 0;
    float width = 0;
    float height = 0;
  };

  static ideviceptr createionchamber(channels::channelTable& channels, const std::string& name,
                                     const XMLNode& node);

  ionchamber(const std::string& name, const std::vector<channels::channelPtr>& inputs);
  ionchamber(KELChannelDataType type, KELChannelDataDirection direction,
             const std::vector<channels::channelPtr>& inputs, ionchamber* owner);
  ~ionchamber() override;

  // Public operations, for scripts.
  void clearOffsets() override;
  void applyOffsets(unsigned samples);
  void initiate();
  void abort();
  void setBias(float bias);
  ionchamber_io getIO() const { return locked(_io); }
  float hccOffset() const { return locked(_hccOffset); }

  void clientUpdateConst(const channels::channel& c) override;
  void serviceSetConst(const channels::channel& c) override;

 protected:
  void processActualBeamProperties();
  bool processAxisData(const float* data, float& mean, float& sigma);

 private:
  ionchamber* _parent = nullptr;
  float _hccOffset = 0;
  ionchamber_io _io;
};

}  // namespace interpreter_X5

#endif

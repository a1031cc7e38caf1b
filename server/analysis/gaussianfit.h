#ifndef INTERPRETER_X5_GAUSSIANFIT_H
#define INTERPRETER_X5_GAUSSIANFIT_H

// Fits a Gaussian to the 128-strip profile of a Q51 strip controller, over
// all strips or as two peaks over the two halves, with the weighted
// least-squares fit of the profile's logarithm; publishes position, sigma,
// amplitude and a confidence figure per peak and a 142-value record that
// extends the controller's sample with them. Its options change at run time
// through an output channel.
//
// Threads: input updates only store a value or post a job; fits, option
// changes and their publishing run on the IDevice's own worker, one job at a
// time in posting order. Samples wait in one slot, so a slow fit leaves no
// queue of them: the next fit takes the newest. The worker ends before the
// IDevice's members go.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "XMLNode.h"
#include "core/PropertyValue.h"
#include "core/interpreterdevice.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class gaussianfit : public interpreterdevice {
 public:
  static const char* const inputchnlabels[6];
  static const char* const subwirelabels[17];
  static const char* const initialvalueslabels[4];

  struct gaussianfit_io {
    float reserved0 = 0;
    float biasCommand = 0;
    float biasReadback = 0;
    float reserved3 = 0;
    float channels[128] = {};
    float position = 0;
    float sigma = 0;
    float amplitude = 0;
    float confidence = 0;
    float sampleValue129 = 0;
    float sampleValue130 = 0;
  };

  static ideviceptr creategaussianfit(channels::channelTable& channels, const std::string& name,
                                      const XMLNode& node);

  gaussianfit(const std::string& name, const std::vector<channels::channelPtr>& inputs,
              const std::vector<float>& values);
  gaussianfit(KELChannelDataType type, KELChannelDataDirection direction,
              const std::vector<channels::channelPtr>& inputs, gaussianfit* owner);
  ~gaussianfit() override;

  void clientUpdate(channels::channel& c) override;
  void serviceSetConst(const channels::channel& c) override;

  // Jobs of the worker.
  void biasRdbk(float value);
  void biasCmd(float value);

  std::array<float, 5> regressionOptionValues() const;
  int32_t confidenceWindowValue() const;
  int32_t numPeaks() const { return _numPeaks; }
  gaussianfit_io getIO() const;

 protected:
  void processBeamProperties(VantorDDS::FloatSeq sample);
  void regressionOptions(VantorDDS::FloatSeq options);
  void confidenceWindow(int window);
  bool processAxisData(float* data, float& position, float& sigma, float& amplitude,
                       float& confidence);

 private:
  template <typename F>
  void post(F job);
  void fitWaitingSample();

  gaussianfit* _parent = nullptr;
  gaussianfit_io _io;
  std::array<float, 5> _regressionOptions{{0.0f, 1.0f, 1e-15f, 1e-14f, 1.0f}};
  std::atomic<float> _integrationTime{0.0f};
  int32_t _confidenceWindow = 1;
  int32_t _numPeaks = 0;
  bool m_optionsPublished = false;  // worker only
  mutable std::mutex m_stateMutex;  // _io, the options and the window
  std::mutex m_sampleMutex;         // the two below
  VantorDDS::FloatSeq m_waitingSample;
  bool m_fitPosted = false;  // a fit job is queued and has not taken the sample yet
  std::unique_ptr<vantor::active_object> _worker;
};

}  // namespace interpreter_X5

#endif

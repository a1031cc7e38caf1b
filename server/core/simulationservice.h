#ifndef INTERPRETER_X5_SIMULATIONSERVICE_H
#define INTERPRETER_X5_SIMULATIONSERVICE_H

// The engine of type "simulation": runs the interpreter without instruments.
// Every 10 ms each input channel gets a made-up value, and every client write
// comes straight back as the written channel's value.

#include <memory>
#include <vector>

#include "core/engineX5.h"

namespace interpreter_X5 {

class simulationservice : public engineX5, public KELServiceHandler<channels::channel> {
 public:
  static std::shared_ptr<engineX5> createservice();

  simulationservice();
  ~simulationservice() override;

  void initialize() override;
  bool start() override;
  // Stops the IDevices and the engine's worker.
  bool stop() override;

  void serviceSet(channels::channel& c) override;

  void simulateChannel(const channelPtr& c);
  // A value in [low, high) of the two bounds, whatever their order.
  static float randomBetween(float a, float b);

 protected:
  void processTimer() override;

 private:
  struct stepchannel {
    channels::channel* c;
    // Configured with simulated errors (simulatePercentError).
    bool simulatesErrors;
  };
  // burstTarget: c is the channel of the burst test.
  void simulateChannel(const stepchannel& s, bool burstTarget);
  static stepchannel stepOf(channels::channel& c);

  // The channels a step walks, in the map's order, and the burst test's
  // (null: none); made again if channels were added. The engine's worker only.
  std::vector<stepchannel> m_stepChannels;
  channels::channel* m_burstTarget = nullptr;
};

}  // namespace interpreter_X5

#endif

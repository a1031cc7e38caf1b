#ifndef INTERPRETER_X5_SIMULATIONSERVICE_H
#define INTERPRETER_X5_SIMULATIONSERVICE_H

// The engine of type "simulation": runs the interpreter without instruments.
// Every 10 ms each input channel gets a made-up value, and every client write
// comes straight back as the written channel's value.

#include <memory>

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
  // burstTarget: c is the channel of the burst test.
  void simulateChannel(const channelPtr& c, bool burstTarget);
};

}  // namespace interpreter_X5

#endif

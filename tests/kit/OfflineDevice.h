// A networked model running as this device with its comms down: no
// services, the rest (server, simulator, endpoint, messaging) as on the
// device. For tests, benchmarks and fuzz targets that meet an endpoint in
// process. Used as the device's own type: its destructor stops the
// messaging thread, which the destructor of a class derived from it would
// precede, changing the object's type under that thread.
#pragma once

namespace testsupport {

template <class Model>
class OfflineDevice : public Model {
 public:
  template <class... Args>
  explicit OfflineDevice(Args... args) : Model(args...) {
    this->setThisDevice(true);
  }
  ~OfflineDevice() override { this->Shutdown(); }
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }
};

}  // namespace testsupport

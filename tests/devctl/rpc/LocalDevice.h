#ifndef TESTS_DEVCTL_RPC_LOCALDEVICE_H
#define TESTS_DEVCTL_RPC_LOCALDEVICE_H

// Model programs served by this process as a device serves them: the flash
// partitions in a temporary folder, the device service and the models'
// services running without the portmapper, and a system of loop controllers
// on this host.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KELFlash.h"
#include "KELSystem.h"
#include "TempDir.h"
#include "rpc/KELDeviceService.h"

namespace rpctest {

// Runs a service without the portmapper, as the devices' start finds it
// running; the caller's handle is dropped by Release.
template <class S>
std::shared_ptr<S> RunService(std::shared_ptr<S> service) {
  service->SetPortmapRequired(false);
  EXPECT_TRUE(service->Configure());
  EXPECT_TRUE(service->RunAsync());
  return service;
}

inline void MoveFlash(const testsupport::TempDir& dir) {
  for (const char* partition :
       {KELFlash::FPGA_PARTITION, KELFlash::OS_PARTITION, KELFlash::SECONDARY_FPGA_PARTITION,
        KELFlash::RTA_PARTITION, KELFlash::SETTINGS_PARTITION})
    KELFlash::SetPartitionPath(partition,
                               (dir.path() / (std::strrchr(partition, '/') + 1)).string());
}

class LocalDevice {
 public:
  // One loop controller of the system: its model, name and ten-digit serial
  // number (the device hash).
  struct Controller {
    const char* type;
    const char* name;
    const char* serial;
  };

  // Runs the device service and then `services`, and starts a system of the
  // controllers.
  void Start(std::vector<std::shared_ptr<KEL_RPC::Service>> services,
             const std::vector<Controller>& controllers) {
    MoveFlash(dir);
    m_device = RunService(deviceService());
    for (auto& s : services) m_services.push_back(RunService(s));
    const std::string path = (dir.path() / "system.xml").string();
    std::string xml = "<system><loopcontrollers>";
    for (const Controller& c : controllers)
      xml += std::string("<loopcontroller type='") + c.type + "' name='" + c.name +
             "' ip='127.0.0.1' sn='" + c.serial + "' localhost='true'/>";
    std::ofstream(path) << xml << "</loopcontrollers></system>";
    ASSERT_TRUE(system.LoadSystem(path.c_str()));
    ASSERT_TRUE(system.StartSystem());
  }

  // The TCP port (host order) of the i-th service given to Start.
  uint16_t Port(size_t i) const { return ntohs(m_services.at(i)->ServerPortTCP()); }

  // Stops the system, the models' services and the device service.
  void Stop() {
    system.StopSystem();
    m_services.push_back(m_device);
    for (auto& s : m_services)
      if (s) {
        s->Stop();
        s->Shutdown();
      }
    m_services.clear();
    m_device.reset();
  }

  testsupport::TempDir dir;
  KELSystem system;

 private:
  std::shared_ptr<KEL_RPC::Service> m_device;
  std::vector<std::shared_ptr<KEL_RPC::Service>> m_services;
};

}  // namespace rpctest

#endif

#include "KELDeviceX5.h"

#include <cstring>
#include <optional>
#include <string>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELChannel.h"
#include "KELLoop9Bit.h"
#include "KELRegistry.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"
#include "system/KELLoadReport.h"

SynchronizationLock KELDeviceX5::_svcLock;
std::recursive_mutex KELDeviceX5::_hostCollectionLock;

namespace {

const char* const kModelNames[] = {"K93", "K71", "R88X", "Q51", "J84", "R36", "Q85"};

bool isModelName(const char* name) {
  for (const char* model : kModelNames)
    if (std::strcmp(model, name) == 0) return true;
  return false;
}

typedef KELRegistry<std::string, KELDeviceX5Model, KELRefuseDuplicates> Models;

Models& TheModels() {
  static Models* models = new Models;
  return *models;
}

}  // namespace

KELDeviceX5::KELDeviceX5(const char* name, KELDeviceTypes type, const char* ip, unsigned loopSlots,
                         KELHardware* parent)
    : KELHardware(name, type, loopSlots, parent, nullptr) {
  if (!ip || !devctl::osi::parseDotted(ip, &m_address)) m_address = 0;
}

KELDeviceX5::~KELDeviceX5() = default;

bool KELDeviceX5::RegisterModel(const KELDeviceX5Model& model) {
  if (!model.name || !model.create || !isModelName(model.name)) return false;
  return TheModels().Add(model.name, model);
}

bool KELDeviceX5::UnregisterModel(const char* name) {
  if (!name) return false;
  return TheModels().Remove(name);
}

KELDeviceX5* KELDeviceX5::CreateFromXML(const XMLNode& element, KELHardware* parent) {
  const char* type = element.getAttribute("type");
  const char* name = element.getAttribute("name");
  if (!type || !name) return nullptr;
  // A copy: a test may unregister the model while the device is made.
  std::optional<KELDeviceX5Model> found;
  if (isModelName(type)) found = TheModels().Get(type);
  if (!found) {
    const char* tag = element.getName();
    kelload::fail("cannot create " + kelload::named(tag ? tag : "device", name) + " (type " +
                  kelload::quoted(type) + "): no model is registered for this type");
    return nullptr;
  }
  const KELDeviceX5Model model = *found;
  const char* ip = element.getAttribute("ip");
  KELDeviceX5* device = model.create(name, ip ? ip : "0.0.0.0", element, parent);
  if (!device) return nullptr;
  try {
    KELChannel::CreateChannelFromXml(device, element);
  } catch (...) {
    delete device;  // a channel the model refuses: the caller gets the text, nothing is kept
    throw;
  }
  return device;
}

void KELDeviceX5::ProcessRPCUpdateMessage(DeviceMessage* message) {
  if (!message) return;
  ProcessStatus(message->status);
  KELApplication* application = applicationSubscriber();
  if (application) application->ProcessStatus(message->status);
  if (!application || !message->data) return;
  for (uint32_t i = 0; i < message->dataCount; ++i) {
    KEL_Return record(&message->data[i], message->data[i].type, None);
    record.Source = this;
    application->ProcessUpdates(&record);
  }
}

KELHardware* KELDeviceX5::GetBoard(unsigned char loop, unsigned char address) {
  if (loop == 0) return this;
  for (KELHardware* sub : GetPresentSubDevices()) {
    auto* nine = dynamic_cast<KELLoop9Bit*>(sub);
    if (!nine || nine->loopNumber() != loop) continue;
    return nine->GetBoard(address);
  }
  return nullptr;
}

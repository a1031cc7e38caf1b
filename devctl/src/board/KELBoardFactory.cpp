// Board creation: the model registry and the three factories.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "KELBoard.h"
#include "KELBoardChannels.h"

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, KELBoardModel> byName;
  std::map<int, KELBoardModel> byType;
  KELNetworkedDeviceFactory networked{nullptr, nullptr};
};

// Built on first use, so that models registering from static initialisers
// in any order find it.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Loop boards have device types 1 to 16; everything else is networked.
bool IsLoopBoardType(int type) { return type >= KEL_Q13 && type <= KEL_L6; }

}  // namespace

bool KELBoard::RegisterModel(const KELBoardModel& model) {
  if (!model.name || !model.create) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  if (registry.byName.count(model.name) || registry.byType.count(model.type)) return false;
  registry.byName.emplace(model.name, model);
  registry.byType.emplace(model.type, model);
  return true;
}

const KELBoardModel* KELBoard::FindModel(const char* name) {
  if (!name) return nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.byName.find(name);  // model names compare exactly
  return it == registry.byName.end() ? nullptr : &it->second;
}

const KELBoardModel* KELBoard::FindModel(KELDeviceTypes type) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.byType.find(type);
  return it == registry.byType.end() ? nullptr : &it->second;
}

void KELBoard::SetNetworkedDeviceFactory(const KELNetworkedDeviceFactory& factory) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.networked = factory;
}

double KELBoard::LeadingFloat(const char* text) {
  if (!text) return 0.0;
  return std::strtod(text, nullptr);
}

KELHardware* KELBoard::CreateBoardFromXML(const XMLNode& board, KELHardware* parent) {
  const char* type = board.getAttribute("type");
  const char* name = board.getAttribute("name");
  const char* addressText = board.getAttribute("address");
  if (!type || !name || !addressText) return nullptr;
  unsigned address = 0;
  for (const char* p = addressText; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    address = (address * 10 + static_cast<unsigned>(*p - '0')) & 0xFF;

  const KELBoardModel* model = FindModel(type);
  if (!model) {
    if (IsLoopBoardType(deviceTypeFromString(type))) return nullptr;  // model not linked in
    KELHardware* (*networked)(const XMLNode&, KELHardware*);
    {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> guard(registry.mutex);
      networked = registry.networked.fromXML;
    }
    return networked ? networked(board, parent) : nullptr;
  }

  KELBoard* created = model->create(name, static_cast<unsigned char>(address), parent);
  if (!created) return nullptr;
  try {
    if (model->configure) model->configure(created, board);
    const KELHardware* controller = parent ? parent->parent() : nullptr;
    if (model->simulate && controller && controller->isThisDevice())
      created->m_simulator = model->simulate(created);
    kelboard::CreateChannels(created, board);
  } catch (...) {
    delete created;
    throw;
  }
  return created;
}

KELHardware* KELBoard::CreateBoardFromIdentity(const KEL_BoardIdentity& identity,
                                               KELHardware* parent) {
  DeviceID id;
  id.type = static_cast<KELDeviceTypes>(identity.type ? identity.type : identity.legacyType >> 4);
  id.loopNumber = 0;
  id.address = identity.address;
  return CreateBoardFromDeviceID(id, parent);
}

KELHardware* KELBoard::CreateBoardFromDeviceID(const DeviceID& id, KELHardware* parent) {
  if (id.type == KEL_W41) return nullptr;
  if (!IsLoopBoardType(id.type)) {
    KELHardware* (*networked)(const DeviceID&, KELHardware*);
    {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> guard(registry.mutex);
      networked = registry.networked.fromDeviceID;
    }
    return networked ? networked(id, parent) : nullptr;
  }
  const KELBoardModel* model = FindModel(id.type);
  if (!model) return nullptr;
  char name[16];
  std::snprintf(name, sizeof name, "%s_%u", model->name, static_cast<unsigned>(id.address));
  return model->create(name, static_cast<unsigned char>(id.address), parent);
}

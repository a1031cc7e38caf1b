// Board creation: the model registry and the three factories.

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "KELBoard.h"
#include "KELBoardChannels.h"
#include "KELRegistry.h"
#include "KELLoop9Bit.h"
#include "system/KELLoadReport.h"

namespace {

// Model names compare exactly; a name or a type taken already is refused.
typedef KELRegistry<std::string, KELBoardModel, KELRefuseDuplicates> BoardModels;

// Built on the first call, so a model can register during static initialization whatever the order
// of the source files. It is never destroyed, so lookups still work while the program exits.
BoardModels& TheModels() {
  static BoardModels* models = new BoardModels;
  return *models;
}

// The mutex guards the factory pair. Both pointers are null until SetNetworkedDeviceFactory runs,
// and the creation functions then answer null for networked types.
struct Networked {
  std::mutex mutex;
  KELNetworkedDeviceFactory factory{nullptr, nullptr};
};

Networked& TheNetworked() {
  static Networked* networked = new Networked;
  return *networked;
}

// Loop boards have device types 1 to 16; everything else is networked.
bool IsLoopBoardType(int type) { return type >= KEL_Q13 && type <= KEL_L6; }

// Notes why a "board" element under `parent` could not be made.
void BoardFailure(const XMLNode& board, const KELHardware* parent, const std::string& why) {
  std::string line = "cannot create " + kelload::named("board", board.getAttribute("name")) +
                     " (type " + kelload::quoted(board.getAttribute("type"));
  // The cast gives null for a null parent as well as for another class, and the loop number is
  // then left out.
  if (const auto* loop = dynamic_cast<const KELLoop9Bit*>(parent))
    line += ", loop " + std::to_string(loop->loopNumber());
  line += ", address " + kelload::quoted(board.getAttribute("address")) + ")";
  if (const KELHardware* owner = parent ? parent->parent() : nullptr)
    line += " of " + kelload::named("loopcontroller", owner->deviceName());
  kelload::fail(line + ": " + why);
}

}  // namespace

bool KELBoard::RegisterModel(const KELBoardModel& model) {
  if (!model.name || !model.create) return false;
  // The predicate tells the registry which entries clash by type, while the key covers the name.
  // Unique types keep the lookup by type unambiguous.
  return TheModels().Add(model.name, model,
                         [&](const KELBoardModel& other) { return other.type == model.type; });
}

const KELBoardModel* KELBoard::FindModel(const char* name) {
  if (!name) return nullptr;
  return TheModels().Find(name);
}

const KELBoardModel* KELBoard::FindModel(KELDeviceTypes type) {
  return TheModels().FindIf([type](const KELBoardModel& model) { return model.type == type; });
}

// The lock keeps this copy from racing with the creation functions, which read their pointer under
// the same mutex.
void KELBoard::SetNetworkedDeviceFactory(const KELNetworkedDeviceFactory& factory) {
  Networked& networked = TheNetworked();
  std::lock_guard<std::mutex> guard(networked.mutex);
  networked.factory = factory;
}

namespace {

std::atomic<uint16_t> s_writePassword{0x5A3C};

}  // namespace

void KELBoard::SetWritePassword(uint16_t password) { s_writePassword.store(password); }

uint16_t KELBoard::WritePassword() { return s_writePassword.load(); }

// Reads the number at the start of the text and ignores what follows: "12.5 V" gives 12.5. Null,
// or text that starts with no number, gives 0.0.
double KELBoard::LeadingFloat(const char* text) {
  if (!text) return 0.0;
  return std::strtod(text, nullptr);
}

KELHardware* KELBoard::CreateBoardFromXML(const XMLNode& board, KELHardware* parent) {
  const char* type = board.getAttribute("type");
  const char* name = board.getAttribute("name");
  const char* addressText = board.getAttribute("address");
  // This check must come before the address loop, which dereferences the text. The first missing
  // attribute in this order is the one reported.
  for (const char* attribute : {"type", "name", "address"}) {
    if (!board.getAttribute(attribute)) {
      BoardFailure(board, parent, std::string("attribute \"") + attribute + "\" is missing");
      return nullptr;
    }
  }
  unsigned address = 0;
  // Takes leading decimal digits only and keeps the low eight bits at each step, so a long number
  // cannot overflow: "260" goes 2, 26, 260 and ends as 4. Text without a leading digit gives 0.
  for (const char* p = addressText; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    address = (address * 10 + static_cast<unsigned>(*p - '0')) & 0xFF;

  const KELBoardModel* model = FindModel(type);
  if (!model) {
    KELHardware* (*networked)(const XMLNode&, KELHardware*) = nullptr;
    // A loop board type whose model is not linked in is no networked device.
    if (!IsLoopBoardType(deviceTypeFromString(type))) {
      // Only the pointer is read under the lock. The call comes after the guard is gone, so a
      // factory may itself use the functions that take this mutex.
      std::lock_guard<std::mutex> guard(TheNetworked().mutex);
      networked = TheNetworked().factory.fromXML;
    }
    KELHardware* created = networked ? networked(board, parent) : nullptr;
    if (!created) BoardFailure(board, parent, "no board model is registered for this type");
    return created;
  }

  KELBoard* created = model->create(name, static_cast<unsigned char>(address), parent);
  if (!created) {
    BoardFailure(board, parent, "the board model could not make it");
    return nullptr;
  }
  // From here the board exists but nobody else has been handed it, so an exception from any of
  // these steps must delete it before it travels on to the caller. The model's configure step runs
  // before the simulator and the channels are made, so both meet a configured board.
  try {
    if (model->configure) model->configure(created, board);
    const KELHardware* controller = parent ? parent->parent() : nullptr;
    // The controller is the parent's parent, the parent being the loop. A simulator is made only
    // if the model offers one and the controller answers isThisDevice().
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
  // A nonzero type wins; otherwise the type is taken from the bits above the low four of the
  // legacy field, so 0x35 gives 3.
  id.type = static_cast<KELDeviceTypes>(identity.type ? identity.type : identity.legacyType >> 4);
  id.loopNumber = 0;
  id.address = identity.address;
  return CreateBoardFromDeviceID(id, parent);
}

// Unlike creation from XML, this makes the bare board: no configure step, simulator or channels,
// and a failure is a plain null with no report.
KELHardware* KELBoard::CreateBoardFromDeviceID(const DeviceID& id, KELHardware* parent) {
  if (id.type == KEL_W41) return nullptr;
  if (!IsLoopBoardType(id.type)) {
    KELHardware* (*networked)(const DeviceID&, KELHardware*);
    {
      std::lock_guard<std::mutex> guard(TheNetworked().mutex);
      networked = TheNetworked().factory.fromDeviceID;
    }
    return networked ? networked(id, parent) : nullptr;
  }
  const KELBoardModel* model = FindModel(id.type);
  if (!model) return nullptr;
  char name[16];
  // The element that would carry a name is absent here, so one is built from model and address:
  // model "Z3" at address 5 becomes "Z3_5". A longer result is cut to 15 characters.
  std::snprintf(name, sizeof name, "%s_%u", model->name, static_cast<unsigned>(id.address));
  return model->create(name, static_cast<unsigned char>(id.address), parent);
}

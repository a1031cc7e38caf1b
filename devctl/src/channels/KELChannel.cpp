/*
 * Keeps the state channels have in common (names, scaling, limits, raw value, new-value flag) and
 * one process-wide registry of channels and of factories by device type. CreateChannelFromXml
 * drops a hardware's old channels, builds new ones through the registered factory and adds them to
 * the collection, which owns them until it is cleared. Readings go from the raw value through
 * GetUserUnits, and set values come back through GetDeviceUnits to SetValue. A mutex guards the
 * registry and the new-value flag and count are atomic; the other channel fields have no lock.
 */
#include "KELChannel.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "KELHardware.h"

#if __has_include("KELBoard.h")
#include "KELBoard.h"
#define DEVCTL_HAVE_KELBOARD 1
#endif

namespace {

// Longest name and wire of the count form, leaving room for the number.
constexpr std::size_t kMaxCountFormText = 94;
// Largest channel number the count form can generate.
constexpr unsigned long kMaxCountFormNumber = 9999;

// Null becomes an empty text, and anything longer than MAX_NAME_LEN - 1 characters is cut there.
std::string boundedText(const char* text) {
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, KELChannel::MAX_NAME_LEN - 1));
}

// The collection and the model registry; never destroyed, so that nodes torn
// down by other statics at exit still find them.
struct Registry {
  std::mutex lock;
  std::vector<KELChannel*> channels;
  std::map<int, KELChannel::Factory> factories;
};

// Built on first use, so factories registered by other files' static initialisers find it whatever
// order those run in.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// A whole decimal number without sign; false for anything else.
bool readUnsigned(const char* text, unsigned long* value) {
  // The digits are checked by hand because strtoul would also take leading blanks and signs, and
  // would wrap "-1" to a huge number.
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  // strtoul sets errno on overflow but does not clear it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  *value = std::strtoul(text, nullptr, 10);
  return errno == 0;
}

}  // namespace

// A new channel passes values through unchanged (scaleB 1, scaleC 0) with limits wide open. Its
// type and direction are unset and its hardware channel is -1 until SetKELHardware resolves them;
// while the type is unset, scaling is refused.
struct KELChannel::Private {
  std::string name;
  std::string wire;
  KELHardware* hardware = nullptr;
  // Raised by a board's messaging thread, read by application threads.
  std::atomic<bool> newValue{false};
  std::atomic<int> newValueCount{0};
  float scaleA = 0.0f;
  float scaleB = 1.0f;
  float scaleC = 0.0f;
  bool log = false;
  bool abs = false;
  float upperLimit = FLT_MAX;
  float lowerLimit = -FLT_MAX;
  KELChannelDataType type = KEL_ChannelNoType;
  KELChannelDataDirection direction = KEL_ChannelNoDirection;
  int hardwareChannel = -1;
  bool memoryChannel = false;
  KELChannelData raw{};
  KELChannelTranslator* inTranslator = nullptr;
  KELChannelTranslator* outTranslator = nullptr;
  XMLNode xml;
};

KELChannel::KELChannel(const char* name, const char* wire) : m_private(new Private) {
  m_private->name = boundedText(name);
  m_private->wire = boundedText(wire);
  std::memset(&m_private->raw, 0, sizeof m_private->raw);
}

KELChannel::~KELChannel() = default;

void KELChannel::SetScaleA(float a) { m_private->scaleA = a; }
void KELChannel::SetScaleB(float b) { m_private->scaleB = b; }
void KELChannel::SetScaleC(float c) { m_private->scaleC = c; }
float KELChannel::GetScaleA() { return m_private->scaleA; }
float KELChannel::GetScaleB() { return m_private->scaleB; }
float KELChannel::GetScaleC() { return m_private->scaleC; }

void KELChannel::SetScaling(float a, float b, float c) {
  m_private->scaleA = a;
  m_private->scaleB = b;
  m_private->scaleC = c;
}

void KELChannel::SetLog(bool log) { m_private->log = log; }
void KELChannel::SetAbs(bool abs) { m_private->abs = abs; }
bool KELChannel::GetLog() const { return m_private->log; }
bool KELChannel::GetAbs() const { return m_private->abs; }

// On a device error the record is replaced by a text, and its string type keeps the scaling
// methods from treating the pointer as a number. The text is a literal, so the pointer stays
// valid. When the result is false the record is untouched.
bool KELChannel::CheckDeviceErrorState(KELChannelData* data) {
  KELHardware* hardware = m_private->hardware;
  if (hardware == nullptr || !hardware->deviceError()) return false;
  data->type = KEL_ChannelString;
  data->value.text = "<ERROR>";
  return true;
}

// Computed in double and rounded once at the end. A value of 5 with scaleB 2 and scaleC 1 gives
// 11; with log set, a value of 3 with scaleB 1 and scaleC -6 gives 10 to the power -3, or 0.001.
float KELChannel::GetUserUnits(float value, float scaleB, float scaleC, bool log) {
  double u = double(value) * double(scaleB) + double(scaleC);
  if (log) u = std::pow(10.0, u);
  return static_cast<float>(u);
}

// Inverts the linear formula: 11 with scaleB 2 and scaleC 1 gives back 5. scaleB must not be zero.
float KELChannel::GetDeviceUnits(float value, float scaleB, float scaleC) {
  return static_cast<float>((double(value) - double(scaleC)) / double(scaleB));
}

// A record carrying the device-error text holds a pointer, not a number: it is
// never scaled.
static bool holdsAnalogValue(KELChannelDataType channelType, const KELChannel::KELChannelData& d) {
  return channelType == KEL_ChannelAnalog && d.type != KEL_ChannelString;
}

// Converts in place. The channel's own type decides, together with the record not being a text; on
// false the record is unchanged.
bool KELChannel::GetUserUnits(KELChannelData* data) {
  if (!holdsAnalogValue(m_private->type, *data)) return false;
  data->value.analog =
      GetUserUnits(data->value.analog, m_private->scaleB, m_private->scaleC, m_private->log);
  return true;
}

bool KELChannel::GetDeviceUnits(KELChannelData* data) {
  if (!holdsAnalogValue(m_private->type, *data)) return false;
  data->value.analog = GetDeviceUnits(data->value.analog, m_private->scaleB, m_private->scaleC);
  return true;
}

// Scales a copy, so the stored raw value stays raw. The inner result is ignored on purpose of the
// return type: a non-analog value comes back as it is.
KELChannel::KELChannelData KELChannel::GetUserUnits() {
  KELChannelData data = GetRawUnits();
  GetUserUnits(&data);
  return data;
}

KELChannel::KELChannelData KELChannel::GetDeviceUnits() {
  KELChannelData data = GetRawUnits();
  GetDeviceUnits(&data);
  return data;
}

bool KELChannel::GetDeviceHealth() {
  return m_private->hardware != nullptr && m_private->hardware->isConnected();
}

KELHardware* KELChannel::GetKELHardware() { return m_private->hardware; }

// The pointer is stored before resolving, so the model's override can already ask for its
// hardware. That override may throw to refuse the wire, as CreateIndividualChannelFromXml expects.
void KELChannel::SetKELHardware(KELHardware* hardware) {
  m_private->hardware = hardware;
  ResolveDataTypeAndDirection();
}

KELChannel::KELChannelData KELChannel::GetRawUnits() { return m_private->raw; }

void KELChannel::SetNewValueAvailable() {
  // Counted before the flag is raised, so a reader that sees the flag also finds the count already
  // increased.
  m_private->newValueCount.fetch_add(1);
  m_private->newValue.store(true);
}

bool KELChannel::GetNewValueAvailable() { return m_private->newValue.load(); }

int KELChannel::GetNewValueCount(bool reset) {
  // The exchange reads and zeroes in one step; a separate load and store could lose a notice
  // arriving between them. The flag is not affected and has its own clear.
  return reset ? m_private->newValueCount.exchange(0) : m_private->newValueCount.load();
}

void KELChannel::ClearNewValueAvailable() { m_private->newValue.store(false); }

// Works on its own copy of the value. A channel that is not analog, or a record holding a text, is
// refused before SetValue is reached.
bool KELChannel::SetScaledValue(KELChannelData value) {
  if (!GetDeviceUnits(&value)) return false;
  return SetValue(value);
}

// The name and wire are set only in the constructor, so these pointers stay valid as long as the
// channel lives.
const char* KELChannel::GetName() const { return m_private->name.c_str(); }
const char* KELChannel::GetWireName() const { return m_private->wire.c_str(); }
KELChannelDataType KELChannel::dataType() const { return m_private->type; }
KELChannelDataDirection KELChannel::dataDirection() const { return m_private->direction; }
int KELChannel::GetHardwareChannelNumber() const { return m_private->hardwareChannel; }
bool KELChannel::isMemoryChannel() const { return m_private->memoryChannel; }
void KELChannel::setDataType(KELChannelDataType type) { m_private->type = type; }
void KELChannel::setDataDirection(KELChannelDataDirection direction) {
  m_private->direction = direction;
}
void KELChannel::setHardwareChannelNumber(int number) { m_private->hardwareChannel = number; }
void KELChannel::setMemoryChannel(bool memory) { m_private->memoryChannel = memory; }
KELChannel::KELChannelData& KELChannel::rawValue() { return m_private->raw; }

void KELChannel::SetUpperLimit(float limit) { m_private->upperLimit = limit; }
void KELChannel::SetLowerLimit(float limit) { m_private->lowerLimit = limit; }
float KELChannel::GetUpperLimit() const { return m_private->upperLimit; }
float KELChannel::GetLowerLimit() const { return m_private->lowerLimit; }

// Only the pointer is kept and it is not deleted here, so the translator must outlive its use by
// the channel.
void KELChannel::SetInTranslator(KELChannelTranslator* translator) {
  m_private->inTranslator = translator;
}
void KELChannel::SetOutTranslator(KELChannelTranslator* translator) {
  m_private->outTranslator = translator;
}
KELChannelTranslator* KELChannel::GetInTranslator() const { return m_private->inTranslator; }
KELChannelTranslator* KELChannel::GetOutTranslator() const { return m_private->outTranslator; }

XMLNode KELChannel::GetXMLRepresentation() const { return m_private->xml; }
void KELChannel::SetXMLRepresentation(const XMLNode& element) {
  // A deep copy cuts the tie to the source document, so later edits there do not reach the
  // channel.
  m_private->xml = element.deepCopy();
}

std::vector<KELChannel*> KELChannel::GetKELChannelCollection() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Returns a copy of the list, so the caller can walk it without the lock. The channels still
  // belong to the collection, and a later clear leaves these pointers dangling.
  return r.channels;
}

std::vector<KELChannel*> KELChannel::GetKELChannelCollection(const KELHardware* hardware) {
  Registry& r = registry();
  std::vector<KELChannel*> result;
  std::lock_guard<std::mutex> guard(r.lock);
  for (KELChannel* channel : r.channels)
    if (channel->m_private->hardware == hardware) result.push_back(channel);
  return result;
}

// Takes over ownership. Null is ignored, so the result of a failed creation can be passed straight
// in. Add a channel only once: clearing deletes every entry.
void KELChannel::AddToKELChannelCollection(KELChannel* channel) {
  if (channel == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.channels.push_back(channel);
}

namespace {

// A board keeps calling a channel's notice until the channel leaves it. The
// channel leaves before its destruction begins: a board thread's notice
// would otherwise reach an object whose derived part is already gone.
void DeleteChannels(const std::vector<KELChannel*>& channels) {
#ifdef DEVCTL_HAVE_KELBOARD
  // Only board channels take notices (their destructor would reach the
  // board too); other channels' hardware may be gone already.
  for (KELChannel* channel : channels)
    if (dynamic_cast<KELBoardChannel*>(channel))
      if (auto* board = dynamic_cast<KELBoard*>(channel->GetKELHardware()))
        board->RemoveFastUpdateValueAvailableCallbacks(channel);
#endif
  // Deletion starts only after the loop above has detached all board channels in the list.
  for (KELChannel* channel : channels) delete channel;
}

}  // namespace

void KELChannel::ClearKELChannelCollection() {
  std::vector<KELChannel*> doomed;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The list is emptied under the lock but deleted after it is released: a channel destructor
    // that used the registry would otherwise block on this non-recursive mutex.
    doomed.swap(r.channels);
  }
  DeleteChannels(doomed);
}

void KELChannel::ClearKELChannelCollection(const KELHardware* hardware) {
  std::vector<KELChannel*> doomed;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Splits the list by hardware pointer; the channels that stay keep their order.
    std::vector<KELChannel*> kept;
    for (KELChannel* channel : r.channels)
      (channel->m_private->hardware == hardware ? doomed : kept).push_back(channel);
    r.channels.swap(kept);
  }
  DeleteChannels(doomed);
}

void KELChannel::NewValueAvailableHandler(KELChannel* channel) {
  if (channel != nullptr) channel->SetNewValueAvailable();
}

// A second registration for a device type replaces the first, and a null factory removes the
// entry.
void KELChannel::RegisterChannelFactory(int deviceType, Factory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (factory == nullptr)
    r.factories.erase(deviceType);
  else
    r.factories[deviceType] = factory;
}

// Gives the caller a new channel to own, or null when the hardware, name, wire or a factory for
// the device type is missing. A wire the model refuses leaves as an exception.
KELChannel* KELChannel::CreateIndividualChannelFromXml(KELHardware* hardware,
                                                       const XMLNode& element) {
  if (hardware == nullptr) return nullptr;
  const char* name = element.getAttribute("name");
  const char* wire = element.getAttribute("wire");
  if (name == nullptr || wire == nullptr) return nullptr;

  // The factory is copied out so that it runs without the registry lock and may use the registry
  // itself.
  Factory factory = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.factories.find(static_cast<int>(hardware->deviceType()));
    if (it != r.factories.end()) factory = it->second;
  }
  if (factory == nullptr) return nullptr;
  KELChannel* channel = factory(name, wire);
  if (channel == nullptr) return nullptr;

  // Absent attributes keep the channel's defaults. For "log" the presence of the attribute is
  // enough; its text is not read.
  if (const char* text = element.getAttribute("scaleB")) channel->SetScaleB(std::atof(text));
  if (const char* text = element.getAttribute("scaleC")) channel->SetScaleC(std::atof(text));
  if (const char* text = element.getAttribute("limit")) channel->SetUpperLimit(std::atof(text));
  if (const char* text = element.getAttribute("limitLow")) channel->SetLowerLimit(std::atof(text));
  if (element.getAttribute("log") != nullptr) channel->SetLog(true);

  // Scaling, limits and XML are in place before the hardware is set, so the model's resolving step
  // sees a configured channel.
  channel->SetXMLRepresentation(element);
  try {
    channel->SetKELHardware(hardware);
  } catch (...) {
    delete channel;  // the model refused the wire: pass its text on, keep nothing
    throw;
  }
  return channel;
}

void KELChannel::CreateChannelFromXml(KELHardware* hardware, const XMLNode& element) {
  // Loading again replaces the hardware's channels instead of adding a second set.
  ClearKELChannelCollection(hardware);
  for (XMLNode channels = element.firstChild("channels"); !channels.isEmpty();
       channels = channels.nextSibling("channels")) {
    const char* countText = channels.getAttribute("count");
    if (countText == nullptr) {
      for (XMLNode c = channels.firstChild("channel"); !c.isEmpty(); c = c.nextSibling("channel"))
        AddToKELChannelCollection(CreateIndividualChannelFromXml(hardware, c));
      continue;
    }

    // The count form: "name" and "wire" give the first channel, numbered on.
    // Any broken rule ends the whole operation.
    if (channels.nChildNode("channel") > 0) return;
    // Leaving at one of these checks keeps the channels already built from earlier "channels"
    // elements.
    unsigned long count = 0;
    if (!readUnsigned(countText, &count) || count > kMaxCountFormNumber) return;
    const char* name = channels.getAttribute("name");
    const char* wire = channels.getAttribute("wire");
    if (name == nullptr || wire == nullptr) return;
    if (std::strlen(name) > kMaxCountFormText || std::strlen(wire) > kMaxCountFormText) return;
    const char* underscore = std::strrchr(wire, '_');
    if (underscore == nullptr) return;
    // Both numbers are at most 9999 when added, so the sum cannot overflow. The wire number comes
    // from the digits after the last underscore: "x_in_5" has base 5.
    unsigned long base = 0;
    if (!readUnsigned(underscore + 1, &base) || base > kMaxCountFormNumber ||
        base + count > kMaxCountFormNumber)
      return;
    const std::string wirePrefix(wire, underscore + 1);
    const std::string namePrefix(name);

    // Names count from 1 and wires from the base: name "T", wire "x_in_5" and count 3 give T1 to
    // T3 on x_in_5 to x_in_7. Each is written as a real XML element, so it takes the same path as
    // a channel listed by hand. A count of 0 creates none.
    for (unsigned long i = 0; i < count; ++i) {
      XMLNode generated = channels.addChild("channel");
      generated.addAttribute("name", (namePrefix + std::to_string(i + 1)).c_str());
      generated.addAttribute("wire", (wirePrefix + std::to_string(base + i)).c_str());
      AddToKELChannelCollection(CreateIndividualChannelFromXml(hardware, generated));
    }
  }
}

// The shared paths of the networked device models: records, queued
// commands, the model program's client and service, the observers' dispatch
// and the channels' wire names.
#include "KELDeviceX5Model.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "KELLoopMessage.h"
#include "KELSystem.h"
#include "XMLNode.h"
#include "rpc/KELRpcClient.h"
#include "rpc/KELRpcService.h"

// ---------------------------------------------------------------- records

void KELDeviceX5RecordStore::Add(KEL_DataTypes type, void* record, unsigned size,
                                 std::atomic<bool>* changed) {
  // The store keeps the record and changed pointers as given, so both must outlive it. The buffer
  // that Lend hands out gets its full size here, which is why the copy made there needs no length
  // check.
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.push_back(Entry{type, record, size, changed, std::vector<unsigned char>(size)});
}

// Takes no lock itself: the public methods call it with m_lock already held, and a std::mutex must
// not be locked twice by one thread. If a type was added twice, the first entry answers.
const KELDeviceX5RecordStore::Entry* KELDeviceX5RecordStore::find(KEL_DataTypes type) const {
  for (const Entry& entry : m_entries)
    if (entry.type == type) return &entry;
  return nullptr;
}

KELDeviceX5RecordStore::Entry* KELDeviceX5RecordStore::find(KEL_DataTypes type) {
  for (Entry& entry : m_entries)
    if (entry.type == type) return &entry;
  return nullptr;
}

bool KELDeviceX5RecordStore::owns(KEL_DataTypes type) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return find(type) != nullptr;
}

// Gives out a copy made under the lock, so a Store on another thread can't change the bytes while
// they are being encoded. A null item or an unknown type returns false with the item untouched,
// and dataByType then asks the base class.
bool KELDeviceX5RecordStore::Lend(DeviceData* item, unsigned* size) {
  std::lock_guard<std::mutex> guard(m_lock);
  Entry* entry = item ? find(item->type) : nullptr;
  if (!entry) return false;
  // The poster encodes the item after this returns; the copy stays put
  // until the next post (posts of one device never overlap).
  std::memcpy(entry->lent.data(), entry->record, entry->size);
  item->value.pointer = entry->lent.data();
  if (size) *size = entry->size;
  return true;
}

bool KELDeviceX5RecordStore::MarkNew(KEL_DataTypes type) {
  std::lock_guard<std::mutex> guard(m_lock);
  Entry* entry = find(type);
  if (!entry) return false;
  // The flag alone is set here; the record's bytes stay as they are.
  entry->changed->store(true);
  return true;
}

bool KELDeviceX5RecordStore::TakeChanged(KEL_DataTypes type) {
  std::lock_guard<std::mutex> guard(m_lock);
  Entry* entry = find(type);
  // The exchange reads and clears the flag in one step, so one change is reported to one caller.
  // The && keeps an unknown type from reaching the null entry.
  return entry && entry->changed->exchange(false);
}

bool KELDeviceX5RecordStore::Store(KEL_DataTypes type, const void* record) {
  std::lock_guard<std::mutex> guard(m_lock);
  Entry* entry = find(type);
  if (!entry || !record) return false;
  // No length comes with the record, so the caller must pass at least the size given to Add. The
  // flag is raised after the copy and under the same lock, so whoever takes it finds the new bytes
  // in place.
  std::memcpy(entry->record, record, entry->size);
  entry->changed->store(true);
  return true;
}

// Copies the registered size into the caller's buffer, which must be that large. The changed flag
// is left alone, so reading does not use up a pending change.
bool KELDeviceX5RecordStore::Read(KEL_DataTypes type, void* record) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const Entry* entry = find(type);
  if (!entry || !record) return false;
  std::memcpy(record, entry->record, entry->size);
  return true;
}

// ---------------------------------------------------------------- the model base

KELDeviceX5ModelBase::KELDeviceX5ModelBase(const KELDeviceX5ModelFacts& facts, const char* ip,
                                           const char* name, KELDeviceTypes type, unsigned loops,
                                           KELHardware* parent, KELSystem* system)
    : KELDeviceX5(ip, name, type, loops, parent, system), m_facts(facts) {}

KELDeviceX5ModelBase::~KELDeviceX5ModelBase() {
  // A thread still using the client under this mutex finishes before the client is deleted. The
  // guard ends with the destructor's body, before the base class is destroyed.
  std::lock_guard<std::recursive_mutex> guard(_RPC_mutex);
  StopModelClient();
}

std::string KELDeviceX5ModelBase::deviceDescription() const { return m_facts.description; }

void KELDeviceX5ModelBase::toXML(XMLNode* node, int level) const {
  KELDeviceX5::toXML(node, level);
  if (node) node->updateAttribute(m_facts.code, "type");
}

KEL_Error KELDeviceX5ModelBase::dataByType(DeviceData* data, unsigned* size) {
  if (data && m_records.Lend(data, size)) return None;
  return KELDeviceX5::dataByType(data, size);
}

KEL_Error KELDeviceX5ModelBase::returnDataByType(DeviceData* data) {
  if (data && m_records.MarkNew(data->type)) return None;
  return KELDeviceX5::returnDataByType(data);
}

bool KELDeviceX5ModelBase::dataTypeChanged(KEL_DataTypes type) {
  // Ownership is asked first because TakeChanged returns false both for an unchanged record and
  // for an unknown type. Without the test, an unchanged model record would be passed on to the
  // base class.
  if (m_records.owns(type)) return m_records.TakeChanged(type);
  return KELDeviceX5::dataTypeChanged(type);
}

std::shared_mutex& KELDeviceX5ModelBase::serverCallLock() {
  // One lock for the devices of all models in the process, created on first use.
  static std::shared_mutex lock;
  return lock;
}

// The order matters: once the device is unmapped no new lookup finds it, so the single wait that
// follows covers the procedures that already had. Waiting first would let another one in before
// the unmapping. The exclusive lock is released at once, and Shutdown runs without it.
void KELDeviceX5ModelBase::Retire() {
  KELSystem::GetLock();
  KELSystem::UnmapDevice(this);
  KELSystem::ReleaseLock();
  // Waits for a procedure that found the device before it left.
  { std::unique_lock<std::shared_mutex> calls(serverCallLock()); }
  Shutdown();
}

void KELDeviceX5ModelBase::SetQueuedCommands(const KELDeviceX5QueuedCommand* commands,
                                             size_t count) {
  // The table is not copied, so it must live as long as the model. QueueModelCommand takes names
  // from it and ProcessDeviceSpecificOutMessage takes lengths and functions.
  m_queued = commands;
  m_queuedCount = count;
}

bool KELDeviceX5ModelBase::QueueModelCommand(unsigned char procedure, const unsigned char* data,
                                             unsigned length, KELMessagePriority priority,
                                             void (*callback)(KEL_Return)) {
  // A procedure that is not in the table is still queued, with an empty name.
  const char* name = "";
  for (size_t i = 0; i < m_queuedCount; ++i)
    if (m_queued[i].procedure == procedure) name = m_queued[i].queuedName;
  KELLoopOutMessage* message = GetLoopOutMessage(this, address(), procedure, name, data, length,
                                                 KEL_MessageControllerDevice, priority);
  if (!message) return false;
  // Set before the message is handed over, since it can be completed inside ProcessOutMessage.
  // After a true return the message is no longer ours to touch.
  message->SetCallback(callback);
  // A refused message was completed already (-914) and stays ours.
  if (ProcessOutMessage(message)) return true;
  delete message;
  return false;
}

// Runs a queued command and reports through the message's callback, which is reached on a wrong
// length and on an unlisted procedure too. In the latter case the result goes out as it was
// constructed.
void KELDeviceX5ModelBase::ProcessDeviceSpecificOutMessage(KELLoopOutMessage* message) {
  if (!message) return;
  KEL_Return result;
  const unsigned char code = message->GetCommand();
  for (size_t i = 0; i < m_queuedCount; ++i) {
    const KELDeviceX5QueuedCommand& command = m_queued[i];
    if (command.procedure != code) continue;
    const KELLoopMessage::Message data = message->GetData();
    // The run function gets no length, so it relies on this test to read command.length bytes.
    // With a table length of 8, a message of 4 bytes ends in KEL_MessageLengthError and the
    // function is not called. Null data is accepted for a command of length 0.
    if (data.length == command.length && (data.data || data.length == 0))
      command.run(this, data.data, &result);
    else
      result.Status = KEL_MessageLengthError;
    break;
  }
  message->ProcessCallback(result, 0);
}

// Message and Source are not reset, so text from an earlier use of the result stays in it.
void KELDeviceX5ModelBase::ClearForChecks(KEL_Return* result) {
  result->Status = None;
  result->DataType = KEL_DataNone;
  result->Data = nullptr;
}

void KELDeviceX5ModelBase::NotInitialized(KEL_Return* result) {
  result->Status = KEL_NoDevice;
  result->Data = nullptr;
  result->DataType = KEL_DataNone;
  result->Message = "Client not initialized.";
  result->Source = this;  // the text names no device: its node does
  setConnected(false);
}

// Carries out the step that ReplaceComms left in m_clientOwed when a call was holding _RPC_mutex,
// then returns the client. The exchange makes sure the step is done once. The caller should hold
// _RPC_mutex, because the client may be deleted and replaced here, and must be ready for null
// after a stop or a failed start.
KEL_RPC::TCPClient* KELDeviceX5ModelBase::modelClientForCall() {
  switch (m_clientOwed.exchange(ClientStep::none)) {
    case ClientStep::start:
      // A failed start leaves an unconfigured client in _RPC_client; stopping it turns that into
      // null for the caller.
      if (!StartModelClient()) StopModelClient();
      break;
    case ClientStep::stop:
      StopModelClient();
      break;
    case ClientStep::none:
      break;
  }
  return _RPC_client;
}

// Needs _RPC_mutex held: from the delete until the new client is assigned, _RPC_client points to a
// deleted object. When Configure fails the new client stays in place, and the caller has to clear
// it with StopModelClient or ShutdownComms.
bool KELDeviceX5ModelBase::StartModelClient() {
  // A start made now replaces a step still owed, so the next call does not repeat or undo it.
  m_clientOwed = ClientStep::none;
  delete _RPC_client;
  auto* client = new KEL_RPC::TCPClient(IPAddress(), m_facts.program, m_facts.version);
  client->SetPeer(std::string(deviceName()) + " " + m_facts.code + " program");
  client->SetRole(std::string("its ") + m_facts.code + " commands");
  client->SetSocketRecvBufferSize(0x8000);
  client->SetSocketSendBufferSize(0x8000);
  client->SetTimeout(CommsTimeout());
  watchLink(client, 1);
  _RPC_client = client;
  if (!client->Configure()) return false;
  linkConfigured(client, 1);
  return true;
}

// Can be called repeatedly, since deleting a null client does nothing. Like the start, it cancels
// an owed step.
void KELDeviceX5ModelBase::StopModelClient() {
  m_clientOwed = ClientStep::none;
  delete _RPC_client;
  _RPC_client = nullptr;
}

// The first device of the model configures and runs the shared service, and later ones find it
// Running. StartUpComms calls this under _svcLock, so two devices can't both see NotConfigured and
// configure it twice.
bool KELDeviceX5ModelBase::StartModelService(std::shared_ptr<KEL_RPC::Service> service) {
  if (!service) return false;
  switch (service->state()) {
    case KEL_RPC::Service::NotConfigured:
      service->SetSocketRecvBufferSize(0x8000);
      service->SetSocketSendBufferSize(0x8000);
      // One service serves every device of the model.
      service->SetName(std::string(m_facts.code) + " program");
      service->SetRole(std::string("the ") + m_facts.code + " devices' commands");
      ApplyServiceRecordTimeout(*service);
      return service->Configure() && service->RunAsync();
    case KEL_RPC::Service::Running:
      return true;  // started by another device of the model
    default:
      ACE_ERROR((LM_ERROR, ACE_TEXT("%s: RPC svc in invalid state: %d\n"), deviceName(),
                 static_cast<int>(service->state())));
      return false;
  }
}

void KELDeviceX5ModelBase::StopModelService() {
  // A count of 1 means that this device holds the last reference; otherwise the service keeps
  // running. The caller holds _svcLock, as a count read while another device takes its reference
  // would prove nothing. The pointer is kept here and let go in the destructor of
  // KELDeviceX5ModelT.
  if (_svc && _svc.use_count() == 1) {
    _svc->Stop();
    _svc->Shutdown();
  }
}

float KELDeviceX5ModelBase::TimespecSeconds(const KEL_RPC::timespec& time) {
  // A float has 24 significant bits, so the fraction gets coarser as the seconds grow: near 100000
  // s the step is 1/128 s.
  return static_cast<float>(time.tv_sec) + static_cast<float>(time.tv_nsec) * 1e-9f;
}

bool KELDeviceX5ModelBase::TimespecFromSeconds(double seconds, KEL_RPC::timespec* time) {
  // Truncation keeps the seconds in range for anything strictly between
  // these bounds; the rest of a second always fits the nanoseconds.
  if (!(seconds > INT32_MIN - 1.0 && seconds < INT32_MAX + 1.0)) return false;
  time->tv_sec = static_cast<int32_t>(seconds);
  // The added half rounds positive times to the nearest nanosecond: 1.25 gives 1 s and 250000000
  // ns.
  time->tv_nsec = static_cast<int32_t>((seconds - time->tv_sec) * 1e9 + 0.5);
  return true;
}

// ---------------------------------------------------------------- observers

bool KELDeviceX5Application::DispatchModelUpdates(KEL_Return* record, const Handler* handlers,
                                                  size_t count) {
  if (!record) return false;
  // The first handler whose type matches ends the search, and the base class then does not see the
  // update. Data is read as a DeviceData on the strength of that match, so the table may list only
  // types that are delivered that way. An update without a value calls no handler but still counts
  // as processed.
  for (size_t i = 0; i < count; ++i) {
    if (handlers[i].type != record->DataType) continue;
    auto* item = static_cast<DeviceData*>(record->Data);
    if (item && item->value.pointer) handlers[i].call(this, item->value.pointer);
    updateProcessed();
    return true;
  }
  return KELApplication::ProcessUpdates(record);
}

// ---------------------------------------------------------------- channels

KELDeviceX5Channel::KELDeviceX5Channel(const char* name, const char* wire, const char* modelCode,
                                       Counts counts, bool internalForm)
    : KELChannel(name, wire), m_code(modelCode), m_counts(counts), m_internalForm(internalForm) {}

// Does not return, and ResolveDataTypeAndDirection depends on that when it indexes the parts right
// after a check. The thrown pointer refers to a buffer of the thread, so the text outlives this
// function until the next refusal on the same thread. Text beyond 199 characters is cut off.
void KELDeviceX5Channel::Refuse(const char* what) const {
  thread_local char text[200];
  std::snprintf(text, sizeof text, "Invalid wire %s in %s channel %s : %s", what, m_code, GetName(),
                GetWireName());
  throw static_cast<const char*>(text);
}

namespace {

// Reads a leading decimal integer the way a stream extraction does.
bool leadingInteger(const std::string& text, long* value) {
  // Text after the number is ignored, so "12abc" gives 12, while "internal" or a number too large
  // for a long fails.
  std::istringstream in(text);
  in >> *value;
  return !in.fail();
}

}  // namespace

// Splits the wire name at underscores into type, direction and assignment. With 8 analog channels,
// "analog_in_3" becomes an analog input on hardware channel 2. Where the internal form is allowed,
// "digital_out_internal_1" becomes memory channel 0.
void KELDeviceX5Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  std::string looked(wire ? wire : "");
  looked = looked.substr(0, 99);
  std::vector<std::string> parts;
  // Empty pieces are kept, so parts[0] exists even for an empty name and "analog__3" is refused
  // for its empty direction.
  for (size_t start = 0;;) {
    const size_t end = looked.find('_', start);
    parts.push_back(
        looked.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int count = 0;
  if (parts[0] == "analog") {
    setDataType(KEL_ChannelAnalog);
    count = m_counts.analog;
  } else if (parts[0] == "digital") {
    setDataType(KEL_ChannelDigital);
    count = m_counts.digital;
  } else if (parts[0] == "int") {
    setDataType(KEL_ChannelInteger);
    count = m_counts.integer;
  } else {
    Refuse("type");
  }
  if (parts.size() < 2 || (parts[1] != "in" && parts[1] != "out")) Refuse("direction");
  setDataDirection(parts[1] == "in" ? KEL_ChannelIn : KEL_ChannelOut);
  if (parts.size() < 3) Refuse("assignment");
  long number = 0;
  if (leadingInteger(parts[2], &number)) {
    // Wire names count from 1 and hardware channels from 0: with a count of 8, "8" gives channel 7
    // and "9" is refused. A count of 0 refuses every number.
    if (number < 1 || number > count) Refuse("assignment");
    setHardwareChannelNumber(static_cast<int>(number - 1));
    return;
  }
  if (m_internalForm && parts[2] == "internal" && parts.size() > 3 &&
      leadingInteger(parts[3], &number)) {
    setMemoryChannel(true);
    setHardwareChannelNumber(static_cast<int>(number - 1));
  }
}

KELChannel::KELChannelData KELDeviceX5Channel::GetRawUnits() {
  KELChannelData data{};
  CheckDeviceErrorState(&data);
  // Reading uses up the new-value mark, even though the data here is zeroed apart from what the
  // error check puts in.
  ClearNewValueAvailable();
  return data;
}

bool KELDeviceX5Channel::SetValue(const KELChannelData&) { return false; }

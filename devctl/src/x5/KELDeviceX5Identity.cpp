// Identity, events, status reports, host look-up and the data providers of
// the host-update posting.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "KELApplication.h"
#include "KELDeviceX5.h"
#include "KELHost.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "LogStamp.h"
#include "osi/osiSocket.h"
#include "rpc/KELRpcClient.h"
#include "x5/KELDeviceX5Records.h"

namespace {

// A locally administered block of our own: bytes 0 to 3 and the high nibble
// of byte 4; the serial number fills the remaining 12 bits.
const unsigned char kMacPrefix[5] = {0x02, 0x4B, 0x45, 0x4C, 0x50};

// The device whose echoed report this thread is processing.
thread_local const KELDeviceX5* t_echoing = nullptr;

}  // namespace

// ---------------------------------------------------------------- records

namespace kelx5 {

// Reads up to four dotted numbers and returns how many it found. "2.13-b" gives parts 2, 13, 0, 0
// and the count 2, as the dash ends the scan. A text that starts with anything but a digit gives
// 0.
unsigned versionParts(const char* text, unsigned parts[4]) {
  // Cleared first, so parts the text does not have read as zero, also for a null text.
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  if (!text) return 0;
  unsigned count = 0;
  const char* p = text;
  // The cast matters: isdigit is undefined for negative values, which a plain char can hold.
  while (count < 4 && std::isdigit(static_cast<unsigned char>(*p))) {
    unsigned long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Clamped after each digit, so a long run of digits ends as 0xFFFFFFFF.
      if (value > 0xFFFFFFFFul) value = 0xFFFFFFFFul;
      ++p;
    }
    parts[count++] = static_cast<unsigned>(value);
    if (*p != '.') break;
    // Steps over the dot. With "3." the next character is the terminator, the loop ends and the
    // count stays 1.
    ++p;
  }
  return count;
}

bool decodeVersions(const unsigned char* bytes, unsigned length, VersionsRecord* out) {
  // An exact length is demanded because the fields are read from fixed offsets. On refusal the
  // output is left untouched.
  if (!bytes || length != kVersionsRecordSize) return false;
  // The bytes are not in plain order: 4 is the low one, 2 the middle and 3 the high. With bytes 2,
  // 3 and 4 holding 0x02, 0x01 and 0x03 the number is 0x010203. The FPGA number takes 10, 5 and 6
  // in the same way.
  out->rtp = bytes[4] | (bytes[2] << 8) | (bytes[3] << 16);
  out->fpga = bytes[10] | (bytes[5] << 8) | (bytes[6] << 16);
  out->hardware = bytes[7];
  return true;
}

bool decodeIdentity(const unsigned char* bytes, unsigned length, IdentityRecord* out) {
  if (!bytes || length != kIdentityRecordSize) return false;
  std::memcpy(out->serial, bytes, 10);
  // The ten serial bytes carry no terminator. Their content is not checked here; setSerialNumber
  // does that.
  out->serial[10] = 0;
  const unsigned char* c = bytes + 17;
  // Reads a little-endian word relative to the configuration part. The casts come before the
  // shifts so that a high byte of 0x80 or more is not shifted into the sign bit of an int.
  auto word = [&](unsigned offset) {
    return static_cast<uint32_t>(c[offset]) | (static_cast<uint32_t>(c[offset + 1]) << 8) |
           (static_cast<uint32_t>(c[offset + 2]) << 16) |
           (static_cast<uint32_t>(c[offset + 3]) << 24);
  };
  IPConfiguration& config = out->configuration;
  // Clears what the caller's record held. The name copy further down writes just the bytes it
  // found and relies on the rest being zero for its terminator.
  config = IPConfiguration();
  config.mode = static_cast<int32_t>(word(0));
  config.address = word(4);
  config.netmask = word(8);
  config.port = word(12);
  config.gateway = word(16);
  config.syslogServer = word(20);
  // The record carries the name's first 26 characters; it ends at its
  // first zero.
  const unsigned nameBytes = kIdentityRecordSize - 17 - 24;
  unsigned n = 0;
  while (n < nameBytes && c[24 + n]) ++n;
  std::memcpy(config.name, c + 24, n);
  return true;
}

namespace {

// Built byte by byte, so it works at any alignment and on either host byte order.
uint32_t le32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

void putLe32(unsigned char* at, uint32_t value) {
  // Low byte first: 0x12345678 is stored as 78 56 34 12. le32 reads it back.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// Little-endian at fixed offsets, unlike the XDR form used for queued commands. The offsets must
// stay in step with decodeIPConfiguration.
void encodeIPConfiguration(const IPConfiguration& c, unsigned char bytes[kIPConfigurationSize]) {
  putLe32(bytes, static_cast<uint32_t>(c.mode));
  putLe32(bytes + 4, c.address);
  putLe32(bytes + 8, c.netmask);
  putLe32(bytes + 12, c.port);
  putLe32(bytes + 16, c.gateway);
  putLe32(bytes + 20, c.syslogServer);
  std::memcpy(bytes + 24, c.name, sizeof c.name);
  // The last byte is forced to zero, so a name that fills its field is cut by one character and
  // still ends inside the record.
  bytes[kIPConfigurationSize - 1] = 0;
}

IPConfiguration decodeIPConfiguration(const unsigned char bytes[kIPConfigurationSize]) {
  IPConfiguration c;
  c.mode = static_cast<int32_t>(le32(bytes));
  c.address = le32(bytes + 4);
  c.netmask = le32(bytes + 8);
  c.port = le32(bytes + 12);
  c.gateway = le32(bytes + 16);
  c.syslogServer = le32(bytes + 20);
  std::memcpy(c.name, bytes + 24, sizeof c.name);
  // Terminated again on the way in, as the bytes need not come from the encoder above.
  c.name[sizeof c.name - 1] = 0;
  return c;
}

void encodeMemChannelArgs(const MemChannelArgs& args, unsigned char bytes[kMemChannelArgsSize]) {
  uint32_t value;
  // Copies the four bytes of the value as they are. A cast would convert a non-integer value
  // instead of keeping its bit pattern, and the decoder relies on that pattern.
  std::memcpy(&value, &args.value, 4);
  putLe32(bytes, static_cast<uint32_t>(args.channel));
  putLe32(bytes + 4, value);
}

MemChannelArgs decodeMemChannelArgs(const unsigned char bytes[kMemChannelArgsSize]) {
  MemChannelArgs args;
  args.channel = static_cast<int32_t>(le32(bytes));
  const uint32_t value = le32(bytes + 4);
  std::memcpy(&args.value, &value, 4);
  return args;
}

}  // namespace kelx5

// ---------------------------------------------------------------- identity

void KELDeviceX5::setSerialNumber(const char* serial) {
  char digits[11];
  // Once the end is seen no further character is read, so a short string is not overrun. Missing
  // and non-digit places become '0': "123" turns into "1230000000".
  bool ended = !serial;
  for (int i = 0; i < 10; ++i) {
    char c = ended ? 0 : serial[i];
    if (c == 0) ended = true;
    digits[i] = std::isdigit(static_cast<unsigned char>(c)) ? c : '0';
  }
  digits[10] = 0;
  const unsigned long long value = std::strtoull(digits, nullptr, 10);
  // Ten digits can exceed 32 bits. "5000000000" is above 4294967295, so it is invalid, its hash is
  // 0 and ten zeros are kept as the serial.
  const bool valid = value <= 0xFFFFFFFFull;
  const uint32_t hash = valid ? static_cast<uint32_t>(value) : 0;

  KELSystem* system = kelSystem();
  if (system) {
    // Held until the device is mapped again, so others who take this lock do not find it missing
    // from the map. The system lock comes first and the identity lock inside it; taking them the
    // other way round elsewhere could deadlock.
    KELSystem::GetLock();
    // Must run before the new hash is stored, because the entry is found under the old one.
    KELSystem::UnmapDevice(m_deviceIDHash.load(), this);
  }
  bool repeated;
  {
    std::lock_guard<std::mutex> guard(m_identityLock);
    const char* const kept = valid ? digits : "0000000000";
    // Compared before the copy overwrites the old serial. The set flag keeps the first serial from
    // counting as a repeat, even if it equals the initial content.
    repeated = m_serialNumberSet && std::memcmp(m_serialNumber, kept, sizeof m_serialNumber) == 0;
    std::memcpy(m_serialNumber, kept, sizeof m_serialNumber);
    m_serialNumberSet = true;
  }
  m_deviceIDHash.store(hash);
  if (system) {
    KELSystem::MapDevice(hash, this);
    KELSystem::ReleaseLock();
  }
  // Identity reports may bring the same serial again and again; a valid repeat is not logged. Both
  // locks are released by now, so logging does not run under them.
  if (valid && repeated) return;
  if (valid)
    devctl::WriteStampedLine(
        stdout, ("Valid sn: " + std::string(digits) + " id: " + std::to_string(hash)).c_str());
  else
    LogEvent(DeviceEventError, "Invalid serial number.", false);
}

// Changes the hash alone. The system's device map is left as it is, unlike in setSerialNumber.
void KELDeviceX5::setDeviceIDHash(uint32_t hash) { m_deviceIDHash.store(hash); }

void KELDeviceX5::setBaseboardSerialNumber(const char* serial) {
  std::lock_guard<std::mutex> guard(m_identityLock);
  // The same digit rule as for the device's serial, but there is no range check: this number is
  // kept as text and does not form an ID.
  bool ended = !serial;
  for (int i = 0; i < 10; ++i) {
    char c = ended ? 0 : serial[i];
    if (c == 0) ended = true;
    m_baseboardSerialNumber[i] = std::isdigit(static_cast<unsigned char>(c)) ? c : '0';
  }
  m_baseboardSerialNumber[10] = 0;
}

void KELDeviceX5::setMACAddress(const unsigned char mac[6]) {
  std::lock_guard<std::mutex> guard(m_identityLock);
  std::memcpy(m_macAddress, mac, 6);
}

std::string KELDeviceX5::serialNumber() const {
  // The string is built while the lock is held, so the caller gets a copy that a later report
  // cannot change. The other identity readers follow the same pattern.
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_serialNumber;
}

std::string KELDeviceX5::baseboardSerialNumber() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_baseboardSerialNumber;
}

void KELDeviceX5::MACAddress(unsigned char mac[6]) const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  std::memcpy(mac, m_macAddress, 6);
}

std::string KELDeviceX5::MACAddressText() const {
  unsigned char mac[6];
  MACAddress(mac);
  // Six pairs of digits and five colons make 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

FirmwareVersion KELDeviceX5::FPGAVersion() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_fpgaVersion;
}

FirmwareVersion KELDeviceX5::OSVersion() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_osVersion;
}

FirmwareVersion KELDeviceX5::SecondaryFPGAVersion() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_secondaryFpgaVersion;
}

FirmwareVersion KELDeviceX5::RTPVersion() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_rtpVersion;
}

uint32_t KELDeviceX5::HardwareVersion() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_hardwareVersion;
}

bool KELDeviceX5::parseVersion(const char* text, uint32_t* version) {
  unsigned parts[4];
  if (kelx5::versionParts(text, parts) == 0) return false;
  *version = (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFF) << 8 |
             (parts[3] & 0xFF);
  return true;
}

std::string KELDeviceX5::versionText(uint32_t version) {
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                (version >> 8) & 0xFF, version & 0xFF);
  return text;
}

uint32_t KELDeviceX5::IPAddress() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_ipConfiguration.address;
}

std::string KELDeviceX5::IPAddressText() const { return devctl::osi::dotted(IPAddress()); }

IPConfiguration KELDeviceX5::ipConfiguration() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_ipConfiguration;
}

void KELDeviceX5::setIPConfiguration(const IPConfiguration& configuration) {
  {
    std::lock_guard<std::mutex> guard(m_identityLock);
    m_ipConfiguration = configuration;
    m_ipConfiguration.name[sizeof m_ipConfiguration.name - 1] = 0;
  }
  // Raised after the record is complete, so whoever takes the flag finds the new configuration.
  // dataTypeChanged is what lowers it.
  m_ipConfigurationChanged.store(true);
}

void KELDeviceX5::LoadIPConfiguration() {
  // The server implementation's loader has nothing stored to load here.
}

ACE_Time_Value KELDeviceX5::CommsTimeout() const {
  const unsigned ms = m_commsTimeoutMs.load();
  // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  return ACE_Time_Value(ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000);
}

void KELDeviceX5::setCommsTimeout(unsigned milliseconds) { m_commsTimeoutMs.store(milliseconds); }

// Sets the calling thread's RPC wait for the lifetime of the object and keeps the value that
// applied before.
KELDeviceX5::PatientCalls::PatientCalls(std::chrono::milliseconds wait)
    : m_outer(KEL_RPC::SetThreadWait(wait)) {}

// Puts the earlier wait back, so nested objects unwind correctly. It must be destroyed on the
// thread that created it.
KELDeviceX5::PatientCalls::~PatientCalls() { KEL_RPC::SetThreadWait(m_outer); }

// ---------------------------------------------------------------- events

void KELDeviceX5::LogEvent(DeviceEventType type, const char* text, bool withSystemError) {
  // Saved first, because locking and formatting may change errno before perror uses it.
  const int error = errno;
  // Held to the end, also across the application's handler. The mutex is not recursive, so that
  // handler must not log to this device or read its events on the same thread.
  std::lock_guard<std::mutex> guard(m_eventLock);
  DeviceEvent event;
  event.kind = type;
  // Text longer than the field is cut, and a null text becomes an empty one.
  std::snprintf(event.text, sizeof event.text, "%s", text ? text : "");
  if (KELApplication* application = applicationSubscriber()) {
    application->ProcessDeviceEvent(&event);
    // A subscribed application takes the event over completely: it is not queued, not logged, and
    // an error does not set the device error.
    return;
  }
  // An event the queue cannot keep still reaches the log below.
  m_eventLoss.Note(m_events.PushBack(event), deviceName(), "event queue");
  if (type == DeviceEventError) {
    if (withSystemError) {
      // Restored so that perror describes the failure the caller saw.
      errno = error;
      std::perror(event.text);
    }
    devctl::WriteStampedLine(stderr, (std::string(deviceName()) + ": " + event.text).c_str());
    setLastError(event.text[0] ? event.text : "<blank>");
    setDeviceError(true);
  } else {
    devctl::WriteStampedLine(stdout, (std::string(deviceName()) + ": " + event.text).c_str());
  }
}

uint64_t KELDeviceX5::eventsLost() const {
  std::lock_guard<std::mutex> guard(m_eventLock);
  return m_eventLoss.Count();
}

std::vector<DeviceEvent> KELDeviceX5::events() {
  std::lock_guard<std::mutex> guard(m_eventLock);
  // All events are lent out, copied and given back. The queue takes back just the one lent last,
  // so the returns run in reverse: A, B, C go back as C, B, A, and A is the oldest again.
  std::vector<DeviceEvent*> lent;
  while (DeviceEvent* event = m_events.Loan()) lent.push_back(event);
  std::vector<DeviceEvent> copy;
  for (DeviceEvent* event : lent) copy.push_back(*event);
  for (auto it = lent.rbegin(); it != lent.rend(); ++it) m_events.ReturnLoan(*it);
  return copy;
}

// ---------------------------------------------------------------- reports

bool KELDeviceX5::ProcessStatus(const DeviceStatus& status) {
  // Taken from each report, echoed ones included, as the tests further down guard the controller
  // state alone.
  m_firmwareUpdate.store((status.status & 0x100) != 0);
  if (loopNumber() != 0) KELHardware::ProcessStatus(status);
  const int32_t current = m_controllerState.load();
  // Configuring is entered and left only by the configuration or discovery
  // that owns it. A report of it is one taken while that ran (a report
  // carries the state the device was in when it was taken) and, applied
  // after it ended, would hold the controller in configuring for good, as
  // reports are ignored there.
  if (t_echoing != this && current != KEL_ControllerConfiguring &&
      status.state != KEL_ControllerConfiguring) {
    // A loaded report while the map runs or drains, with 3 timeslices still stored, is kept as
    // draining. With none left it is taken as loaded.
    int32_t next = status.state;
    // A timeslice database that still drains keeps the map running.
    if (status.state == KEL_ControllerMapLoaded &&
        (current == KEL_ControllerMapRunning || current == KEL_ControllerDraining) &&
        m_rtData.TimesliceCount() != 0)
      next = KEL_ControllerDraining;
    m_controllerState.store(next);
  }
  return true;
}

bool KELDeviceX5::ProcessEchoedStatus(const DeviceStatus& status) {
  // Marks this device for this thread during the call, so ProcessStatus applies the report but
  // leaves the controller state alone. Reports handled on other threads are not affected.
  t_echoing = this;
  const bool applied = ProcessStatus(status);
  t_echoing = nullptr;
  return applied;
}

void KELDeviceX5::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  // Messages of another kind are ignored without an error.
  if (!nine) return;
  const KELLoopMessage::Message data = nine->GetData();
  switch (static_cast<uint32_t>(nine->GetDataType())) {
    case kelx5::kVersionsDataType: {
      kelx5::VersionsRecord versions;
      if (!kelx5::decodeVersions(data.data, data.length, &versions)) {
        // A record of the wrong length is handed on as corrupt before any field is stored.
        ProcessCorruptMessage(message);
        return;
      }
      std::lock_guard<std::mutex> guard(m_identityLock);
      // The whole combined number goes into major; the other parts of the version are not written
      // here.
      m_rtpVersion.major = versions.rtp;
      m_fpgaVersion.major = versions.fpga;
      m_hardwareVersion = versions.hardware;
      return;
    }
    case kelx5::kIdentityDataType: {
      kelx5::IdentityRecord identity;
      if (!kelx5::decodeIdentity(data.data, data.length, &identity)) {
        ProcessCorruptMessage(message);
        return;
      }
      // Comes first because the hash read below is derived from the serial.
      setSerialNumber(identity.serial);
      // A record with address 0 does not replace the configuration already held.
      if (identity.configuration.address != 0) setIPConfiguration(identity.configuration);
      const uint32_t n = deviceIDHash();
      // Hash 0 is also what an invalid serial leaves, so no hardware address is formed from it and
      // the present one stays.
      if (n != 0) {
        unsigned char mac[6];
        std::memcpy(mac, kMacPrefix, 5);
        // Twelve bits of the hash complete the prefix. For 0x1234 this byte is 0x50 | 0x02 = 0x52
        // and the last one 0x34, which gives 02:4b:45:4c:52:34.
        mac[4] = static_cast<unsigned char>((kMacPrefix[4] & 0xF0) | ((n >> 8) & 0x0F));
        mac[5] = static_cast<unsigned char>(n & 0xFF);
        setMACAddress(mac);
      }
      return;
    }
    default:
      return;
  }
}

KELHost* KELDeviceX5::GetHostByAddress(uint32_t ip, bool orAnyHost, bool createTemporary) {
  KELSystem* system = kelSystem();
  if (!system) return nullptr;  // hosts belong to a system
  KELHost* host = system->hostByIPAddress(ip);
  // The exact address has been tried. The fallback prefers the first subscribed host of this
  // device and then any host of the system; if it finds one, no temporary host is made.
  if (!host && orAnyHost) {
    std::lock_guard<std::recursive_mutex> guard(_hostCollectionLock);
    host = !m_subscribedHosts.empty() ? m_subscribedHosts.front() : system->anyHost();
  }
  if (!host && createTemporary) {
    IPConfiguration configuration;
    configuration.mode = 1;
    configuration.address = ip;
    devctl::osi::parseDotted("255.255.255.0", &configuration.netmask);
    std::snprintf(configuration.name, sizeof configuration.name, "%s", "TempHost");
    // The empty subscription list registers the host without asking for any updates.
    UpdateSubscriptionList none;
    KEL_Return result;
    AddHostToUpdateList(configuration, none, &result);
    // Looked up again, as the subscription call does not return the host. It is still null if the
    // subscription failed.
    host = system->hostByIPAddress(ip);
  }
  return host;
}

// ---------------------------------------------------------------- data providers

namespace {
// The poster reads a lent event without the event lock, while a push may
// reach the event's slot (the queue full again) and rewrite it. So it is
// lent a copy, kept on the lending thread, one of as many as a post holds:
// only a later loan on that thread rewrites it, after the post that read it
// was encoded there. The slot is kept so that an event given back (on the
// same thread, as the poster does) is the oldest again.
struct LentEvent {
  DeviceEvent copy;
  // The event's own place in the queue, which ReturnLoan needs. The copy's address would mean
  // nothing to the queue.
  const DeviceEvent* slot = nullptr;
};
struct LentEvents {
  LentEvent items[KELDeviceX5::MAX_LENGTH_UPDATE_MESSAGE];
  unsigned next = 0;
};
thread_local LentEvents t_lentEvents;
}  // namespace

KEL_Error KELDeviceX5::dataByType(DeviceData* data, unsigned* size) {
  if (!data) return KEL_DataNotCollected;
  unsigned ignored = 0;
  // A caller that passes no size gets a local one, so the cases can write it without a test.
  if (!size) size = &ignored;
  switch (static_cast<uint32_t>(data->type)) {
    case kelx5::kIPConfigurationDataType:
      data->value.pointer = &m_ipConfiguration;
      *size = kelx5::kIPConfigurationSize;
      return None;
    case kelx5::kRegisterDataType:
    case kelx5::kRegisterListDataType:
      // Succeeds without setting a pointer or a size; the caller's values stay.
      return None;
    case KEL_DataDeviceEvent: {
      std::lock_guard<std::mutex> guard(m_eventLock);
      const DeviceEvent* event = m_events.Loan();
      if (!event) return KEL_DataNotCollected;
      LentEvents& lent = t_lentEvents;
      LentEvent& item = lent.items[lent.next];
      // The items are used in a ring, so the oldest copy on this thread is the next to be
      // rewritten.
      lent.next = (lent.next + 1) % MAX_LENGTH_UPDATE_MESSAGE;
      item.copy = *event;
      item.slot = event;
      data->value.pointer = &item.copy;
      *size = kelx5::kDeviceEventSize;
      // The event is lent in both cases. KEL_MoreQueued tells the poster to come back for another.
      return m_events.Empty() ? None : KEL_MoreQueued;
    }
    // The records below stay valid while the poster holds the store's lock.
    case KEL_DataRTMap: {
      // The lock is recursive, so a poster that already holds it can enter here. This guard alone
      // ends with the return and does not protect the lent pointer.
      std::lock_guard<std::recursive_mutex> guard(m_rtData.lock());
      data->value.pointer = m_rtData.map();
      *size = 8 + 4 * m_rtData.map()->count;
      return None;
    }
    case KEL_DataRTDatabase: {
      RTDatabase* row = nullptr;
      KEL_Error code = m_rtData.NextRow(state() == KEL_ControllerMapRunning, &row);
      // Without a row the data and size are left as they were.
      if (code != None) return code;
      data->value.pointer = row;
      *size = row->length + kelx5::kRTDatabaseHeaderSize;
      return None;
    }
    case KEL_DataTimesliceRTDatabase: {
      RTDatabase* slice = nullptr;
      KEL_Error code = m_rtData.LendTimeslice(&slice);
      // The pointer is tested and not the code, because a slice can be lent together with a code
      // other than None, which is passed on below.
      if (!slice) return code;
      data->value.pointer = slice;
      *size = slice->length + kelx5::kRTDatabaseHeaderSize;
      return code;
    }
    case KEL_DataDeviceDiagnostics:
      data->value.pointer = m_rtData.diagnosticsRecord();
      *size = kelx5::kDiagnosticsSize;
      return None;
    default:
      return KEL_DataNotCollected;
  }
}

KEL_Error KELDeviceX5::returnDataByType(DeviceData* data) {
  if (!data) return KEL_DataNotCollected;
  switch (static_cast<uint32_t>(data->type)) {
    case kelx5::kIPConfigurationDataType:
      // A configuration given back is marked as changed, so the next dataTypeChanged offers it
      // again. The map and the diagnostics do the same.
      m_ipConfigurationChanged.store(true);
      return None;
    case kelx5::kRegisterDataType:
    case kelx5::kRegisterListDataType:
    case KEL_DataRTDatabase:
      return None;
    case KEL_DataDeviceEvent: {
      std::lock_guard<std::mutex> guard(m_eventLock);
      // The queue takes back only the event it lent last.
      const DeviceEvent* slot = nullptr;
      for (const LentEvent& lent : t_lentEvents.items)
        if (&lent.copy == data->value.pointer) slot = lent.slot;
      // The copies belong to the lending thread, so an event must be given back on that thread.
      // Elsewhere its address is not found and the slot stays null.
      return m_events.ReturnLoan(slot) ? None : KEL_IllegalParameter;
    }
    case KEL_DataRTMap:
      m_rtData.MarkMapChanged();
      return None;
    case KEL_DataTimesliceRTDatabase:
      if (!m_rtData.hasTimesliceDatabase()) return KEL_DataNotCollected;
      m_rtData.ReturnTimeslice(static_cast<const RTDatabase*>(data->value.pointer));
      return None;
    case KEL_DataDeviceDiagnostics:
      m_rtData.MarkDiagnosticsChanged();
      return None;
    default:
      return KEL_DataNotCollected;
  }
}

bool KELDeviceX5::dataTypeChanged(KEL_DataTypes type) {
  switch (static_cast<uint32_t>(type)) {
    case kelx5::kIPConfigurationDataType:
      // Asking takes the flag: a second call without a change in between returns false. The
      // exchange is one atomic step, so a change arriving meanwhile is not lost.
      return m_ipConfigurationChanged.exchange(false);
    case KEL_DataRTMap:
      return m_rtData.TakeMapChanged();
    case KEL_DataDeviceDiagnostics:
      return m_rtData.TakeDiagnosticsChanged();
    case KEL_DataDeviceEvent:
      // Events have no flag. Whether one is waiting is found out by dataByType, which answers
      // KEL_DataNotCollected for an empty queue.
      return true;
    default:
      return false;
  }
}

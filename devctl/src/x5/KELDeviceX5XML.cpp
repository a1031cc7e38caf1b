// The device and XML: configuration texts applied to it, the description a
// device answers with, and the device written back into a system
// description.
#include <ace/Log_Msg.h>

#include <cassert>
#include <chrono>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "FirmwareBlock.h"
#include "KELBoard.h"
#include "KELChannel.h"
#include "KELDeviceX5.h"
#include "KELLoop9Bit.h"
#include "KELProgramIdentity.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "KELXML.h"
#include "LogStamp.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"
#include "x5/KELDeviceX5Records.h"

namespace {

// Carries a device's setup between XML and the live objects. ConfigureXML applies a system
// description: it checks the identity, builds or checks the loops, stores the map and database
// elements and hands the tree to the implementation object. ProcessDeviceInformation takes in what
// a device says about itself and fills in identity, loops, boards, hosts and map. toXML writes the
// device back out of the same fields, so a name changed on the reading side has to change on the
// writing side too. The identity of the program behind a device is kept in a table beside the
// class.
const char kOutOfMemoryText[] = "Out of memory for TS DB.";
// Rows of a map-row database: a map holds at most this many values.
const unsigned kMapValueLimit = 80000;
const unsigned char kConnectCommand = 242;

// Decides which boards get the made-up CONNECT answer in ProcessDeviceInformation. Other types are
// left without it.
bool isLoopBoardType(KELDeviceTypes type) { return (type >= 1 && type <= 16) || type == 193; }

// Gives null for an empty node, so lookups can be chained through elements that may be absent and
// tested once at the end.
const char* text(const XMLNode& node) { return node.isEmpty() ? nullptr : node.getText(); }

// Text of parent/child, or null.
const char* childText(const XMLNode& parent, const char* child) {
  return parent.isEmpty() ? nullptr : text(parent.getChildNode(child));
}

XMLNode addTextChild(XMLNode& parent, const char* name, const std::string& value) {
  XMLNode child = parent.addChild(name);
  child.addText(value.c_str());
  return child;
}

// Six hexadecimal pairs with one separator character between them.
bool parseMac(const char* text, unsigned char mac[6]) {
  // Six pairs and five separators make 17 characters, and pair i starts at 3 * i, so pair 2 is
  // read from characters 6 and 7. The separators are not checked. A bad pair later in the text
  // leaves the earlier bytes of mac already written, so a caller should use the array only when
  // this returns true.
  if (!text || std::strlen(text) < 17) return false;
  for (int i = 0; i < 6; ++i) {
    const char* pair = text + 3 * i;
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    char digits[3] = {pair[0], pair[1], 0};
    mac[i] = static_cast<unsigned char>(std::strtoul(digits, nullptr, 16));
  }
  return true;
}

// A null text gives 0, and so does one that does not start with a number. Parsing stops at the
// first character that does not fit, so "12ab" gives 12.
unsigned long decimal(const char* text) { return text ? std::strtoul(text, nullptr, 10) : 0; }

}  // namespace

// ---------------------------------------------------------------- configuration

bool KELDeviceX5::CountDatabaseEntries(const XMLNode& element, unsigned* count,
                                       KEL_Return* result) {
  // Single channel elements count one each, and a channels element adds its count attribute: three
  // channel elements and one channels with count 10 give 13. The sum is kept in 64 bits and
  // clipped to the 32-bit maximum at the end. On failure *count is not written.
  uint64_t total = static_cast<uint64_t>(element.nChildNode("channel"));
  for (XMLNode channels = element.firstChild("channels"); !channels.isEmpty();
       channels = channels.nextSibling("channels")) {
    const char* countText = channels.getAttribute("count");
    if (!countText) {
      result->Status = KEL_ConfigurationError;
      result->Message = "Error parsing database channels element.";
      return false;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(countText, &end, 10);
    // strtoull by itself accepts leading blanks and a sign, and would turn "-1" into a huge value.
    // Requiring a digit first and nothing after the number leaves plain decimal text. A number too
    // large for 64 bits comes back as the maximum and fails the range test.
    if (!*countText || *end || !std::isdigit(static_cast<unsigned char>(*countText)) ||
        value > 0xFFFFFFFFull) {
      result->Status = KEL_ConfigurationError;
      result->Message = "Error parsing database channels count.";
      return false;
    }
    total += value;
  }
  *count = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(total);
  return true;
}

bool KELDeviceX5::AllocateTimesliceDatabase(unsigned count) {
  // The allocation reports an error code, which is turned here into true for None and false for
  // the rest.
  return m_rtData.AllocateTimesliceDatabase(count, DatabaseMemoryLimit()) == None;
}

void KELDeviceX5::DeleteTimesliceDatabase() { m_rtData.DeleteTimesliceDatabase(); }

// Applies a parsed description in a fixed order: identity checks, loops, channels, map, databases,
// calculations, and last the implementation object. A refusal after the state has become
// KEL_ControllerConfiguring puts it back to KEL_ControllerStarted, but steps already done are not
// undone. The return value is the implementation's answer alone, so a caller must look at
// result->Status as well. A device that is not running gives false with no status set.
bool KELDeviceX5::ConfigureXML(const XMLNode& system, ConfigureXMLOption option,
                               KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  if (!isRunning()) return false;
  if (bufferMode()) {
    result->Status = KEL_ConfigurationError;
    result->Message = "Can not ConfigureXML in buffer mode.";
    LogEvent(DeviceEventError, "Can not ConfigureXML in buffer mode.");
    return false;
  }
  // Leaves numbered marks in the event log. The numbers rise along the path through this method,
  // so the last one shows how far a configuration got.
  auto step = [this](int number) {
    char line[40];
    std::snprintf(line, sizeof line, "ConfigureXML %d", number);
    LogEvent(DeviceEventInformation, line);
  };
  // Meant for use after the state has been set to configuring, since it puts the state back to
  // started along with filling in the result.
  auto fail = [&](KEL_Error code, const char* message) {
    result->Status = code;
    result->Message = message;
    setControllerState(KEL_ControllerStarted);
    return false;
  };
  step(1990);
  step(2117);
  setControllerState(KEL_ControllerConfiguring);

  XMLNode controllers = system.isEmpty() ? XMLNode() : system.getChildNode("loopcontrollers");
  if (controllers.isEmpty()) return fail(KEL_FileError, "Could not find loopcontrollers node.");
  XMLNode controller = controllers.getChildNode("loopcontroller");
  if (controller.isEmpty()) return fail(KEL_FileError, "Could not find loopcontroller node.");
  const char* type = controller.getAttribute("type");
  const char* name = controller.getAttribute("name");
  if (!type || !name) return fail(KEL_FileError, "Could not find controller type or name.");
  step(2153);
  // ConfigureAnyAddress skips this whole check, so the description may then lack the ip attribute
  // or name another address.
  if (option != ConfigureAnyAddress) {
    const char* ip = controller.getAttribute("ip");
    if (!ip) return fail(KEL_FileError, "Could not find controller IP address.");
    uint32_t address = 0;
    if (!devctl::osi::parseDotted(ip, &address))
      return fail(KEL_FileError, "Error parsing IP address.");
    if (address != IPAddress()) return fail(KEL_IdentityMismatch, "IP address mismatch.");
  }
  step(2188);
  // Like the address test, this comes before the rebuild, so a description for another type of
  // device does not cost the present loops.
  if (std::strcmp(type, deviceTypeString()) != 0)
    return fail(KEL_IdentityMismatch, "Device type mismatch.");
  step(2197);

  // With these two options the loops are thrown away and built from the description. With other
  // options the present loops stay, and the description is only checked against them.
  const bool rebuild = option == ConfigureRebuild || option == ConfigureAnyAddress;
  if (rebuild) {
    step(2202);
    // The threads are stopped before the loops are cleared and run again before new loops are
    // added, so they are not at work while their loops are being removed.
    ShutdownThreads();
    ClearLoops();
    StartUpThreads();
    step(2230);
  }
  step(2233);
  XMLNode loops = controller.getChildNode("loops");
  for (XMLNode loopNode = loops.firstChild("loop"); !loopNode.isEmpty();
       loopNode = loopNode.nextSibling("loop")) {
    const char* numberText = loopNode.getAttribute("number");
    if (!numberText) return fail(KEL_InvalidLoop, "loop node missing loop number.");
    const unsigned long number = decimal(numberText);
    // Loop numbers start at 1 and slots at 0, so loop 1 goes into slot 0. Text that is no number
    // parses as 0 and is refused here too.
    if (number < 1 || number > numberOfLoops())
      return fail(KEL_InvalidLoop, "Invalid loop number.");
    if (rebuild) {
      KELLoop9Bit* loop = KELLoop9Bit::CreateFromXML(loopNode, this);
      if (!loop) return fail(KEL_FileError, "Error parsing loop node.");
      if (!AddSubDevice(loop, static_cast<unsigned>(number - 1))) {
        // The loop was not taken over by the device, so it still belongs to this method and has to
        // be freed.
        delete loop;
        return fail(KEL_FileError, "Error adding loop. Duplicate?");
      }
    } else if (!GetLoop(static_cast<unsigned char>(number))) {
      return fail(KEL_InvalidLoop, "Loop number mismatch.");
    }
  }
  step(2301);
  // Channel errors are thrown as plain text. They are logged and the configuration goes on without
  // failing. Exceptions of other types are not caught here.
  try {
    KELChannel::CreateChannelFromXml(this, controller);
  } catch (const char* error) {
    devctl::WriteStampedFormat(stderr, "Error loading controller channels from XML: %s", error ? error : "");
    step(2310);
    LogEvent(DeviceEventError, "Error loading controller channels from XML.");
  }

  XMLNode map = system.getChildNode("map");
  // The copy makes the stored map independent of the caller's tree. A description without a map
  // clears the old one. The channel count has to be known before the database check further down,
  // which divides by it.
  m_mapXML = map.isEmpty() ? XMLNode() : map.deepCopy();
  m_mapChannelCount = map.isEmpty() ? 0 : static_cast<unsigned>(map.nChildNode("channel"));
  step(2322);
  // The old database goes before the new size is known, so its memory is free for the new one, and
  // a description without a timeslicedatabase element leaves the device with none.
  DeleteTimesliceDatabase();
  m_timesliceChannelCount = 0;
  m_timesliceDatabaseXML = XMLNode();
  step(2330);
  auto outOfMemory = [&]() {
    result->Status = KEL_AllocationFailed;
    result->DataType = KEL_DataString;
    // The text is a static array, so the pointer stays valid after the result has left this
    // method.
    result->Data = const_cast<char*>(kOutOfMemoryText);
    result->Message = kOutOfMemoryText;
    setControllerState(KEL_ControllerStarted);
    return false;
  };
  XMLNode timeslice = system.getChildNode("timeslicedatabase");
  if (!timeslice.isEmpty()) {
    unsigned count = 0;
    if (!CountDatabaseEntries(timeslice, &count, result)) {
      setControllerState(KEL_ControllerStarted);
      return false;
    }
    // A count of 0 allocates nothing, but the element is still stored below and written out again
    // by toXML.
    if (count != 0) {
      step(2381);
      if (!AllocateTimesliceDatabase(count)) {
        step(2387);
        return outOfMemory();
      }
    }
    // Set only after the allocation has succeeded. On failure the count stays 0 and the stored
    // element empty, as they were reset above.
    m_timesliceChannelCount = count;
    m_timesliceDatabaseXML = timeslice.deepCopy();
  }
  step(2402);
  m_databaseChannelCount = 0;
  m_databaseXML = XMLNode();
  XMLNode database = system.getChildNode("database");
  if (!database.isEmpty()) {
    unsigned count = 0;
    if (!CountDatabaseEntries(database, &count, result)) {
      setControllerState(KEL_ControllerStarted);
      return false;
    }
    // The map-row database takes count words for each row the map may hold.
    const uint64_t rows = kMapValueLimit / (m_mapChannelCount ? m_mapChannelCount : 1);
    // Nothing is allocated here, the size is only tested. With 3 map channels there are 80000 / 3
    // = 26666 rows, and 10 entries of 4 bytes each then need 1066640 bytes. Without map channels
    // the divisor is 1, giving 80000 rows. The product is formed in 64 bits so that a large count
    // cannot wrap below the limit.
    if (uint64_t(count) * 4 * rows > DatabaseMemoryLimit()) return outOfMemory();
    m_databaseChannelCount = count;
    m_databaseXML = database.deepCopy();
  }
  step(2448);
  // The old list is emptied first. The new one holds the calculations elements followed by the
  // processes elements, each group in document order, and toXML writes them in that order.
  m_calculationsAndProcesses.clear();
  for (const char* kind : {"calculations", "processes"})
    for (XMLNode c = system.firstChild(kind); !c.isEmpty(); c = c.nextSibling(kind))
      m_calculationsAndProcesses.push_back(c.deepCopy());

  step(2472);
  // The pointer is loaded once, so the null test and the call see the same object. Without an
  // implementation, applied is false.
  AbstractDeviceX5* impl = _impl.load();
  const bool applied = impl && impl->ConfigureXML(system, result);
  // Either a false return or a status other than None keeps the device from becoming configured.
  // Su in the log line is the return value and st the status.
  if (!applied || result->Status != None) {
    char line[80];
    std::snprintf(line, sizeof line, "ConfigureXML %d Su: %d st: %d", 2500, applied ? 1 : 0,
                  static_cast<int>(result->Status));
    LogEvent(DeviceEventInformation, line);
    setControllerState(KEL_ControllerStarted);
  } else {
    const std::vector<KELHardware*> loops = GetPresentSubDevices();
    // The board threads of the nine-bit loops are launched in a pass of their own, before the
    // first loop goes through its startup.
    for (KELHardware* loop : loops)
      if (auto* nineBit = dynamic_cast<KELLoop9Bit*>(loop)) nineBit->LaunchBoardThreads();
    // A loop that fails to start is logged, but the device still becomes configured and the
    // remaining loops are started.
    for (KELHardware* loop : loops)
      if (!loop->StartUp()) LogEvent(DeviceEventError, "Loop failed startup sequence.");
    step(2493);
    setControllerState(KEL_ControllerConfigured);
  }
  return applied;
}

// For callers that want only the status: the bool answer is dropped and the status is narrowed to
// 16 bits.
int16_t KELDeviceX5::ConfigureXML(const XMLNode& configuration, ConfigureXMLOption option) {
  KEL_Return result;
  ConfigureXML(configuration, option, &result);
  return static_cast<int16_t>(result.Status);
}

// Adds a shortcut to the tree version. The CRC of the last text applied with success is
// remembered, and on this device the same text again returns at once without touching loops or
// databases. The outcome is also reported in result->Message as initial, changing or unchanged.
bool KELDeviceX5::ConfigureXML(const char* configuration, ConfigureXMLOption option,
                               KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  if (bufferMode()) {
    result->Status = KEL_ConfigurationError;
    result->Message = "Can not ConfigureXML in buffer mode.";
    LogEvent(DeviceEventError, "Can not ConfigureXML in buffer mode.");
    return false;
  }
  const char* textIn = configuration ? configuration : "";
  const uint32_t crc = FirmwareCrc32(textIn, std::strlen(textIn));
  const char* kind = nullptr;
  if (isThisDevice()) {
    // A stored 0 stands for no text known to be in force. Should a text have the CRC 0, it is
    // simply applied again each time.
    const uint32_t stored = m_configurationHash.load();
    kind = stored == 0     ? kConfigurationInitial
           : stored == crc ? kConfigurationUnchanged
                           : kConfigurationChanging;
    LogEvent(DeviceEventInformation, kind);
    // Comparing pointers is enough, because kind was set from this very constant just above. It
    // stays null on devices other than this one.
    if (kind == kConfigurationUnchanged) {
      result->Status = None;
      result->Message = kind;
      return true;
    }
  }
  XMLResults parsed;
  XMLNode system = XMLNode::parseString(textIn, "system", &parsed);
  if (parsed.error != eXMLErrorNone) {
    const char* error = XMLNode::getError(parsed.error);
    devctl::WriteStampedFormat(stdout, "Error parsing XML: %s", error);
    result->Status = KEL_ConfigurationError;
    result->Message = error;
    // Forgetting the CRC makes sure that the next text is really applied, even if it is the one
    // that was in force before the failure.
    m_configurationHash.store(0);
    return false;
  }
  if (system.isEmpty()) {
    result->Status = KEL_FileError;
    m_configurationHash.store(0);
    return false;
  }
  const bool applied = ConfigureXML(system, option, result);
  // Both signs of success are needed before the CRC is kept, since the tree version may return
  // true with an error status.
  const bool taken = applied && result->Status == None;
  m_configurationHash.store(taken ? crc : 0);
  // The kind replaces the message only on success, so an error text is not covered up.
  if (taken && kind) result->Message = kind;
  return applied;
}

// Hands the parsed tree directly to the tree version. The comparison by CRC is part of the text
// version only, so a file is applied on each call.
bool KELDeviceX5::ConfigureXMLFile(const char* path, ConfigureXMLOption option,
                                   KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  XMLNode system = KELXML::parseFile(path, result);
  if (system.isEmpty()) return false;
  return ConfigureXML(system, option, result);
}

// ---------------------------------------------------------------- device information

KEL_Return KELDeviceX5::ProcessDeviceInformation(const char* information) {
  // Null is parsed as an empty text. On a parse error the result carries the parser's message,
  // while the position in the text goes only to stderr.
  XMLResults parsed;
  XMLNode system = XMLNode::parseString(information ? information : "", "system", &parsed);
  if (parsed.error != eXMLErrorNone) {
    const char* error = XMLNode::getError(parsed.error);
    devctl::WriteStampedFormat(stderr, "Error parsing Announce XML: %s at line %d, column %d", error,
                               parsed.nLine, parsed.nColumn);
    KEL_Return result(nullptr, KEL_DataNone, KEL_ConfigurationError);
    result.Message = error;
    return result;
  }
  return ProcessDeviceInformation(system);
}

// Brings this object in line with a device's description of itself. It finds the element that
// stands for this device, takes over its identity, adds loops and boards that are not there yet,
// and replaces the host list and the map. Loops and boards that are present here but absent from
// the description are not removed.
KEL_Return KELDeviceX5::ProcessDeviceInformation(const XMLNode& system) {
  KEL_Return result;
  XMLNode controllers = system.isEmpty() ? XMLNode() : system.getChildNode("loopcontrollers");
  // The element that holds the device and its map: a device answers a
  // discovery with its base description, the device under its host.
  XMLNode root = system;
  // The second form nests the controllers under hosts/host. The map is then looked up in that host
  // element too, which is why root moves along with controllers.
  if (controllers.isEmpty() && !system.isEmpty()) {
    XMLNode host = system.getChildNode("hosts");
    if (!host.isEmpty()) host = host.getChildNode("host");
    if (!host.isEmpty()) {
      controllers = host.getChildNode("loopcontrollers");
      root = host;
    }
  }
  if (controllers.isEmpty()) {
    result.Status = KEL_ConfigurationError;
    return result;
  }
  // A board passes the whole tree to its controller, so the search below compares with the
  // controller's address, serial number and name.
  if (KELDeviceX5* controller = parentController())
    return controller->ProcessDeviceInformation(system);

  const uint32_t myAddress = IPAddress();
  // When the device is reached over loopback, its description cannot be expected to name that
  // address. Any address is then accepted and the serial number decides.
  const bool loopback = myAddress == devctl::osi::loopbackAddress();
  auto ipMatches = [&](const XMLNode& element) {
    uint32_t address = 0;
    const char* ip = element.getAttribute("ip");
    return (ip && devctl::osi::parseDotted(ip, &address) && address == myAddress) || loopback;
  };
  XMLNode matched;
  const char* const kController = "loopcontroller";
  // A device with a known hash has to match in address and serial number. Without a hash, the
  // address must match and an equal name wins at once. If no name fits, the last element with the
  // right address is taken: with two such elements and neither name equal, the second is used.
  if (deviceIDHash() != 0) {
    const std::string serial = serialNumber();
    for (XMLNode element = controllers.firstChild(kController);
         !element.isEmpty() && matched.isEmpty(); element = element.nextSibling(kController)) {
      const char* sn = element.getAttribute("sn");
      if (ipMatches(element) && sn && serial == sn) matched = element;
    }
  } else {
    XMLNode lastByAddress;
    for (XMLNode element = controllers.firstChild(kController);
         !element.isEmpty() && matched.isEmpty(); element = element.nextSibling(kController)) {
      uint32_t address = 0;
      const char* ip = element.getAttribute("ip");
      if (!ip || !devctl::osi::parseDotted(ip, &address) || address != myAddress) continue;
      const char* name = element.getAttribute("name");
      if (name && std::strcmp(name, deviceName()) == 0) matched = element;
      lastByAddress = element;
    }
    if (matched.isEmpty()) matched = lastByAddress;
  }
  if (matched.isEmpty()) {
    result.Status = KEL_ConfigurationError;
    result.Message = "Could not find matching loop controller in XML.";
    return result;
  }
  // A refused element ends the work here, before the program identity, the loops, the hosts or the
  // map have been changed.
  if (!parseControllerXML(matched, &result)) return result;
  const char* program = matched.getAttribute("program");
  // A description without a program attribute stores an empty identity, which replaces one learned
  // earlier.
  KELSetProgramIdentity(*this, program ? program : "");

  XMLNode loops = matched.getChildNode("loops");
  for (XMLNode loopNode = loops.firstChild("loop"); !loopNode.isEmpty();
       loopNode = loopNode.nextSibling("loop")) {
    const char* numberText = loopNode.getAttribute("number");
    if (!numberText) {
      result.Status = KEL_InvalidLoop;
      return result;
    }
    const unsigned long number = decimal(numberText);
    // The range is tested before the cast, as the number 257 would otherwise become 1 and find the
    // wrong loop.
    KELHardware* loop =
        number >= 1 && number <= 255 ? GetLoop(static_cast<unsigned char>(number)) : nullptr;
    if (!loop) {
      char name[10];
      const char* given = loopNode.getAttribute("name");
      // The buffer has room for "loop_", four digits and the closing zero. snprintf cuts off a
      // longer number rather than writing past the end.
      if (!given) std::snprintf(name, sizeof name, "loop_%d", static_cast<int>(number));
      auto* created =
          new KELLoop9Bit(given ? given : name, static_cast<unsigned char>(number), this, nullptr);
      // Number 0 is refused before the subtraction, which would wrap around to a huge slot index.
      // A loop that is not added is still owned here and is deleted.
      if (number < 1 || !AddSubDevice(created, static_cast<unsigned>(number - 1))) {
        delete created;
        continue;
      }
      loop = created;
    }
    XMLNode boards = loopNode.getChildNode("boards");
    for (XMLNode boardNode = boards.firstChild("board"); !boardNode.isEmpty();
         boardNode = boardNode.nextSibling("board")) {
      const char* typeText = boardNode.getAttribute("type");
      const char* addressText = boardNode.getAttribute("address");
      if (!typeText || !addressText) continue;
      const unsigned address = static_cast<unsigned>(decimal(addressText) & 0xFF);
      // A board already at this address is kept and only gets its versions refreshed below. The
      // XML factory is used just for an address that is still free.
      KELHardware* board = loop->GetSubDevice(address);
      if (!board) {
        KELHardware* created = KELBoard::CreateBoardFromXML(boardNode, loop);
        if (!created) continue;
        if (!loop->AddSubDevice(created, address)) {
          delete created;
          continue;
        }
        // The loop already holds the board at this point, so it is not deleted. It only misses the
        // version answer in this pass.
        if (!created->StartUp()) {
          LogEvent(DeviceEventError, "Board failed startup sequence.");
          continue;
        }
        LogEvent(DeviceEventInformation, "Successfully added board.");
        board = created;
      }
      const KELDeviceTypes boardType = KELHardware::deviceTypeFromString(typeText);
      if (isLoopBoardType(boardType)) {
        // Teach the board its versions as if it had answered CONNECT.
        unsigned pic[4] = {}, fpga[4] = {};
        // Elements that are missing leave the version parts at 0, so the record can be filled
        // without further tests.
        XMLNode images = boardNode.getChildNode("versions").getChildNode("firmware");
        for (XMLNode image = images.firstChild("firmware"); !image.isEmpty();
             image = image.nextSibling("firmware")) {
          const char* kind = image.getAttribute("type");
          if (!kind) continue;
          if (std::strcmp(kind, "pic") == 0) kelx5::versionParts(childText(image, "version"), pic);
          if (std::strcmp(kind, "fpga") == 0)
            kelx5::versionParts(childText(image, "version"), fpga);
        }
        const char* hardware = childText(
            boardNode.getChildNode("versions").getChildNode("hardware").getChildNode("hardware"),
            "version");
        // The first two parts change places in the record: pic parts 3, 7, 2 become bytes 7, 3, 2
        // at positions 2 to 4. For fpga parts 4, 1, 5 positions 5 and 6 get 1 and 4, and the 5
        // goes to position 10. Each part is cut to one byte, and positions not assigned stay 0.
        unsigned char record[kelx5::kVersionsRecordSize] = {};
        record[1] = static_cast<unsigned char>(boardType);
        record[2] = static_cast<unsigned char>(pic[1]);
        record[3] = static_cast<unsigned char>(pic[0]);
        record[4] = static_cast<unsigned char>(pic[2]);
        record[5] = static_cast<unsigned char>(fpga[1]);
        record[6] = static_cast<unsigned char>(fpga[0]);
        record[7] = static_cast<unsigned char>(decimal(hardware));
        record[10] = static_cast<unsigned char>(fpga[2]);
        // The reply below is built around a request, so a CONNECT message is made up for it. It is
        // not sent from here.
        auto* connect = new KELLoopOutMessage9Bit(
            this, static_cast<unsigned char>(number), static_cast<unsigned char>(address),
            kConnectCommand, "CONNECT",
            reinterpret_cast<const unsigned char*>(&KELHardware::emptyArg), 2,
            KEL_MessageBoardSystem, KEL_PriorityLow);
        connect->SetDestination(board);
        // The board's present connected and busy states are passed in, so the made-up answer
        // reports no change in either. It then goes directly into the board's handling of incoming
        // messages.
        auto* reply = new KELLoopInMessage9Bit(board->isConnected(), board->isBusy(), false, false,
                                               record, sizeof record, connect);
        reply->SetDataType(KELBoard::kConnectDataType);
        board->ProcessInMessage(reply);
      }
      // A board that is itself a KELDeviceX5 reads its identity from its own element. The separate
      // result keeps a failure there from turning the whole description into an error.
      if (auto* device = dynamic_cast<KELDeviceX5*>(board)) {
        KEL_Return nested;
        device->parseControllerXML(boardNode, &nested);
      }
    }
  }

  {
    // The list is emptied and refilled under one lock, so subscribedHostsToXML, which takes the
    // same lock, does not see it half filled. A description without hosts leaves the list empty.
    std::lock_guard<std::recursive_mutex> guard(_hostCollectionLock);
    ClearSubscribedHosts();
    XMLNode hosts = matched.getChildNode("hosts");
    for (XMLNode hostNode = hosts.firstChild("host"); !hostNode.isEmpty();
         hostNode = hostNode.nextSibling("host")) {
      const char* ip = hostNode.getAttribute("ip");
      const char* name = hostNode.getAttribute("name");
      if (!ip || !name) continue;
      char shortName[50];
      // Names longer than 49 characters are cut to fit the buffer.
      std::snprintf(shortName, sizeof shortName, "%s", name);
      m_subscribedHosts.push_back(new KELRPCHost(ip, shortName, nullptr, KEL_RPCHost));
    }
  }
  XMLNode map = root.getChildNode("map");
  m_mapXML = map.isEmpty() ? XMLNode() : map.deepCopy();
  m_mapChannelCount = map.isEmpty() ? 0 : static_cast<unsigned>(map.nChildNode("channel"));
  return result;
}

// Takes identity, addresses and versions from one element, for the controller as well as for
// boards that are devices. The required attributes and the type are tested before anything is
// stored, so a refused element changes nothing.
bool KELDeviceX5::parseControllerXML(const XMLNode& element, KEL_Return* result) {
  const char* type = element.getAttribute("type");
  const char* sn = element.getAttribute("sn");
  if (!type || !element.getAttribute("name") || !element.getAttribute("ip") || !sn) {
    result->Status = KEL_ConfigurationError;
    result->Message = "Loop controller missing attributes.";
    return false;
  }
  if (std::strcmp(type, deviceTypeString()) != 0) {
    result->Status = KEL_IdentityMismatch;
    result->Message = "Device type mismatch.";
    return false;
  }
  // Starting from the present configuration lets values that are missing or unreadable in the
  // element keep what they had.
  IPConfiguration configuration = ipConfiguration();
  parseIPConfigurationXML(element, &configuration, result);
  setIPConfiguration(configuration);
  setSerialNumber(sn);

  // Covers the fields written directly from here on. The two setters above have already returned
  // when it is taken.
  std::lock_guard<std::mutex> guard(m_identityLock);
  if (const char* baseboard = element.getAttribute("baseboardsn"))
    std::snprintf(m_baseboardSerialNumber, sizeof m_baseboardSerialNumber, "%s", baseboard);
  unsigned char mac[6];
  // Parsed into a local array and copied only on success, because parseMac may have written some
  // bytes before it meets a bad one.
  if (parseMac(element.getAttribute("mac"), mac)) std::memcpy(m_macAddress, mac, 6);
  XMLNode images = element.getChildNode("versions").getChildNode("firmware");
  for (XMLNode image = images.firstChild("firmware"); !image.isEmpty();
       image = image.nextSibling("firmware")) {
    const char* kind = image.getAttribute("type");
    if (!kind) continue;
    // Stays null for kinds with no field here, and those images are skipped. Only os and rtp carry
    // a timestamp, which is kept in minor, and toXML writes it back from there.
    FirmwareVersion* target = nullptr;
    bool withTimestamp = false;
    if (std::strcmp(kind, "os") == 0) {
      target = &m_osVersion;
      withTimestamp = true;
    } else if (std::strcmp(kind, "rtp") == 0) {
      target = &m_rtpVersion;
      withTimestamp = true;
    } else if (std::strcmp(kind, "fpga") == 0) {
      target = &m_fpgaVersion;
    } else if (std::strcmp(kind, "fpga2") == 0) {
      target = &m_secondaryFpgaVersion;
    }
    if (!target) continue;
    uint32_t version = 0;
    // A missing or unreadable version leaves the earlier number in place.
    if (parseVersion(childText(image, "version"), &version)) target->major = version;
    if (withTimestamp) {
      if (const char* stamp = childText(image, "timestamp"))
        target->minor = static_cast<uint32_t>(decimal(stamp));
    }
  }
  if (const char* hardware = childText(
          element.getChildNode("versions").getChildNode("hardware").getChildNode("hardware"),
          "version"))
    m_hardwareVersion = static_cast<uint32_t>(decimal(hardware));
  return true;
}

// Attributes on the element win over children of ipconfiguration, which fill in only what the
// attributes lack. The address itself is read from the attribute alone. The return is true even if
// a value could not be read.
bool KELDeviceX5::parseIPConfigurationXML(const XMLNode& element, IPConfiguration* configuration,
                                          KEL_Return* result) {
  const char* ip = element.getAttribute("ip");
  const char* netmask = element.getAttribute("netmask");
  const char* gateway = element.getAttribute("gateway");
  const char* mode = element.getAttribute("ipmode");
  const char* syslog = element.getAttribute("syslog");
  XMLNode child = element.getChildNode("ipconfiguration");
  if (!child.isEmpty()) {
    if (!mode) mode = childText(child, "mode");
    if (!netmask) netmask = childText(child, "netmask");
    if (!syslog) syslog = childText(child, "syslog");
    if (!gateway) gateway = childText(child, "gateway");
  }
  // A missing value leaves the field alone without a word, and an unreadable one leaves it alone
  // with a line on stderr.
  auto read = [](const char* value, uint32_t* field) {
    if (!value) return;
    uint32_t address = 0;
    if (devctl::osi::parseDotted(value, &address))
      *field = address;
    else
      devctl::WriteStampedFormat(stderr, "KELDeviceX5::ProcessDeviceInformation inet_pton: %s", value);
  };
  // A board is reached through its controller, so it takes the controller's address and its own ip
  // attribute is not read.
  if (KELDeviceX5* controller = parentController())
    configuration->address = controller->IPAddress();
  else
    read(ip, &configuration->address);
  read(netmask, &configuration->netmask);
  read(gateway, &configuration->gateway);
  read(syslog, &configuration->syslogServer);
  // 1 stands for DHCPv4 and 0 for StaticIPv4, and toXML uses the same pairs. Any other text, or
  // none, leaves the mode as it was.
  if (mode && std::strcmp(mode, "DHCPv4") == 0)
    configuration->mode = 1;
  else if (mode && std::strcmp(mode, "StaticIPv4") == 0)
    configuration->mode = 0;
  else
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Got invalid IP mode.\n")));
  return true;
}

// ---------------------------------------------------------------- writing

void KELDeviceX5::toXML(XMLNode* node, int level) const {
  if (!node) return;
  // Level 1000 selects a short form with name, address and channels, without network data or
  // versions. Otherwise a negative level writes everything, levels above 1 add versions and loops,
  // and levels above 3 add the stored system elements and the channels.
  if (level == 1000) {
    node->updateAttribute(deviceName(), "name");
    node->updateAttribute(std::to_string(address()).c_str(), "address");
    std::vector<KELChannel*> channels = GetChannels();
    XMLNode list = node->addChild("channels");
    for (KELChannel* channel : channels) list.addChild(channel->GetXMLRepresentation());
    return;
  }
  const bool all = level < 0;
  const IPConfiguration configuration = ipConfiguration();
  node->updateAttribute(deviceName(), "name");
  XMLNode ipNode = node->addChild("ipconfiguration");
  if (configuration.mode == 0) addTextChild(ipNode, "mode", "StaticIPv4");
  if (configuration.mode == 1) addTextChild(ipNode, "mode", "DHCPv4");
  const std::string ip = devctl::osi::dotted(configuration.address);
  addTextChild(ipNode, "ip", ip);
  // The address is written twice, as a child and as an attribute. The attribute is the one
  // parseControllerXML insists on.
  node->updateAttribute(ip.c_str(), "ip");
  addTextChild(ipNode, "netmask", devctl::osi::dotted(configuration.netmask));
  // An address of 0 means that none is set, so the element is left out. The same goes for the
  // gateway.
  if (configuration.syslogServer)
    addTextChild(ipNode, "syslog", devctl::osi::dotted(configuration.syslogServer));
  if (configuration.gateway)
    addTextChild(ipNode, "gateway", devctl::osi::dotted(configuration.gateway));
  node->updateAttribute(serialNumber().c_str(), "sn");
  node->updateAttribute(baseboardSerialNumber().c_str(), "baseboardsn");
  node->updateAttribute(MACAddressText().c_str(), "mac");
  // With loop number and address both 0 the attribute is left out.
  if (loopNumber() != 0 || address() != 0)
    node->updateAttribute(std::to_string(address()).c_str(), "address");
  // The program identity is written only for the device that this program itself is. The receiving
  // side picks it up in ProcessDeviceInformation.
  if (isThisDevice()) {
    node->updateAttribute("true", "localhost");
    node->updateAttribute(KELThisProgramIdentity().c_str(), "program");
  }

  if (all || level > 1) {
    XMLNode versions = node->addChild("versions");
    XMLNode images = versions.addChild("firmware");
    const FirmwareVersion os = OSVersion(), rtp = RTPVersion(), fpga = FPGAVersion(),
                          fpga2 = SecondaryFPGAVersion();
    XMLNode image = images.addChild("firmware");
    image.addAttribute("type", "os");
    addTextChild(image, "name", "Linux");
    addTextChild(image, "version", versionText(os.major));
    addTextChild(image, "timestamp", std::to_string(os.minor));
    image = images.addChild("firmware");
    image.addAttribute("type", "rtp");
    addTextChild(image, "version", versionText(rtp.major));
    addTextChild(image, "timestamp", std::to_string(rtp.minor));
    image = images.addChild("firmware");
    image.addAttribute("type", "fpga");
    addTextChild(image, "version", versionText(fpga.major));
    image = images.addChild("firmware");
    image.addAttribute("type", "fpga2");
    addTextChild(image, "version", versionText(fpga2.major));
    XMLNode hardware = versions.addChild("hardware").addChild("hardware");
    addTextChild(hardware, "version", std::to_string(HardwareVersion()));

    XMLNode loops = node->addChild("loops");
    for (KELHardware* loop : GetPresentSubDevices()) {
      XMLNode loopNode = loops.addChild("loop");
      // The level is passed on unchanged, so the loops write as much detail as was asked of the
      // device.
      loop->toXML(&loopNode, level);
    }
  }
  subscribedHostsToXML(node);
  if (all || level > 3) {
    // The stored elements belong beside loopcontrollers, two levels above this node. The node must
    // already hang in its tree for that; if there is no such ancestor, they are skipped and only
    // the channels are written.
    XMLNode system = node->getParentNode().getParentNode();
    if (!system.isEmpty()) {
      // Copies are added, so the device keeps its own elements and can be written out again later.
      for (const XMLNode* stored : {&m_mapXML, &m_timesliceDatabaseXML, &m_databaseXML})
        if (!stored->isEmpty()) system.addChild(stored->deepCopy());
      for (const XMLNode& stored : m_calculationsAndProcesses)
        if (!stored.isEmpty()) system.addChild(stored.deepCopy());
    }
    std::vector<KELChannel*> channels = GetChannels();
    if (!channels.empty()) {
      XMLNode list = node->addChild("channels");
      for (KELChannel* channel : channels) list.addChild(channel->GetXMLRepresentation());
    }
  }
}

namespace {

// Guards s_programs, which is keyed by the address of the device object.
std::mutex s_programsLock;
std::map<const KELDeviceX5*, std::string> s_programs;

}  // namespace

// Returns a copy made under the lock, so a later change to the table cannot touch it. A device
// with no entry gives an empty string, the same as one whose description named no program.
std::string KELProgramIdentity(const KELDeviceX5& device) {
  std::lock_guard<std::mutex> guard(s_programsLock);
  const auto found = s_programs.find(&device);
  return found == s_programs.end() ? std::string() : found->second;
}

void KELSetProgramIdentity(const KELDeviceX5& device, const std::string& identity) {
  std::lock_guard<std::mutex> guard(s_programsLock);
  s_programs[&device] = identity;
}

// The text is made once, on the first call, and stays the same until the program ends. C++
// initializes a local static only once even if several threads arrive together, so the reference
// can be shared.
const std::string& KELThisProgramIdentity() {
  // Random, not the process id or the start time alone: a program started
  // again may get either back.
  static const std::string identity = [] {
    std::random_device source;
    std::ostringstream text;
    // The width counts only for the next value and has to be given twice, while hex and the zero
    // fill stay in force. A random value of 0x1f is written as 0000001f. After the dash comes the
    // time in decimal milliseconds.
    text << std::hex << std::setfill('0') << std::setw(8) << source() << std::setw(8) << source()
         << '-' << std::dec
         << std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
    return text.str();
  }();
  return identity;
}

// Only the device of this program lists its hosts. An empty list writes no hosts element at all,
// and the lock is held until each host has been written.
void KELDeviceX5::subscribedHostsToXML(XMLNode* node) const {
  if (!isThisDevice()) return;
  std::lock_guard<std::recursive_mutex> guard(_hostCollectionLock);
  if (m_subscribedHosts.empty()) return;
  XMLNode hosts = node->addChild("hosts");
  for (KELRPCHost* host : m_subscribedHosts) {
    assert(host);
    host->toXML(&hosts, -1);
  }
}

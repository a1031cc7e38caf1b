#ifndef DEVCTL_MODELS_KELSTARTUPCONFIGURATION_H
#define DEVCTL_MODELS_KELSTARTUPCONFIGURATION_H

// The configuration a device starts with when its description gives one: a
// "configuration" child of the device's element whose attributes name
// fields of the model's configuration record. A field of several values
// takes them separated by blanks; a time is given in seconds. Fields left
// out are 0. The device's endpoint puts it in force at start-up through the
// model's checked SetConfiguration, as a host's write would.
//
//   <loopcontroller type="J84" ...>
//     <configuration period="0.1" triggerMode="1"
//                    discriminatorLow="0.1 0.1 0.1 0.1" .../>
//   </loopcontroller>

#include <cstddef>
#include <string>
#include <utility>

#include "KEL_Return.h"

class XMLNode;

namespace startupconfiguration {

enum class Kind { Int, Uint, Float, Seconds };

// One field: its attribute name, byte offset in the record, value count.
struct Field {
  const char* name;
  std::size_t offset;
  unsigned count;
  Kind kind;
};

// Reads the element's attributes into `record` (`size` bytes, zeroed
// first). False, with a reason that names the attribute, for an attribute
// that names no field or a value that does not read or fit.
bool Read(const XMLNode& element, const Field* fields, std::size_t count, void* record,
          std::size_t size, std::string* error);

// The device element's configuration: true with `*given` false when there is
// none; false, with the reason noted for the load report, when it does not
// read.
bool FromDescription(const XMLNode& device, const char* name, const Field* fields,
                     std::size_t count, void* record, std::size_t size, bool* given);

// Makes the model from its constructor's arguments, carrying the start-up
// configuration its element gives; null when that does not read.
template <class Model, class Configuration, std::size_t N, class... Args>
Model* Create(const XMLNode& device, const char* name, const Field (&fields)[N], Args&&... args) {
  Configuration startup{};
  bool given = false;
  if (!FromDescription(device, name, fields, N, &startup, sizeof startup, &given)) return nullptr;
  auto* model = new Model(std::forward<Args>(args)...);
  if (given) model->setStartupConfiguration(startup);
  return model;
}

// Puts the model's start-up configuration in force when its description
// gave one through the model's checked SetConfiguration. False, with the
// reason given to `logError`, when the checks refuse it.
template <class Configuration, class Model, class LogError>
bool PutInForce(Model* model, LogError logError) {
  Configuration configuration;
  if (!model->startupConfiguration(&configuration)) return true;
  KEL_Return result;
  if (model->SetConfiguration(configuration, &result) && result.Status == None) return true;
  const std::string text =
      "Start-up configuration not set: " +
      (result.Message.empty() ? std::to_string(result.Status) : result.Message);
  logError(text.c_str());
  return false;
}

}  // namespace startupconfiguration

#endif

#ifndef TESTS_SUPPORT_MODELSWAP_H
#define TESTS_SUPPORT_MODELSWAP_H

// Puts stand-in creations in place of networked models for the object's
// lifetime and gives back whatever was registered before, so that a test
// leaves the model registry as it found it for the tests after it.

#include <vector>

#include "KELDeviceX5.h"

namespace testsupport {

class ModelSwap {
 public:
  explicit ModelSwap(const std::vector<KELDeviceX5Model>& standIns) {
    for (const KELDeviceX5Model& model : standIns) {
      KELDeviceX5Model previous;
      if (KELDeviceX5::GetModel(model.name, &previous)) m_previous.push_back(previous);
      KELDeviceX5::UnregisterModel(model.name);
      m_registered = KELDeviceX5::RegisterModel(model) && m_registered;
      m_names.push_back(model.name);
    }
  }
  ~ModelSwap() {
    for (const char* name : m_names) KELDeviceX5::UnregisterModel(name);
    for (const KELDeviceX5Model& model : m_previous) KELDeviceX5::RegisterModel(model);
  }
  ModelSwap(const ModelSwap&) = delete;
  ModelSwap& operator=(const ModelSwap&) = delete;

  // Whether every stand-in took its model's place.
  bool registered() const { return m_registered; }

 private:
  std::vector<const char*> m_names;
  std::vector<KELDeviceX5Model> m_previous;
  bool m_registered = true;
};

}  // namespace testsupport

#endif

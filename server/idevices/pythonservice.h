#ifndef INTERPRETER_X5_PYTHONSERVICE_H
#define INTERPRETER_X5_PYTHONSERVICE_H

// Lets a Python host drive a whole server: build it from a system file (or
// take the one running), initialise, start, stop, end the process, and get
// IDevices and wires by name as their own classes. Every service makes its
// engine the one scripts reach channels through.

#include <memory>
#include <string>
#include <typeinfo>

#include "core/engineX5.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

class bpm;
class ionchamber;
class gaussianfit;
class q51wire;
class y2wire;

class pythonservice {
 public:
  // Takes the engine already running.
  explicit pythonservice(bool configureLog);
  // Builds the server from xmlPath under the engine "vantor".
  pythonservice(const std::string& xmlPath, bool configureLog);
  ~pythonservice();

  void initialize();
  bool start();
  bool stop();
  // Ends the process with exit code 0.
  [[noreturn]] void terminate();

  std::shared_ptr<engineX5> engine() const { return m_engine; }

  // The engine's IDevice of that name, which must be of that kind.
  std::shared_ptr<bpm> _bpm(const std::string& name) const;
  std::shared_ptr<ionchamber> _ionchamber(const std::string& name) const;
  std::shared_ptr<gaussianfit> _gaussianfit(const std::string& name) const;
  // The engine's wire of that name, which must be a Q51's (getQ51 is the
  // same) or a Y2's.
  std::shared_ptr<q51wire> _q51(const std::string& name) const;
  std::shared_ptr<q51wire> getQ51(const std::string& name) const;
  std::shared_ptr<y2wire> _y2(const std::string& name) const;

  // The IDevice (or wire) of that name as a T. An unknown name, or one of
  // another kind, ends in logException.
  template <typename T>
  std::shared_ptr<T> idevice(const std::string& name, const char* kind) const {
    return checked<T>(requireEngine().idevice(name), name, "idevice", kind);
  }
  template <typename T>
  std::shared_ptr<T> wire(const std::string& name, const char* kind) const {
    return checked<T>(requireEngine().wire(name), name, "wire", kind);
  }

 private:
  const engineX5& requireEngine() const;

  template <typename T, typename U>
  static std::shared_ptr<T> checked(const std::shared_ptr<U>& found, const std::string& name,
                                    const char* what, const char* kind) {
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(found);
    if (!typed)
      logException(std::string("error - ") + what + " name: " + name + " is not a " + kind);
    return typed;
  }

  std::shared_ptr<engineX5> m_engine;
};

}  // namespace interpreter_X5

#endif

#ifndef INTERPRETER_X5_SCRIPT_H
#define INTERPRETER_X5_SCRIPT_H

// The IDevice through which clients run Python scripts inside the server. A
// client writes the path of a script into `string_out_run_script_file`; the
// file runs in the embedded interpreter on the one script worker, and every
// 500 ms `string_in_script_running` shows which file runs ("" when none). The
// other sub-wires are general-purpose values that scripts and clients share.
//
// Threads: writes arrive on the writers' threads; scripts run one at a time on
// the script worker, which takes the interpreter's lock for each run; the
// status step runs on a second worker. The running flag and path are shared by
// every script IDevice (there is one interpreter) and guarded by one lock.
//
// The interpreter starts once, with the built-in module libvantor_py, and is
// never finished. stopScriptThread leaves a running script alone; at process
// exit such a script is held at its next step, so it touches nothing that the
// exit tears down.

#include <memory>
#include <string>
#include <vector>

#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class script : public interpreterdevice {
 public:
  // Listed: made from a `script` element; shows the running status.
  static ideviceptr createscript(channels::channelTable& channels, const std::string& name);
  // Unlisted: made for the engine's addScript; never shows a running path.
  static ideviceptr createunlistedscript(channels::channelTable& channels, const std::string& name);

  script(const std::string& name, const std::vector<channels::channelPtr>& inputs);
  // One sub-wire of owner.
  script(KELChannelDataType type, KELChannelDataDirection direction,
         const std::vector<channels::channelPtr>& inputs, script* owner);
  ~script() override;

  void serviceSet(channels::channel& c) override;

  // The spelling is the one the rest of the server calls.
  static void intialize();
  static void finalize();
  static void startScriptThread();
  static void stopScriptThread();
  static void executeScriptFile(const std::string& path);

  // The path shown while the flag is set, and the flag.
  static std::string runningPath();
  static bool running();

 protected:
  void pythonScriptExecuting(const std::string& file);
  static void update();

 private:
  // The IDevice whose sub-wire this is; null on the IDevice itself. Not
  // owned: the IDevice owns its sub-wires.
  script* m_owner = nullptr;
};

}  // namespace interpreter_X5

#endif

#ifndef INTERPRETER_X5_SCRIPT_H
#define INTERPRETER_X5_SCRIPT_H

// The IDevice through which clients run Python scripts inside the server. A
// client writes the path of a script into `string_out_run_script_file`; the
// file is read (and closed) by the server and runs in the embedded
// interpreter on the one script worker; every 500 ms `string_in_script_running`
// shows the file that runs ("" when none). Up to 8 requests wait behind the
// run under way; one more is refused. The other sub-wires are general-purpose
// values that scripts and clients share.
//
// A stop (true on `digital_out_stop_script`, or the server's stop) drops the
// waiting requests and gives the run under way 3 s to end by itself; then a
// KeyboardInterrupt is raised into it, and 2 s later a script still running
// is named as blocked. The server's stop waits for that (about 6 s at
// most), no longer.
//
// Threads: writes arrive on the writers' threads; scripts run one at a time on
// the script worker, which takes the interpreter's lock for each run; the
// status step (which also carries out a stop that is due) runs on a second
// worker. The queue and the run's state are shared by every script IDevice
// (there is one interpreter) and guarded by one lock.
//
// The interpreter starts once, with the built-in module libvantor_py, and is
// never finished: the module-level names scripts define stay for the next
// runs, as do the modules they import; nothing else stays from a run. At
// process exit a script still running is held at its next step, so it
// touches nothing that the exit tears down.

#include <atomic>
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
  // Ends the run under way as a stop request does, waiting at most about 6 s
  // for it, and then stops both workers.
  static void stopScriptThread();
  // Runs one file now, on the caller's thread.
  static void executeScriptFile(const std::string& path);

  // The path of the run under way (or of the one about to begin), and whether
  // a run is under way or waits.
  static std::string runningPath();
  static bool running();

  // Test seam: called by a run request between its check and its queueing,
  // on the writer's thread; null in production.
  static std::atomic<void (*)()> heldRequestHook;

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

// A stop of the server held up for about 3 s, as a running script holds it:
// a script IDevice to add to a description, and a script that never ends by
// itself, run through a client's write. The server's stop ends it with the
// exception it raises into it after 3 s, and only then stops the IDevices.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "PyCaClient.h"
#include "ServerProcess.h"

namespace testsupport {

// The description with the script IDevice (its run channel "held_run").
inline std::string withHeldStop(std::string description) {
  description.insert(description.find("</devices>"),
                     R"(<script name="held" type="script"><channels>
    <channel name="held_run" wire="string_out_run_script_file"/></channels></script>
)");
  return description;
}

// Runs the script in the server's folder dir: true once it runs.
inline bool holdStop(const std::filesystem::path& dir, PyCaClient& ca,
                     enginetest::ServerProcess& server) {
  std::ofstream(dir / "held.py") << "import time\nprint('holding the stop')\n"
                                    "while True:\n    time.sleep(0.05)\n";
  return ca.call("putw held_run 0 held.py") == "status=1" &&
         server.waitForLine("[PYTHON LOG]: holding the stop");
}

// The server's line when the stop ended the script.
constexpr const char* kHeldStopEnded = "[script] held.py did not end within 3 s";

}  // namespace testsupport

// Feeds arbitrary bytes as a board firmware file (a "deviceType=" and a
// "version=" line, then Intel HEX records) to both uploads of a board that
// has no loop: the file is read and checked completely, the packets are cut,
// and the first command is refused for want of a loop. Whatever the file
// holds, the answer is one of the upload's documented results and the board
// is free again afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KELBoard.h"
#include "TempDir.h"

namespace {

class HexBoard : public KELBoard {
 public:
  static constexpr KELDeviceTypes kType = static_cast<KELDeviceTypes>(100);
  HexBoard() : KELBoard("hex", kType, 1, nullptr, 0) {}
  ~HexBoard() override { Shutdown(); }

  using KELBoard::AcquireCriticalLock;
  using KELBoard::ReleaseCriticalLock;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardValue(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  KEL_Return ProcessBoardOutput(KELLoopInMessage* m) override {
    ProcessVoidReturnMessage(m);
    return KEL_Return(nullptr, KEL_DataNone, None);
  }
  void ProcessBoardCalibration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardConfiguration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
};

HexBoard& board() {
  static HexBoard* b = new HexBoard;
  return *b;
}

void check(KEL_Error e) {
  // Accepted files end at the missing loop; everything else is refused.
  if (e != KEL_NoDevice && e != KEL_FileError && e != KEL_IdentityMismatch &&
      e != KEL_VersionMismatch)
    std::abort();
  // The refusal or the end of the upload released the board.
  if (!board().AcquireCriticalLock()) std::abort();
  board().ReleaseCriticalLock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file per process, written for each input and removed after it.
  std::string path = testsupport::tempPattern("fuzz-board-hex");
  const int fd = ::mkstemp(&path[0]);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done == size) {
    check(board().UploadApplication(path.c_str(), KEL_PriorityHigh, nullptr));
    check(board().UploadFPGA(path.c_str(), KEL_PriorityHigh, nullptr));
  }
  ::unlink(path.c_str());
  return 0;
}

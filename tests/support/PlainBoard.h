#ifndef TESTS_SUPPORT_PLAINBOARD_H
#define TESTS_SUPPORT_PLAINBOARD_H

// A loop board model without data of its own, for tests, benchmarks and fuzz
// targets that need a board: every reply completes its requester. Register
// it in one file of the test program, e.g.
//   KEL_REGISTER_BOARD_MODEL(PlainBoard, "Q19", KEL_Q19, nullptr, nullptr)
// (where the real model is linked in, the registration fails quietly).

#include <atomic>

#include "KELBoard.h"

class PlainBoard : public KELBoard {
 public:
  PlainBoard(const char* name, unsigned char address, KELHardware* parent)
      : KELBoard(name, KEL_Q19, address, parent, 0) {
    ++live();
  }
  ~PlainBoard() override {
    Shutdown();
    --live();
  }
  static std::atomic<int>& live() {
    static std::atomic<int> s_live{0};
    return s_live;
  }

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardValue(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  KEL_Return ProcessBoardOutput(KELLoopInMessage* m) override {
    KEL_Return r(nullptr, KEL_DataNone, None);
    m->ProcessCallback(r, 0);
    return r;
  }
  void ProcessBoardCalibration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardConfiguration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessSingleIO(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
};

#endif

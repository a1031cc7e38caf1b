// The library's exported constants and process-wide objects.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "K22.h"
#include "KELActiveObject.h"
#include "KELBoard.h"
#include "KELChannel.h"
#include "KELDatabase.h"
#include "KELDeviceX5.h"
#include "KELHardware.h"
#include "KELLegacyLoop.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "VersionCompatibility.h"

namespace librarystaticstest_cpp {

namespace {

// Pins the values of the library's exported constants and the state of its process-wide objects
// before anything uses them. The tests share that state, since the database timeout, the
// registries and the locks belong to the process. A test that changes one of them must therefore
// put it back, as the last one does.
TEST(LibraryStaticsTest, ExportedConstantsHaveTheirValues) {
  // Constants of different integer types are widened to long long so that one loop can compare
  // them; name tells which entry failed.
  struct Constant {
    const char* name;
    long long value;
    long long expected;
  };
  const Constant constants[] = {
      {"KELLoopMessage::maxSizeMessage", KELLoopMessage::maxSizeMessage, 149998},
      {"KELLoopMessage::maxSizeEthernetMessage", KELLoopMessage::maxSizeEthernetMessage, 1500},
      {"KELLoopOutMessage9Bit::HEADERS_SIZE", KELLoopOutMessage9Bit::HEADERS_SIZE, 14},
      {"KELLoopInMessage9Bit::HEADERS_SIZE", KELLoopInMessage9Bit::HEADERS_SIZE, 14},
      {"KELHardware::NUM_OUTMSG_PRIORITIES", KELHardware::NUM_OUTMSG_PRIORITIES, 3},
      {"KELLegacyLoop::MasterTimeout", KELLegacyLoop::MasterTimeout, 500},
      {"KELLegacyLoop::RetryTimes", KELLegacyLoop::RetryTimes, 3},
      {"K22::K22UploadPacketSize", K22::K22UploadPacketSize, 128},
      {"KELBoard::uploadPacketSize", KELBoard::uploadPacketSize, 68},
      {"KELBoard::FPGA_uploadPacketSize", KELBoard::FPGA_uploadPacketSize, 133},
      {"KELChannel::MAX_NAME_LEN", KELChannel::MAX_NAME_LEN, 100},
      {"KELDatabase::databaseTimeout", KELDatabase::databaseTimeout.load(), 200},
  };
  for (const Constant& c : constants) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(LibraryStaticsTest, SleepIntervalsOfNodesAndActiveObjects) {
  using std::chrono::milliseconds;
  EXPECT_EQ(KELHardware::sleepMillisecond, milliseconds(1));
  EXPECT_EQ(KELHardware::sleep10Millisecond, milliseconds(10));
  EXPECT_EQ(KELHardware::sleep100Millisecond, milliseconds(100));
  EXPECT_EQ(KELHardware::sleep200Millisecond, milliseconds(200));
  EXPECT_EQ(KELHardware::sleep500Millisecond, milliseconds(500));
  EXPECT_EQ(KELActiveObject::sleepMillisecond, milliseconds(1));
  EXPECT_EQ(KELActiveObject::sleep10Millisecond, milliseconds(10));
  EXPECT_EQ(KELActiveObject::sleep100Millisecond, milliseconds(100));
  EXPECT_EQ(KELActiveObject::sleep200Millisecond, milliseconds(200));
  EXPECT_EQ(KELActiveObject::sleep500Millisecond, milliseconds(500));
}

// This holds only while no earlier test in the process has left a system, host or channel behind.
TEST(LibraryStaticsTest, ProcessWideObjectsStartEmptyAndFree) {
  EXPECT_TRUE(KELSystem::GetAllHardwareIDs().empty());
  EXPECT_EQ(KELSystem::RPCHost(), nullptr);
  EXPECT_TRUE(KELChannel::GetKELChannelCollection().empty());
  EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(12, "1.0"), KEL_VersionNoFilter);

  // Every process-wide lock is free: another thread takes each at once.
  std::thread other([] {
    // The locks are tried from a second thread because a recursive lock held by the main thread
    // would be granted to it again and look free.
    EXPECT_TRUE(KELDeviceX5::_svcLock.TryToGetLock());
    KELDeviceX5::_svcLock.ReleaseLock();
    EXPECT_TRUE(KELDeviceX5::_hostCollectionLock.try_lock());
    KELDeviceX5::_hostCollectionLock.unlock();
    EXPECT_TRUE(KELRPCHost::_svcLock.TryToGetLock());
    KELRPCHost::_svcLock.ReleaseLock();
    EXPECT_TRUE(KELLoopOutMessage::tagLock.TryToGetLock());
    KELLoopOutMessage::tagLock.ReleaseLock();
    // This call has no result to check: if the lock were held, the thread would wait here and the
    // join below would not return.
    KELSystem::GetLock();
    KELSystem::ReleaseLock();
  });
  // A std::thread still joinable when destroyed ends the process, so it is joined before the test
  // returns.
  other.join();
}

TEST(LibraryStaticsTest, DatabaseTimeoutIsWritable) {
  // The timeout is process-wide, and 200 is the value the constants test expects. The check in
  // between is an EXPECT, so the value is put back even if it fails.
  KELDatabase::SetDatabaseTimeout(350);
  EXPECT_EQ(KELDatabase::databaseTimeout.load(), 350);
  KELDatabase::SetDatabaseTimeout(200);
}

}  // namespace

}  // namespace librarystaticstest_cpp

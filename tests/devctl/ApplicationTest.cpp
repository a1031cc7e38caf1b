/*
 * Checks how KELApplication routes updates by data type and what it counts. A subclass replaces
 * the payload handlers with ones that note their name, so each table row can compare the handler
 * reached, the return value and the update count. The second test calls the default handlers
 * directly and follows the running count.
 */
#include <gtest/gtest.h>

#include "KELApplication.h"

namespace applicationtest_cpp {

namespace {

// Records which handler the default dispatch reached.
class Probe : public KELApplication {
 public:
  const char* last = "none";

 protected:
  // The comma stores the name and then yields false. Rows such as 124 still expect true, so the
  // dispatch result does not come from the handler.
  bool ProcessMap(RTMap*) override { return (last = "map", false); }
  bool ProcessDatabase(RTDatabase*) override { return (last = "database", false); }
  bool ProcessDeviceDiagnostics(KEL_DeviceDiagnostics*) override {
    return (last = "diagnostics", false);
  }
  bool ProcessDeviceEvent(DeviceEvent*) override { return (last = "event", false); }
};

TEST(Application, UpdateDispatch) {
  struct Case {
    uint32_t type;
    bool withPayload;
    bool result;
    int counted;
    const char* handler;
  } cases[] = {
      {121, true, true, 1, "event"},
      {124, true, true, 1, "map"},
      {125, true, true, 1, "database"},
      {126, true, true, 1, "database"},  // timeslice forwards to database
      {127, true, true, 1, "diagnostics"},
      {124, false, true, 1, "none"},  // counted, nothing called
      {122, true, false, 0, "none"},
      {123, true, false, 0, "none"},
      {5, true, false, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Probe probe;
    int payload = 0;
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(c.type);
    // The overrides ignore their argument, so the address of an int will do. Null with type 124 is
    // still counted, but no handler runs.
    item.value.pointer = c.withPayload ? &payload : nullptr;
    KEL_Return record(&item, static_cast<KEL_DataTypes>(c.type), None);
    EXPECT_EQ(probe.ProcessUpdates(&record), c.result);
    EXPECT_EQ(probe.GetUpdateCount(), c.counted);
    EXPECT_STREQ(probe.last, c.handler);
  }
}

TEST(Application, DefaultHandlers) {
  KELApplication app;
  KEL_Return corrupt(nullptr, KEL_DataNone, KEL_CorruptMessage);
  EXPECT_FALSE(app.ProcessSingleUpdate(&corrupt));
  KEL_Return ok;
  EXPECT_TRUE(app.ProcessSingleUpdate(&ok));
  EXPECT_FALSE(app.ProcessStatus(DeviceStatus{}));
  // Three calls so far, two of them returning false, give a count of three.
  EXPECT_EQ(app.GetUpdateCount(), 3);

  DeviceEvent event;
  event.kind = static_cast<DeviceEventType>(2);
  EXPECT_FALSE(app.ProcessDeviceEvent(&event));
  event.kind = DeviceEventInformation;
  EXPECT_TRUE(app.ProcessDeviceEvent(&event));
  EXPECT_EQ(app.GetUpdateCount(), 3);  // events are not counted

  KELApplication copy(app);
  EXPECT_EQ(copy.GetUpdateCount(), 3);
  app.ClearUpdateCount();
  EXPECT_EQ(app.GetUpdateCount(), 0);
}

}  // namespace

}  // namespace applicationtest_cpp

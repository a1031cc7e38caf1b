// The DDS layer against a second participant in another process (the C peer
// over the same IDL), on loopback with a configuration of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "CycloneEnv.h"
#include "DdsFixture.h"
#include "DdsPeer.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "communication/dds/interpreter_dds.h"

namespace peerexchangetest_cpp {

namespace {

using namespace VantorDDS;
using testsupport::eventually;
typedef interpreter_X5::interpreter_dds<ddstest::RecordingApp> App;

class DdsPeerTest : public ::testing::Test {
 protected:
  // Own participant in the default partition, or in the ones given.
  void startApp(const std::vector<std::string>& partitions = {}) {
    app.reset(new App);
    ASSERT_TRUE(app->init(&recorder, "interpreter_log", partitions));
  }
  void TearDown() override { app.reset(); }
  // Discovery is per side: the peer's reader seeing our writer does not mean
  // our writer sees the reader yet, and a volatile sample written before then
  // never reaches it. Our writer also matches our own Command reader at once,
  // so the peer's reader is the second match.
  bool commandWriterMatchedThePeer() {
    return eventually([&] {
      dds_publication_matched_status_t status;
      return dds_get_publication_matched_status(app->m_command_producer.writer(), &status) == 0 &&
             status.current_count >= 2;
    });
  }

  testsupport::CycloneEnv env;
  testsupport::LogCapture log{{"interpreter_dds_log", "dds_log", "interpreter_log"}};
  ddstest::RecordingApp recorder;
  std::unique_ptr<App> app;
};

Command commandOf(const std::vector<Property>& items) {
  Command c;
  c.key = 0;
  c.issuer_id = eAPP_BCS;
  c.command = eCMD_BCS_DEVICE_CHN;
  c.items = items;
  c.op = OP_REQUEST;
  return c;
}

TEST_F(DdsPeerTest, EveryKindFromThePeerArrivesWithItsFields) {
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-readers channel 1", "readers"), "readers channel 1");
  peer.call("allkinds k", "sent allkinds");
  const auto kinds = ddstest::allKinds();
  ASSERT_TRUE(eventually([&] { return recorder.channelCount() >= kinds.size(); }));
  for (size_t i = 0; i < kinds.size(); ++i) {
    const char label = kinds[i].label;
    SCOPED_TRACE(std::string("kind ") + label);
    Channel c;
    ASSERT_TRUE(recorder.channel(std::string("k") + label, c));
    EXPECT_TRUE(c.data.value == kinds[i].value);
    EXPECT_EQ(c.data.name, std::string("unit-") + label);
    EXPECT_EQ(c.data.unit, U_COUNT);
    EXPECT_EQ(c.timestamp.tv_sec, 1000 + static_cast<int>(i));
    EXPECT_EQ(c.timestamp.tv_nsec, 500);
  }
  // One dispatch thread, never Cyclone's own: all samples came on one thread.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (const auto& id : recorder.threads) EXPECT_EQ(id, recorder.threads.front());
  EXPECT_NE(recorder.threads.front(), std::this_thread::get_id());
}

TEST_F(DdsPeerTest, EveryKindRoundTripsThroughThePeer) {
  startApp();
  testsupport::DdsPeer peer;
  peer.call("echo on", "echo 1");
  ASSERT_EQ(peer.call("wait-writers command 1", "writers"), "writers command 1");
  ASSERT_EQ(peer.call("wait-readers channel 1", "readers"), "readers channel 1");
  ASSERT_TRUE(commandWriterMatchedThePeer());
  std::vector<Property> items;
  for (const auto& kase : ddstest::allKinds())
    items.push_back(Property{kase.value, U_DIMENSIONLESS, std::string("echo") + kase.label});
  // A string at its bound and a sequence at its bound.
  PropertyValue text;
  text.stringValue(std::string(2048, 't'));
  items.push_back(Property{text, U_DIMENSIONLESS, "echoText"});
  // Whether the acknowledgement comes within the publish wait is pinned by
  // PublishWaitsForTheAcknowledgementOfAMatchedReader. On a loaded machine it
  // may come later: a command not acknowledged within its window is refused,
  // and may then never arrive (its lifespan ended before a lost send was
  // repeated) or arrive older than its lifespan, when the peer drops it as a
  // node must. Such a command is published again; one acknowledged in time
  // arrived, and is echoed unless the peer found it expired.
  std::string outcome, tries;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const size_t from = peer.lineCount();
    const bool acknowledged = app->publish(commandOf(items));
    outcome = peer.waitLine("e", from, acknowledged ? 60 : 10);  // "echoed N", "expired command"
    const bool expired = outcome.compare(0, 8, "expired ") == 0;
    tries += std::string(acknowledged ? " acknowledged: " : " refused: ") +
             (outcome.empty() ? "nothing" : outcome) + ";";
    if (outcome.compare(0, 7, "echoed ") == 0 || (acknowledged && !expired)) break;
  }
  if (outcome.compare(0, 7, "echoed ") != 0) {
    const std::vector<std::string> said = peer.lines();
    std::string last;
    for (size_t i = said.size() > 12 ? said.size() - 12 : 0; i < said.size(); ++i)
      last += "\n  " + said[i].substr(0, 160);
    FAIL() << "the peer echoed nothing (" << tries << " ); its last lines:" << last;
  }
  ASSERT_TRUE(eventually([&] { return recorder.channelCount() >= items.size(); }));
  for (const auto& item : items) {
    SCOPED_TRACE(item.name);
    Channel c;
    ASSERT_TRUE(recorder.channel(item.name, c));
    EXPECT_TRUE(c.data.value == item.value);
    EXPECT_EQ(c.data.unit, U_DIMENSIONLESS);
  }
  EXPECT_EQ(peer.waitLine("command "),
            "command key=0 issuer=4 room=0 command=31 op=1 items=" + std::to_string(items.size()));
}

TEST_F(DdsPeerTest, TooDeepAValueIsDroppedWithALine) {
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-readers channel 1", "readers"), "readers channel 1");
  peer.call("deep deep40 40", "sent");
  peer.call("deep deep32 32", "sent");
  ASSERT_TRUE(eventually([&] { return recorder.channelCount() >= 1; }));
  Channel c;
  EXPECT_TRUE(recorder.channel("deep32", c));
  EXPECT_FALSE(recorder.channel("deep40", c));
  EXPECT_EQ(log.containing("WARN interpreter_dds_log: Topic Name: Channel: sample dropped: "
                           "propValueSeq nested deeper than 32 levels")
                .size(),
            1u);
}

TEST_F(DdsPeerTest, ChannelSeqSamplesArriveWholeAndEmpty) {
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-readers seq 1", "readers"), "readers seq 1");
  peer.call("seq 5 a=1 b=2 c=3", "sent seq");
  peer.call("seq 6", "sent seq");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.seqs.size() >= 2;
  }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.seqs[0].channels.size(), 3u);
  EXPECT_EQ(recorder.seqs[0].timestamp.tv_sec, 5);
  EXPECT_EQ(recorder.seqs[0].channels[1].name, "b");
  EXPECT_EQ(recorder.seqs[0].channels[1].data.value.floatValue(), 2.0f);
  EXPECT_TRUE(recorder.seqs[1].channels.empty());
}

TEST_F(DdsPeerTest, PartitionsKeepAPeerOut) {
  startApp({"roomA"});
  testsupport::DdsPeer inside("roomA");
  testsupport::DdsPeer outside("roomB");
  ASSERT_EQ(inside.call("wait-readers channel 1", "readers"), "readers channel 1");
  // Given as long as the one inside needed, and more, it still finds nobody.
  EXPECT_EQ(outside.call("wait-readers channel 1 3000", "readers"), "readers channel -1");
  outside.call("channel fromB 0 1 0 - 5 2.0", "sent");
  inside.call("channel fromA 0 1 0 - 5 1.0", "sent");
  ASSERT_TRUE(eventually([&] { return recorder.channelCount() >= 1; }));
  EXPECT_EQ(recorder.channelNames(), std::vector<std::string>{"fromA"});
}

TEST_F(DdsPeerTest, AMismatchedWriterGivesOneIncompatibleQosLine) {
  startApp();
  testsupport::DdsPeer peer;
  peer.call("badqos", "badqos ready");
  const std::string line =
      "DataReader: on_requested_incompatible_qos() called with topic name: Channel - a writer "
      "offers less than this reader requests: DDS_RELIABILITY_QOS_POLICY_ID (11); its samples "
      "are not received";
  ASSERT_TRUE(eventually([&] { return log.has(line); }, 60));
  EXPECT_EQ(log.containing("incompatible").size(), 1u);
}

TEST_F(DdsPeerTest, PublishWaitsForTheAcknowledgementOfAMatchedReader) {
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-writers command 1", "writers"), "writers command 1");
  ASSERT_TRUE(commandWriterMatchedThePeer());
  PropertyValue five;
  five.doubleValue(5.0);
  // 100 ms is all a publication waits: a loaded machine may need a retry.
  EXPECT_TRUE(eventually([&] {
    return app->publish(commandOf({Property{five, U_DIMENSIONLESS, "sp"}}));
  }));
  EXPECT_EQ(peer.waitLine("item "), "item name=sp unit=1 kind=5 value=5");

  peer.stop();  // matched, but deaf
  EXPECT_FALSE(app->publish(commandOf({Property{five, U_DIMENSIONLESS, "sp"}})));
  EXPECT_TRUE(log.has("Error publishing command topic Command code: DDS_RETCODE_TIMEOUT (10)"));
  peer.resume();
}

// With the shipped configuration (and the test's own for the network), a
// command is acknowledged within about a millisecond (bench/dds.cpp): a burst
// of them to a live peer is delivered in order, every one acknowledged, and a
// publication is reported failed only where a loaded machine kept the peer
// from acknowledging within the window a publication waits. One reported
// failed may not arrive: its writer lets go of it once the window is over,
// and the peer drops one older than that. Cyclone's defaults had most of them
// reported failed, the peer acknowledging only when a heartbeat asked.
TEST_F(DdsPeerTest, ABurstOfPublicationsIsAcknowledgedWithTheShippedConfiguration) {
  testsupport::ScopedEnv shipped(
      {{"CYCLONEDDS_URI", std::string(ospl_dds::shipped_config()) + "," + env.uri()}});
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-writers command 1", "writers"), "writers command 1");
  ASSERT_TRUE(commandWriterMatchedThePeer());
  constexpr int kPublications = 200;
  std::vector<int> failed;
  for (int i = 0; i < kPublications; ++i) {
    PropertyValue value;
    value.intValue(i);
    if (!app->publish(commandOf({Property{value, U_DIMENSIONLESS, "sp" + std::to_string(i)}})))
      failed.push_back(i);
  }
  EXPECT_LT(failed.size(), static_cast<size_t>(kPublications / 2));
  const auto itemOf = [](int i) {
    return "item name=sp" + std::to_string(i) + " unit=1 kind=7 value=" + std::to_string(i);
  };
  // Delivered in order: once the last acknowledged one is there, every
  // earlier one is.
  int last = kPublications - 1;
  while (last >= 0 && std::find(failed.begin(), failed.end(), last) != failed.end()) --last;
  ASSERT_GE(last, 0);
  ASSERT_FALSE(peer.waitLine(itemOf(last)).empty());
  const auto items = peer.linesStarting("item ");
  size_t at = 0;
  for (int i = 0; i < kPublications; ++i) {
    const bool refused = std::find(failed.begin(), failed.end(), i) != failed.end();
    if (at < items.size() && items[at] == itemOf(i)) {
      ++at;
    } else {
      EXPECT_TRUE(refused) << "publication " << i << " was acknowledged and did not arrive";
    }
  }
  EXPECT_EQ(at, items.size()) << "an item out of order or twice: " << items[at];
  const auto errors = log.containing("ERROR");
  EXPECT_EQ(errors.size(), failed.size());
  for (const std::string& e : errors)
    EXPECT_NE(e.find("Error publishing command topic Command code: DDS_RETCODE_TIMEOUT (10)"),
              std::string::npos)
        << e;
}

TEST_F(DdsPeerTest, InvalidSamplesAreSkippedSilently) {
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-readers channel 1", "readers"), "readers channel 1");
  peer.call("batch 8", "sent batch");
  ASSERT_TRUE(eventually([&] { return recorder.channelCount() >= 8; }));
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back("b" + std::to_string(i));
  EXPECT_EQ(recorder.channelNames(), expected);
  EXPECT_TRUE(log.containing("ERROR").empty());
}

TEST_F(DdsPeerTest, TeardownWhileThePeerPublishes) {
  startApp();
  testsupport::DdsPeer peer;
  ASSERT_EQ(peer.call("wait-readers channel 1", "readers"), "readers channel 1");
  peer.send("flood 1000000");
  ASSERT_TRUE(eventually([&] { return recorder.channelCount() >= 1000; }));
  app.reset();
  const size_t after = recorder.channelCount();
  // Nothing is delivered once the application is gone.
  ASSERT_FALSE(peer.waitLine("flooded", 0, 120).empty());
  EXPECT_EQ(recorder.channelCount(), after);
}

}  // namespace

}  // namespace peerexchangetest_cpp

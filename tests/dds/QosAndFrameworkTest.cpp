// The QoS that Cyclone reports for the system's readers and writers, the
// framework's entities and partitions, and the wrappers' error lines.
#include <gtest/gtest.h>

#include <memory>

#include "CycloneEnv.h"
#include "DdsFixture.h"
#include "LogCapture.h"
#include "communication/dds/interpreter_dds.h"

namespace qosandframeworktest_cpp {

namespace {

using namespace VantorDDS;
// The wrapper is instantiated with the fixture's recording application, and its topics, listeners
// and framework are reached directly through the members of App.
typedef interpreter_X5::interpreter_dds<ddstest::RecordingApp> App;

// One row of the policy table. The getter is a plain function pointer, so the rows can only use
// lambdas without captures. Two fields double as markers: maxBlocking -2 skips that comparison,
// and transportPriority -1 selects the reader checks instead of the writer one.
struct Expected {
  const char* entity;
  dds_entity_t (*get)(const App&);
  bool reliable;  // otherwise Cyclone's reader default, best effort
  // Zero is a real expectation here (the Channel rows), so "not compared" needs a value of its
  // own, -2.
  dds_duration_t maxBlocking;
  dds_duration_t latency;
  bool keepAll;
  // -1 is Cyclone's value for an unlimited length, which the readers with default QoS report for
  // all three limits.
  int32_t samples, instances, perInstance;
  int32_t transportPriority;  // -1: a reader
  bool bySource;
};

// Turns a getter with an out parameter into a value that fits in one EXPECT_EQ. The getter's own
// result is dropped: if it finds no policy and leaves d alone, -1 comes back and matches no
// latency in the table.
dds_duration_t durationOf(bool (*get)(const dds_qos_t*, dds_duration_t*), const dds_qos_t* q) {
  dds_duration_t d = -1;
  get(q, &d);
  return d;
}

// Each entity is asked for its QoS after init, so the comparison covers what Cyclone actually
// holds, including defaults for policies that were not set.
TEST(DdsQos, ReadBackEqualsThePolicyTables) {
  testsupport::CycloneEnv env;
  ddstest::RecordingApp recorder;
  App app;
  ASSERT_TRUE(app.init(&recorder, "interpreter_log", {}));
  // Cyclone durations are nanoseconds, so 10 * ms in a row stands for 10,000,000.
  const dds_duration_t ms = DDS_MSECS(1);
  const std::vector<Expected> table = {
      {"Channel reader", [](const App& a) { return a.m_channel_topic.reader(); }, true, 0, 10 * ms,
       true, 10000, 4000, 2000, -1, true},
      {"Channel_rec reader", [](const App& a) { return a.m_channel_rec_topic.reader(); }, false, -2,
       0, false, -1, -1, -1, -1, false},
      {"Channel_seq reader", [](const App& a) { return a.m_channel_seq_topic.reader(); }, true, 0,
       10 * ms, true, 10000, 4000, 2000, -1, true},
      {"Channel_seq_rec reader", [](const App& a) { return a.m_channel_seq_rec_topic.reader(); },
       false, -2, 0, false, -1, -1, -1, -1, false},
      {"Command reader", [](const App& a) { return a.m_command_topic.reader(); }, true, 100 * ms,
       20 * ms, true, 100, 1000, 100, -1, true},
      {"Channel writer", [](const App& a) { return a.m_channel_producer.writer(); }, true, 0,
       10 * ms, true, 5000, 4000, 1000, 10, true},
      {"Command writer", [](const App& a) { return a.m_command_producer.writer(); }, true, 100 * ms,
       0, true, 2, 1, 2, 1, true},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.entity);
    const dds_entity_t entity = e.get(app);
    // Cyclone handles are positive and its errors negative, while 0 means that the entity was not
    // created. The rest of the row needs a real handle, hence an assertion that ends the test.
    ASSERT_GT(entity, 0);
    dds_qos_t* q = dds_create_qos();
    ASSERT_EQ(dds_get_qos(entity, q), 0);
    dds_reliability_kind_t rel;
    dds_duration_t blocking;
    ASSERT_TRUE(dds_qget_reliability(q, &rel, &blocking));
    EXPECT_EQ(rel, e.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT);
    if (e.maxBlocking != -2) {
      EXPECT_EQ(blocking, e.maxBlocking);
    }
    dds_durability_kind_t durability;
    ASSERT_TRUE(dds_qget_durability(q, &durability));
    EXPECT_EQ(durability, DDS_DURABILITY_VOLATILE);
    EXPECT_EQ(durationOf(&dds_qget_latency_budget, q), e.latency);
    dds_liveliness_kind_t liveliness;
    dds_duration_t lease;
    ASSERT_TRUE(dds_qget_liveliness(q, &liveliness, &lease));
    EXPECT_EQ(liveliness, DDS_LIVELINESS_AUTOMATIC);
    // The two-second lease is expected of every row, the best-effort readers included.
    EXPECT_EQ(lease, DDS_SECS(2));
    dds_history_kind_t history;
    int32_t depth;
    ASSERT_TRUE(dds_qget_history(q, &history, &depth));
    EXPECT_EQ(history, e.keepAll ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST);
    // Depth has a meaning only with KEEP_LAST, where 1 is the default.
    if (!e.keepAll) {
      EXPECT_EQ(depth, 1);
    }
    int32_t samples, instances, perInstance;
    ASSERT_TRUE(dds_qget_resource_limits(q, &samples, &instances, &perInstance));
    EXPECT_EQ(samples, e.samples);
    EXPECT_EQ(instances, e.instances);
    EXPECT_EQ(perInstance, e.perInstance);
    dds_destination_order_kind_t order;
    ASSERT_TRUE(dds_qget_destination_order(q, &order));
    EXPECT_EQ(order, e.bySource ? DDS_DESTINATIONORDER_BY_SOURCE_TIMESTAMP
                                : DDS_DESTINATIONORDER_BY_RECEPTION_TIMESTAMP);
    dds_ownership_kind_t ownership;
    ASSERT_TRUE(dds_qget_ownership(q, &ownership));
    EXPECT_EQ(ownership, DDS_OWNERSHIP_SHARED);
    // Transport priority is checked for writers and the data lifecycle for readers, since each
    // policy concerns only that side. Infinite delays mean that a reader never purges instances by
    // itself.
    if (e.transportPriority >= 0) {
      int32_t priority;
      ASSERT_TRUE(dds_qget_transport_priority(q, &priority));
      EXPECT_EQ(priority, e.transportPriority);
    } else {
      dds_duration_t nowriter, disposed;
      ASSERT_TRUE(dds_qget_reader_data_lifecycle(q, &nowriter, &disposed));
      EXPECT_EQ(nowriter, DDS_INFINITY);
      EXPECT_EQ(disposed, DDS_INFINITY);
    }
    dds_delete_qos(q);
  }
}

// Reads the partition names back in the order Cyclone reports them. Cyclone allocates the array
// and each string separately, so every name is copied, then freed, and the array is freed last. An
// entity without partitions gives an empty vector.
std::vector<std::string> partitionsOf(dds_entity_t entity) {
  dds_qos_t* q = dds_create_qos();
  dds_get_qos(entity, q);
  uint32_t n = 0;
  char** names = nullptr;
  std::vector<std::string> out;
  if (dds_qget_partition(q, &n, &names)) {
    for (uint32_t i = 0; i < n; ++i) {
      out.push_back(names[i]);
      dds_free(names[i]);
    }
    dds_free(names);
  }
  dds_delete_qos(q);
  return out;
}

TEST(DdsFramework, PublisherAndSubscriberCarryThePartitionsInOrder) {
  testsupport::CycloneEnv env;
  for (const auto& partitions :
       {std::vector<std::string>{}, std::vector<std::string>{"first", "second"}}) {
    ospl_dds::DDSFramework framework;
    ASSERT_EQ(framework.init(0, partitions), 0);
    // Vector equality also compares positions, so swapped names would fail.
    EXPECT_EQ(partitionsOf(framework.publisher()), partitions);
    EXPECT_EQ(partitionsOf(framework.subscriber()), partitions);
    EXPECT_STREQ(framework.name(), "dds_log");
  }
}

TEST(DdsFramework, DeletingAFrameworkLeavesOtherEntitiesOfTheProcess) {
  testsupport::CycloneEnv env;
  // Created directly through Cyclone, so the framework below does not own it.
  const dds_entity_t host = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
  ASSERT_GT(host, 0);
  {
    ospl_dds::DDSFramework framework;
    ASSERT_EQ(framework.init(0, {}), 0);
  }
  dds_domainid_t id;
  // The handle still answers only if the framework's destructor removed its own entities and not
  // the whole domain or library.
  EXPECT_EQ(dds_get_domainid(host, &id), 0);
  dds_delete(host);
}

// Without a configuration of the user's the server's own is used; with one,
// theirs alone (Cyclone reads it).
TEST(DdsFramework, TheShippedConfigurationUnlessTheUserNamesOne) {
  EXPECT_STREQ(ospl_dds::domain_config(nullptr), ospl_dds::shipped_config());
  EXPECT_STREQ(ospl_dds::domain_config(""), ospl_dds::shipped_config());
  EXPECT_EQ(ospl_dds::domain_config("file:///etc/cyclonedds.xml"), nullptr);
}

// A domain made with a configuration lives as long as a participant of ours
// or of anyone else is in it, and is made afresh after the last one went.
TEST(DdsFramework, AMadeDomainGoesWithItsLastParticipant) {
  testsupport::CycloneEnv env;
  // Cyclone accepts a comma-separated list of configuration pieces, so the test environment's
  // settings are added to the shipped ones.
  const std::string config = std::string(ospl_dds::shipped_config()) + "," + env.uri();
  dds_domainid_t id;
  {
    ospl_dds::DomainParticipant first, second;
    ASSERT_EQ(first.create_domain_participant(5, config.c_str()), 0);
    // The domain exists by now, so the second call has to join it rather than fail because it
    // cannot be created again.
    ASSERT_EQ(second.create_domain_participant(5, config.c_str()), 0);
    const dds_entity_t other = dds_create_participant(5, nullptr, nullptr);
    ASSERT_GT(other, 0);
    ASSERT_EQ(first.delete_participant(), 0);
    EXPECT_EQ(dds_get_domainid(second.participant(), &id), 0);
    ASSERT_EQ(second.delete_participant(), 0);
    EXPECT_EQ(dds_get_domainid(other, &id), 0) << "a participant made elsewhere keeps it";
    dds_delete(other);
    // Empty now: the next participant of ours makes it again.
    ospl_dds::DomainParticipant third;
    ASSERT_EQ(third.create_domain_participant(5, config.c_str()), 0);
  }
  // Cyclone refuses to create a domain explicitly while one with that id exists. A positive handle
  // therefore proves that the destructor of third took the domain with it.
  const dds_entity_t domain = dds_create_domain(5, config.c_str());
  EXPECT_GT(domain, 0) << "gone with the last participant";
  dds_delete(domain);
}

TEST(DdsFramework, FailuresAreLoggedWithTheirCodeNames) {
  testsupport::CycloneEnv env;
  testsupport::LogCapture log({"dds_log", "interpreter_dds_log", "nowhere"});
  {
    // A domain whose ports lie past 65535 cannot be joined.
    ospl_dds::DDSFramework framework;
    // With the standard RTPS mapping the base port is 7400 + 250 * domain, so domain 300 would
    // need 7400 + 75000 = 82400.
    EXPECT_EQ(framework.init(300, {}), -1);
    EXPECT_TRUE(log.has("create_participant failed!!  for domain 300"));
    EXPECT_EQ(framework.participant(), 0);
  }
  {
    // This framework is never initialised and so has no participant to register types with.
    ospl_dds::DDSFramework empty;
    empty.set_name("nowhere");
    ospl_dds::consumer_topic<Channel, vantor_dds::reliable_keyed_qos, App::channel_listener>
        consumer;
    EXPECT_EQ(consumer.custom_register_topic("Channel", &empty, nullptr), -1);
    EXPECT_TRUE(log.has("register_type() failed for Channel DDS_RETCODE_BAD_PARAMETER (3)"));
    ospl_dds::producer_topic<Command, vantor_dds::command_qos, vantor_dds::TopicWriterListener>
        producer;
    EXPECT_EQ(producer.custom_register_topic("Command", &empty), -1);
    EXPECT_TRUE(log.has("custom_register_topic() failed Command domain pointer NULL"));
    // The failed registration left no writer, and write answers with 9, the same code that the
    // publish below logs by name.
    EXPECT_EQ(producer.write(Command()), 9);
  }
  {
    // A publication without a writer fails with 9 and the ERROR line.
    ddstest::RecordingApp recorder;
    App app;
    EXPECT_FALSE(app.publish(Command()));
    EXPECT_TRUE(log.has("Error publishing command topic  code: DDS_RETCODE_ALREADY_DELETED (9)"));
  }
  // The standard codes end at 12. One number past them and a negative one must both get the
  // fallback name.
  EXPECT_EQ(ospl_dds::retcode_name(13), "DDS_RETCODE_UNKNOWN");
  EXPECT_EQ(ospl_dds::retcode_name(-1), "DDS_RETCODE_UNKNOWN");
  EXPECT_EQ(vantor_dds::qos_policy_name(22), "DDS::UNKNOWN");
  EXPECT_EQ(vantor_dds::rejected_reason_name(7), "Unknown");
}

TEST(DdsFramework, ApplicationLogsItsSetUpAndNamesItsFramework) {
  testsupport::CycloneEnv env;
  ddstest::RecordingApp recorder;
  App app;
  app.m_domain_id = 0;
  ASSERT_TRUE(app.init(&recorder, "interpreter_log", {}));
  EXPECT_STREQ(app.m_dds_framework.name(), "interpreter_log");
  // m_framework points to the framework in use, which after init is the application's own.
  EXPECT_EQ(app.m_framework, &app.m_dds_framework);
  EXPECT_TRUE(app.m_initialised);
  EXPECT_EQ(app.m_app, &recorder);

  // On an outside framework nothing of the own one is made.
  ospl_dds::DDSFramework outside;
  // Declared before hosted, so it is destroyed after the entities that hosted creates under its
  // participant.
  ASSERT_EQ(outside.init(0, {}), 0);
  App hosted;
  // Setting the pointer and calling the two creation steps directly takes the place of init, which
  // would set up the own framework.
  hosted.m_framework = &outside;
  ASSERT_EQ(hosted.create_app_listeners(&recorder), 0);
  ASSERT_EQ(hosted.create_app_topics(), 0);
  EXPECT_EQ(hosted.m_dds_framework.participant(), 0);
  EXPECT_STREQ(hosted.m_dds_framework.name(), "dds_log");
  // A writer's parent is its publisher and the publisher's parent is the participant, so two steps
  // up show whose participant is in use.
  EXPECT_EQ(dds_get_parent(dds_get_parent(hosted.m_command_producer.writer())),
            outside.participant());
}

}  // namespace

}  // namespace qosandframeworktest_cpp

// The DDS application of the "dds" engine: the five reader topics and two
// writer topics of the system, one reader listener per reader, and the
// publication of Command samples. Received samples reach App::update on the
// application's dispatch thread, in arrival order; the App is told nothing
// about the Cyclone threads they came from.
//
// Set up once, either on an outside framework (m_framework set, then
// create_app_listeners and create_app_topics) or on its own participant
// (DDSApp::init). Destruction stops the dispatch thread, detaches every reader
// listener (waiting for a running callback), then deletes listeners, topics
// and the own framework.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "communication/dds/VantorDDS.h"
#include "communication/dds/VantorDDSTypeSupport.h"
#include "core/interpreterlog.h"
#include "dds_listener_wrapper.h"
#include "ospl_dds.h"

namespace interpreter_X5 {

template <typename T>
class interpreter_dds : public ospl_dds::DDSApp<T> {
 public:
  typedef vantor_dds::DataReaderListener<VantorDDS::Channel, T, vantor_dds::best_effort_qos>
      channel_listener;
  typedef vantor_dds::DataReaderListener<VantorDDS::Channel_seq, T, vantor_dds::best_effort_qos>
      channel_seq_listener;
  typedef vantor_dds::DataReaderListener<VantorDDS::Command, T, vantor_dds::best_effort_qos>
      command_listener;

  interpreter_dds() : ospl_dds::DDSApp<T>(0) {}

  ~interpreter_dds() override {
    // No more deliveries; a listener waiting for room is let go.
    this->m_dispatcher.close();
    m_channel_topic.unregister_listener();
    m_channel_listener.reset();
    m_channel_rec_topic.unregister_listener();
    m_channel_rec_listener.reset();
    m_channel_seq_topic.unregister_listener();
    m_channel_seq_listener.reset();
    m_channel_seq_rec_topic.unregister_listener();
    m_channel_seq_rec_listener.reset();
    m_command_topic.unregister_listener();
    m_command_listener.reset();
  }

  int create_app_listeners(T* app) override {
    logMessage("OSTRO DDS create app listeners");
    ospl_dds::SampleDispatcher& thread = this->m_dispatcher;
    m_channel_listener.reset(new channel_listener(app, kLogger, thread));
    m_channel_rec_listener.reset(new channel_listener(app, kLogger, thread));
    m_channel_seq_listener.reset(new channel_seq_listener(app, kLogger, thread));
    m_channel_seq_rec_listener.reset(new channel_seq_listener(app, kLogger, thread));
    m_command_listener.reset(new command_listener(app, kLogger, thread));
    logMessage("OSTRO DDS create app listeners finished");
    return 0;
  }

  int create_app_topics() override {
    logMessage("OSTRO DDS create app topics");
    if (m_framework == nullptr) m_framework = &this->m_dds_framework;
    logMessage("OSTRO DDS Check dds framework object");
    if (m_channel_topic.custom_register_topic("Channel", m_framework, m_channel_listener.get()))
      return -1;
    logMessage("OSTRO DDS CHANNEL_TOPIC");
    if (m_channel_rec_topic.custom_register_topic("Channel_rec", m_framework,
                                                  m_channel_rec_listener.get()))
      return -1;
    logMessage("OSTRO DDS CHANNEL_RECURRING_TOPIC");
    if (m_channel_seq_topic.custom_register_topic("Channel_seq", m_framework,
                                                  m_channel_seq_listener.get()))
      return -1;
    logMessage("OSTRO DDS CHANNEL_SEQ_TOPIC");
    if (m_channel_seq_rec_topic.custom_register_topic("Channel_seq_rec", m_framework,
                                                      m_channel_seq_rec_listener.get()))
      return -1;
    logMessage("OSTRO DDS CHANNEL_SEQ_RECURRING_TOPIC");
    if (m_command_topic.custom_register_topic("Command", m_framework, m_command_listener.get()))
      return -1;
    logMessage("OSTRO DDS COMMAND_TOPIC");
    if (m_channel_producer.custom_register_topic("Channel", m_framework)) return -1;
    logMessage("OSTRO DDS CHANNEL_TOPIC");
    if (m_command_producer.custom_register_topic("Command", m_framework)) return -1;
    logMessage("OSTRO DDS COMMAND_TOPIC");
    return 0;
  }

  // True when the command was written and every matched reader acknowledged
  // it within the command's acknowledgement window.
  bool publish(const VantorDDS::Command& command) { return publish_T(m_command_producer, command); }

  // Empty when a node took the command: a reader of another participant
  // was matched when it was written, every matched reader acknowledged it
  // within the window, and one of those readers is matched still. Otherwise
  // why not; with no such reader nothing is written. The writer holds a
  // command no longer than the window: one it refused is not sent again.
  std::string deliver(const VantorDDS::Command& command) {
    const std::vector<dds_instance_handle_t> nodes = commandReaders();
    if (nodes.empty()) return "no DDS node takes commands";
    const int code = m_command_producer.write(command);
    // A wait also ends, without a word, when the readers it waits for go
    // (their node's lease ran out). Cyclone tells nobody whether a reader
    // gone since had acknowledged first.
    if (code == 0 && !matchedStill(nodes))
      return "the DDS node that took commands went away as the command was written (it may "
             "have taken it before it went)";
    if (code == 0) return std::string();
    const std::string window =
        std::to_string(vantor_dds::command_qos::kAckWindow / DDS_MSECS(1)) + " ms";
    if (code == ospl_dds::retcode(DDS_RETCODE_TIMEOUT))
      return "no DDS node acknowledged the command within " + window +
             " (a node that was paused may still receive it later, older than " + window +
             " by its source time stamp)";
    return "the DDS command could not be published: " + ospl_dds::retcode_text(code);
  }

  // How many readers of commands outside this node's own participant the
  // command writer is matched with.
  size_t commandNodes() const { return commandReaders().size(); }

  // The instance handles of those readers, in the order Cyclone lists them.
  std::vector<dds_instance_handle_t> commandReaders() const {
    std::vector<dds_instance_handle_t> remote;
    const dds_entity_t writer = m_command_producer.writer();
    if (writer <= 0) return remote;
    dds_instance_handle_t handles[64];
    const dds_return_t n = dds_get_matched_subscriptions(writer, handles, 64);
    if (n <= 0) return remote;
    dds_guid_t own;
    const bool knowOwn = dds_get_guid(dds_get_participant(writer), &own) == DDS_RETCODE_OK;
    for (dds_return_t i = 0; i < n && i < 64; ++i) {
      dds_builtintopic_endpoint_t* data = dds_get_matched_subscription_data(writer, handles[i]);
      if (data == nullptr) continue;
      if (!knowOwn ||
          !std::equal(std::begin(own.v), std::end(own.v), std::begin(data->participant_key.v)))
        remote.push_back(handles[i]);
      dds_builtintopic_free_endpoint(data);
    }
    return remote;
  }

  // Whether one of these readers is matched with the command writer still;
  // only the handles are read, so the answer is as near the wait's end as
  // can be.
  bool matchedStill(const std::vector<dds_instance_handle_t>& readers) const {
    dds_instance_handle_t handles[64];
    const dds_return_t n = dds_get_matched_subscriptions(m_command_producer.writer(), handles, 64);
    for (dds_return_t i = 0; i < n && i < 64; ++i)
      if (std::find(readers.begin(), readers.end(), handles[i]) != readers.end()) return true;
    return false;
  }

  template <typename Producer, typename S>
  bool publish_T(Producer& topic, const S& sample) {
    const int code = topic.write(sample);
    if (code == 0) return true;
    static const log4cxx::LoggerPtr s_log = log4cxx::Logger::getLogger(kLogger);
    if (s_log->isErrorEnabled())
      LOG4CXX_ERROR(s_log, "Error publishing command topic "
                               << topic.topic_name() << " code: " << ospl_dds::retcode_text(code));
    return false;
  }

  ospl_dds::consumer_topic<VantorDDS::Channel, vantor_dds::reliable_keyed_qos, channel_listener>
      m_channel_topic;
  ospl_dds::consumer_topic<VantorDDS::Channel, vantor_dds::best_effort_qos, channel_listener>
      m_channel_rec_topic;
  ospl_dds::consumer_topic<VantorDDS::Channel_seq, vantor_dds::reliable_keyed_qos,
                           channel_seq_listener>
      m_channel_seq_topic;
  ospl_dds::consumer_topic<VantorDDS::Channel_seq, vantor_dds::best_effort_qos,
                           channel_seq_listener>
      m_channel_seq_rec_topic;
  ospl_dds::consumer_topic<VantorDDS::Command, vantor_dds::command_qos, command_listener>
      m_command_topic;
  ospl_dds::producer_topic<VantorDDS::Channel, vantor_dds::reliable_keyed_qos,
                           vantor_dds::TopicWriterListener>
      m_channel_producer;
  ospl_dds::producer_topic<VantorDDS::Command, vantor_dds::command_qos,
                           vantor_dds::TopicWriterListener>
      m_command_producer;
  std::unique_ptr<channel_listener> m_channel_listener;
  std::unique_ptr<channel_listener> m_channel_rec_listener;
  std::unique_ptr<channel_seq_listener> m_channel_seq_listener;
  std::unique_ptr<channel_seq_listener> m_channel_seq_rec_listener;
  std::unique_ptr<command_listener> m_command_listener;
  ospl_dds::DDSFramework* m_framework = nullptr;

 private:
  static constexpr const char* kLogger = "interpreter_dds_log";
};

}  // namespace interpreter_X5

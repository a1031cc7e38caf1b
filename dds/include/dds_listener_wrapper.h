// The listeners through which the DDS layer reacts to Cyclone.
//
// A reader listener takes, when Cyclone announces data, everything its
// reader holds (takes into the listener's own samples, repeated until the
// reader is empty), copies each valid sample into the server's own type,
// releases what Cyclone allocated in them and posts the batch to its
// application's SampleDispatcher; the application sees the samples on that
// one thread, in arrival order. Cyclone calls listeners synchronously on its
// receive threads, so nothing else happens there: no application work and no
// entity creation or deletion.
//
// Samples without valid data (a peer's dispose or unregister notice) are
// skipped silently: the reader QoS would ask for none, which Cyclone cannot
// set. Topic and writer listeners only log the status events.
//
// Threads: a listener is called by Cyclone, never two callbacks of one entity
// at once; its batch state is touched only inside on_data_available.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "dds/dds.h"
#include "dds_common.h"
#include "vantor_dds_qos.h"

namespace vantor_dds {

// Every status a listener of the system is attached for.
constexpr uint32_t kAllStatuses = 0x7FE7;

std::string reader_topic_name(dds_entity_t reader);
std::string writer_topic_name(dds_entity_t writer);
// The DDS standard's names of a QoS policy id and of a rejection reason.
std::string qos_policy_name(uint32_t id);
std::string rejected_reason_name(int reason);

// The status reports, shared by the reader listeners; prefix is "Reader: "
// or "DataReader: ".
namespace report {
void requested_deadline_missed(const log4cxx::LoggerPtr& log, const char* prefix,
                               const std::string& topic,
                               const dds_requested_deadline_missed_status_t& s);
void requested_incompatible_qos(const log4cxx::LoggerPtr& log, const char* prefix,
                                const std::string& topic,
                                const dds_requested_incompatible_qos_status_t& s);
void sample_rejected(const log4cxx::LoggerPtr& log, const char* prefix, const std::string& topic,
                     const dds_sample_rejected_status_t& s);
void liveliness_changed(const log4cxx::LoggerPtr& log, const char* prefix, const std::string& topic,
                        const dds_liveliness_changed_status_t& s);
void sample_lost(const log4cxx::LoggerPtr& log, const char* prefix, const std::string& topic,
                 const dds_sample_lost_status_t& s);
void subscription_matched(const log4cxx::LoggerPtr& log, const char* prefix,
                          const std::string& topic, const dds_subscription_matched_status_t& s);
}  // namespace report

// The read-mode delivery logs the state masks as the DDS standard numbers
// them (ALIVE 1, NOT_ALIVE_DISPOSED 2, NOT_ALIVE_NO_WRITERS 4; likewise
// sample and view states).
inline unsigned standard_mask(int cyclone_state) { return 1u << cyclone_state; }

// Whether App takes a sample with the time its writer stamped it and the
// time it reached this process.
template <typename App, typename T, typename = void>
struct takes_source_time : std::false_type {};
template <typename App, typename T>
struct takes_source_time<App, T,
                         std::void_t<decltype(std::declval<App&>().update(
                             std::declval<T*>(), dds_time_t(), dds_time_t()))>> : std::true_type {};

// The application-side hooks of a reader listener. handle_data_available
// runs on the application's dispatch thread; an App whose update also takes
// the sample's source time stamp and its arrival time gets them.
template <typename App, typename T, typename Qos>
struct OnDurabilityChangedMemberDispatcher {
  static void handle_data_available(App* app, dds_entity_t reader, log4cxx::LoggerPtr logger,
                                    T* sample, dds_time_t source_time = 0,
                                    dds_time_t arrival_time = 0) {
    if constexpr (takes_source_time<App, T>::value)
      app->update(sample, source_time, arrival_time);
    else
      app->update(sample);
  }
  static void handle_durability_changed(App* app, dds_entity_t reader, log4cxx::LoggerPtr logger,
                                        T* sample) {
    if (logger->isWarnEnabled())
      LOG4CXX_WARN(logger, "handle_durability_changed() called with topic name: "
                               << reader_topic_name(reader));
  }
  static void handle_requested_deadline_missed(App*, log4cxx::LoggerPtr, dds_entity_t,
                                               const dds_requested_deadline_missed_status_t&) {}
  static void handle_requested_incompatible_qos(App*, log4cxx::LoggerPtr, dds_entity_t,
                                                const dds_requested_incompatible_qos_status_t&) {}
  static void handle_sample_rejected(App*, log4cxx::LoggerPtr, dds_entity_t,
                                     const dds_sample_rejected_status_t&) {}
  static void handle_liveliness_changed(App*, log4cxx::LoggerPtr, dds_entity_t,
                                        const dds_liveliness_changed_status_t&) {}
  static void handle_sample_lost(App*, log4cxx::LoggerPtr, dds_entity_t,
                                 const dds_sample_lost_status_t&) {}
  static void handle_subscription_matched(App*, log4cxx::LoggerPtr, dds_entity_t,
                                          const dds_subscription_matched_status_t&) {}
};

// Owns a Cyclone listener whose callbacks reach the virtual operations of
// the object given as its argument.
class ListenerHandle {
 public:
  explicit ListenerHandle(void* arg) : m_listener(dds_create_listener(arg)) {}
  ~ListenerHandle() { dds_delete_listener(m_listener); }
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;
  dds_listener_t* get() const { return m_listener; }

 private:
  dds_listener_t* m_listener;
};

template <typename T>
class ReaderListener {
 public:
  typedef typename ospl_dds::TypeSupport<T>::c_type c_type;
  // Samples of one take; "everything" is several takes of this many.
  static constexpr int32_t kBatch = 8;

  ReaderListener()
      : m_logger(log4cxx::Logger::getLogger("generic_dds_listener")),
        m_samples(new c_type[kBatch]()),
        m_handle(this) {
    // Cyclone fills the listener's own samples: a loan would be cleared
    // whole (8 of 6 kB for a Channel) at every return, whatever one take held.
    for (int32_t i = 0; i < kBatch; ++i) m_data_seq[i] = &m_samples[i];
    dds_lset_requested_deadline_missed(m_handle.get(), &cb_requested_deadline_missed);
    dds_lset_requested_incompatible_qos(m_handle.get(), &cb_requested_incompatible_qos);
    dds_lset_sample_rejected(m_handle.get(), &cb_sample_rejected);
    dds_lset_liveliness_changed(m_handle.get(), &cb_liveliness_changed);
    dds_lset_data_available(m_handle.get(), &cb_data_available);
    dds_lset_subscription_matched(m_handle.get(), &cb_subscription_matched);
    dds_lset_sample_lost(m_handle.get(), &cb_sample_lost);
  }
  virtual ~ReaderListener() {
    if (m_taken) release_samples();
  }
  ReaderListener(const ReaderListener&) = delete;
  ReaderListener& operator=(const ReaderListener&) = delete;

  void set_logger(const char* name) { m_logger = log4cxx::Logger::getLogger(name); }
  const log4cxx::LoggerPtr& logger() const { return m_logger; }
  // The Cyclone listener to create the reader with.
  dds_listener_t* listener() const { return m_handle.get(); }

  // The next valid sample the reader holds (valid until release_samples), or
  // null once the reader is empty or the take failed.
  const c_type* take(dds_entity_t reader) {
    for (;;) {
      if (!m_taken) {
        const int32_t n = dds_take(reader, m_data_seq, m_info_seq, kBatch, kBatch);
        if (n == 0) return nullptr;
        if (n < 0) {
          const int code = ospl_dds::retcode(n);
          if (code != ospl_dds::retcode(DDS_RETCODE_NO_DATA) && m_logger->isErrorEnabled())
            LOG4CXX_ERROR(m_logger, "Topic Name: " << reader_topic_name(reader)
                                                   << ": take failed with "
                                                   << ospl_dds::retcode_text(code));
          return nullptr;
        }
        m_length = static_cast<uint32_t>(n);
        m_index = 0;
        m_taken = true;
      }
      while (m_index < m_length) {
        const uint32_t i = m_index++;
        if (m_info_seq[i].valid_data) {
          m_source_time = m_info_seq[i].source_timestamp;
          return static_cast<const c_type*>(m_data_seq[i]);
        }
      }
      // A full batch may have left more behind.
      if (m_length < static_cast<uint32_t>(kBatch)) return nullptr;
      release_samples();
    }
  }

  // The read-mode counterpart: samples stay in the reader, marked read; the
  // first invalid sample ends the batch. instance_state gets the standard
  // mask of the returned sample's instance state (0 with null).
  const c_type* read(dds_entity_t reader, int& instance_state) {
    instance_state = 0;
    if (!m_taken) {
      const int32_t n =
          dds_read_mask(reader, m_data_seq, m_info_seq, kBatch, kBatch, DDS_NOT_READ_SAMPLE_STATE);
      if (n == 0) return nullptr;
      if (n < 0) {
        const int code = ospl_dds::retcode(n);
        if (code != ospl_dds::retcode(DDS_RETCODE_NO_DATA) && m_logger->isErrorEnabled()) {
          LOG4CXX_ERROR(m_logger, "Topic Name: " << reader_topic_name(reader));
          LOG4CXX_ERROR(m_logger, "read failed with " << ospl_dds::retcode_text(code));
        }
        return nullptr;
      }
      m_length = static_cast<uint32_t>(n);
      if (m_logger->isTraceEnabled()) {
        for (uint32_t i = 0; i < m_length; ++i)
          LOG4CXX_TRACE(m_logger,
                        "Got Sample with read valid_data: "
                            << (m_info_seq[i].valid_data ? 1 : 0)
                            << " -sample_state:" << standard_mask(m_info_seq[i].sample_state)
                            << " -view_state:" << standard_mask(m_info_seq[i].view_state)
                            << " -instance_state:" << standard_mask(m_info_seq[i].instance_state));
      }
      m_index = 0;
      m_taken = true;
    }
    if (m_index < m_length && m_info_seq[m_index].valid_data) {
      instance_state = static_cast<int>(standard_mask(m_info_seq[m_index].instance_state));
      m_source_time = m_info_seq[m_index].source_timestamp;
      return static_cast<const c_type*>(m_data_seq[m_index++]);
    }
    return nullptr;
  }

  // The time the writer stamped on the sample take or read returned last.
  dds_time_t source_time() const { return m_source_time; }

  // Frees what Cyclone allocated in the samples of the last take or read
  // and clears those samples, no others: Cyclone reuses what it finds in a
  // sample, and a union's old member must not be read as another one.
  void release_samples() {
    const uint32_t n = m_taken ? m_length : 0;
    m_taken = false;
    m_index = 0;
    m_length = 0;
    const dds_topic_descriptor_t* descriptor = ospl_dds::TypeSupport<T>::descriptor();
    for (uint32_t i = 0; i < n; ++i) {
      dds_sample_free(&m_samples[i], descriptor, DDS_FREE_CONTENTS);
      std::memset(static_cast<void*>(&m_samples[i]), 0, sizeof(c_type));
    }
  }

  virtual void on_requested_deadline_missed(dds_entity_t reader,
                                            const dds_requested_deadline_missed_status_t& s) {
    report::requested_deadline_missed(m_logger, "Reader: ", reader_topic_name(reader), s);
  }
  virtual void on_requested_incompatible_qos(dds_entity_t reader,
                                             const dds_requested_incompatible_qos_status_t& s) {
    report::requested_incompatible_qos(m_logger, "Reader: ", reader_topic_name(reader), s);
  }
  virtual void on_sample_rejected(dds_entity_t reader, const dds_sample_rejected_status_t& s) {
    report::sample_rejected(m_logger, "Reader: ", reader_topic_name(reader), s);
  }
  virtual void on_liveliness_changed(dds_entity_t reader,
                                     const dds_liveliness_changed_status_t& s) {
    report::liveliness_changed(m_logger, "Reader: ", reader_topic_name(reader), s);
  }
  virtual void on_data_available(dds_entity_t reader) = 0;
  virtual void on_subscription_matched(dds_entity_t reader,
                                       const dds_subscription_matched_status_t& s) {
    report::subscription_matched(m_logger, "Reader: ", reader_topic_name(reader), s);
  }
  virtual void on_sample_lost(dds_entity_t reader, const dds_sample_lost_status_t& s) {
    report::sample_lost(m_logger, "Reader: ", reader_topic_name(reader), s);
  }

 protected:
  log4cxx::LoggerPtr m_logger;

 private:
  static ReaderListener* self(void* arg) { return static_cast<ReaderListener*>(arg); }
  static void cb_requested_deadline_missed(dds_entity_t r,
                                           const dds_requested_deadline_missed_status_t s,
                                           void* arg) {
    self(arg)->on_requested_deadline_missed(r, s);
  }
  static void cb_requested_incompatible_qos(dds_entity_t r,
                                            const dds_requested_incompatible_qos_status_t s,
                                            void* arg) {
    self(arg)->on_requested_incompatible_qos(r, s);
  }
  static void cb_sample_rejected(dds_entity_t r, const dds_sample_rejected_status_t s, void* arg) {
    self(arg)->on_sample_rejected(r, s);
  }
  static void cb_liveliness_changed(dds_entity_t r, const dds_liveliness_changed_status_t s,
                                    void* arg) {
    self(arg)->on_liveliness_changed(r, s);
  }
  static void cb_data_available(dds_entity_t r, void* arg) { self(arg)->on_data_available(r); }
  static void cb_subscription_matched(dds_entity_t r, const dds_subscription_matched_status_t s,
                                      void* arg) {
    self(arg)->on_subscription_matched(r, s);
  }
  static void cb_sample_lost(dds_entity_t r, const dds_sample_lost_status_t s, void* arg) {
    self(arg)->on_sample_lost(r, s);
  }

  dds_time_t m_source_time = 0;         // of the sample take or read returned last
  std::unique_ptr<c_type[]> m_samples;  // zeroed whenever no take holds them
  dds_sample_info_t m_info_seq[kBatch];
  void* m_data_seq[kBatch] = {};
  uint32_t m_length = 0;
  bool m_taken = false;
  uint32_t m_index = 0;
  ListenerHandle m_handle;
};

template <typename T, typename App, typename Qos>
class DataReaderListener : public ReaderListener<T> {
  // One sample of a batch, as it reaches the application.
  struct entry {
    T sample;
    bool durability_changed = false;
    dds_time_t source_time = 0;
    // Taken on Cyclone's thread, as the sample came: the dispatch thread
    // may reach it much later on a loaded machine.
    dds_time_t arrival_time = 0;
  };

 public:
  typedef ReaderListener<T> base;
  typedef OnDurabilityChangedMemberDispatcher<App, T, Qos> dispatcher;
  typedef typename base::c_type c_type;

  // The samples reach the application on thread, never on Cyclone's.
  DataReaderListener(App* app, const char* logger, ospl_dds::SampleDispatcher& thread)
      : m_app(app), m_thread(thread) {
    this->set_logger(logger);
  }

  void set_durability_kind(int kind) { m_durability_kind = kind; }
  bool attach_topic(const char* name) {
    if (!m_topic_filter.empty() && m_topic_filter != name) return false;
    m_enabled = true;
    return true;
  }
  bool enabled() const { return m_enabled; }

  void on_data_available(dds_entity_t reader) override {
    if (m_app == nullptr) return;
    auto batch = std::make_shared<std::vector<entry>>();
    m_arrival_time = dds_time();
    if (m_durability_kind == 2) {
      int state = 0;
      while (const c_type* s = this->read(reader, state)) collect(reader, *s, state == 4, *batch);
    } else {
      while (const c_type* s = this->take(reader)) collect(reader, *s, false, *batch);
    }
    this->release_samples();
    if (batch->empty()) return;
    App* app = m_app;
    log4cxx::LoggerPtr logger = this->m_logger;
    auto deliver = [app, reader, logger, batch] {
      for (auto& e : *batch) {
        if (e.durability_changed)
          dispatcher::handle_durability_changed(app, reader, logger, &e.sample);
        dispatcher::handle_data_available(app, reader, logger, &e.sample, e.source_time,
                                          e.arrival_time);
      }
    };
    m_thread.post(std::move(deliver), batch->size());
  }

  void on_requested_deadline_missed(dds_entity_t reader,
                                    const dds_requested_deadline_missed_status_t& s) override {
    report::requested_deadline_missed(this->m_logger, "DataReader: ", reader_topic_name(reader), s);
    dispatcher::handle_requested_deadline_missed(m_app, this->m_logger, reader, s);
  }
  void on_requested_incompatible_qos(dds_entity_t reader,
                                     const dds_requested_incompatible_qos_status_t& s) override {
    report::requested_incompatible_qos(this->m_logger, "DataReader: ", reader_topic_name(reader),
                                       s);
    dispatcher::handle_requested_incompatible_qos(m_app, this->m_logger, reader, s);
  }
  void on_sample_rejected(dds_entity_t reader, const dds_sample_rejected_status_t& s) override {
    report::sample_rejected(this->m_logger, "DataReader: ", reader_topic_name(reader), s);
    dispatcher::handle_sample_rejected(m_app, this->m_logger, reader, s);
  }
  void on_liveliness_changed(dds_entity_t reader,
                             const dds_liveliness_changed_status_t& s) override {
    report::liveliness_changed(this->m_logger, "DataReader: ", reader_topic_name(reader), s);
    dispatcher::handle_liveliness_changed(m_app, this->m_logger, reader, s);
  }
  void on_subscription_matched(dds_entity_t reader,
                               const dds_subscription_matched_status_t& s) override {
    report::subscription_matched(this->m_logger, "DataReader: ", reader_topic_name(reader), s);
    dispatcher::handle_subscription_matched(m_app, this->m_logger, reader, s);
  }
  void on_sample_lost(dds_entity_t reader, const dds_sample_lost_status_t& s) override {
    report::sample_lost(this->m_logger, "DataReader: ", reader_topic_name(reader), s);
    dispatcher::handle_sample_lost(m_app, this->m_logger, reader, s);
  }

 private:
  void collect(dds_entity_t reader, const c_type& sample, bool durability_changed,
               std::vector<entry>& batch) {
    if (!m_enabled) return;  // taken all the same: consumed and dropped
    batch.emplace_back();
    std::string why;
    if (!ospl_dds::TypeSupport<T>::from_c(sample, batch.back().sample, why)) {
      batch.pop_back();
      if (this->m_logger->isWarnEnabled())
        LOG4CXX_WARN(this->m_logger,
                     "Topic Name: " << reader_topic_name(reader) << ": sample dropped: " << why);
      return;
    }
    batch.back().durability_changed = durability_changed;
    batch.back().source_time = this->source_time();
    batch.back().arrival_time = m_arrival_time;
  }

  App* m_app;
  int m_durability_kind = 0;
  std::string m_topic_filter;
  bool m_enabled = false;
  dds_time_t m_arrival_time = 0;  // of the samples on_data_available takes
  ospl_dds::SampleDispatcher& m_thread;
};

class TopicListener {
 public:
  explicit TopicListener(const char* logger);
  virtual ~TopicListener() = default;
  TopicListener(const TopicListener&) = delete;
  TopicListener& operator=(const TopicListener&) = delete;
  dds_listener_t* listener() const { return m_handle.get(); }

  virtual void on_inconsistent_topic(dds_entity_t topic, const dds_inconsistent_topic_status_t& s);

 private:
  log4cxx::LoggerPtr m_logger;
  ListenerHandle m_handle;
};

class TopicWriterListener {
 public:
  explicit TopicWriterListener(const char* logger);
  virtual ~TopicWriterListener() = default;
  TopicWriterListener(const TopicWriterListener&) = delete;
  TopicWriterListener& operator=(const TopicWriterListener&) = delete;
  dds_listener_t* listener() const { return m_handle.get(); }

  virtual void on_offered_deadline_missed(dds_entity_t writer,
                                          const dds_offered_deadline_missed_status_t& s);
  virtual void on_offered_incompatible_qos(dds_entity_t writer,
                                           const dds_offered_incompatible_qos_status_t& s);
  virtual void on_liveliness_lost(dds_entity_t writer, const dds_liveliness_lost_status_t& s);
  virtual void on_publication_matched(dds_entity_t writer,
                                      const dds_publication_matched_status_t& s);

 private:
  log4cxx::LoggerPtr m_logger;
  ListenerHandle m_handle;
};

}  // namespace vantor_dds

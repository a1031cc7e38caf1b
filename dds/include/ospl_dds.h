// The DDS wrappers over Cyclone's C API: a domain participant with one
// publisher and one subscriber in chosen partitions (DDSFramework), typed
// topics with their reader (consumer_topic) or writer (producer_topic), and
// the base of a DDS application (DDSApp).
//
// Every operation returns a DDS return code as a positive int (0 success;
// Cyclone's negative codes by their absolute value) or -1, and logs through
// log4cxx: the entities on "dds_log", topic registration on the logger the
// framework names. A line is built only when its level is enabled. The server
// never configures log4cxx; an embedding host or a test may.
//
// Ownership: a framework owns its participant, publisher and subscriber; a
// topic wrapper owns its topic, reader or writer and the topic and writer
// listeners it made; a reader listener belongs to the caller, which detaches
// it (unregister_listener) before deleting it. Deleting a framework deletes
// only its own participant, never other entities of the process.
//
// Threads: creation and deletion on the owner's thread; no locks here.
// Cyclone calls the listeners on its own threads (dds_listener_wrapper.h).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "dds/dds.h"
#include "dds_common.h"
#include "dds_listener_wrapper.h"

namespace ospl_dds {

log4cxx::LoggerPtr dds_log();

class DomainParticipant {
 public:
  DomainParticipant() = default;
  ~DomainParticipant();
  DomainParticipant(const DomainParticipant&) = delete;
  DomainParticipant& operator=(const DomainParticipant&) = delete;

  // 0, or 6 (NOT_ENABLED) when Cyclone refused the participant. The domain
  // is made with domain_config(CYCLONEDDS_URI) when the process has none yet.
  int create_domain_participant(int domain);
  // The same with the configuration to make the domain with (null: Cyclone's
  // own choice, which reads CYCLONEDDS_URI). A domain made with one is shared
  // by every participant of these wrappers in it and deleted with the last
  // of them, unless participants made elsewhere still live in it.
  int create_domain_participant(int domain, const char* config);
  int delete_participant();
  dds_entity_t participant() const { return m_participant; }

 protected:
  dds_entity_t m_participant = 0;

 private:
  int m_domain = -1;  // the made domain this participant shares, or -1
};

struct DomainParticipantDeleter {
  int operator()(dds_entity_t participant) const;
};

class Publisher {
 public:
  Publisher() = default;
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  int create_publisher(DomainParticipant* owner, const std::vector<std::string>& partitions);
  int delete_publisher(DomainParticipant* owner);
  dds_entity_t publisher() const { return m_dds_publisher; }

 private:
  DomainParticipant* m_participant = nullptr;
  dds_entity_t m_dds_publisher = 0;
};

class Subscriber {
 public:
  Subscriber() = default;
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  int create_subscriber(DomainParticipant* owner, const std::vector<std::string>& partitions);
  int delete_subscriber(DomainParticipant* owner);
  dds_entity_t subscriber() const { return m_dds_subscriber; }

 private:
  DomainParticipant* m_participant = nullptr;
  dds_entity_t m_dds_subscriber = 0;
};

// A participant with one publisher, one subscriber and a name, which the
// topic wrappers use as their logger's name.
class DDSFramework : public DomainParticipant {
 public:
  DDSFramework();
  ~DDSFramework();

  // Participant, then publisher, then subscriber; 0 or -1.
  int init(int domain, const std::vector<std::string>& partitions);
  void set_name(const char* name);
  const char* name() const { return m_name.c_str(); }

  dds_entity_t publisher() const { return m_publisher.publisher(); }
  dds_entity_t subscriber() const { return m_subscriber.subscriber(); }

 private:
  Publisher m_publisher;
  Subscriber m_subscriber;
  std::string m_name;
};

template <typename T>
class TopicImpl {
 public:
  typedef TypeSupport<T> type_support;
  typedef typename type_support::c_type c_type;

  TopicImpl() : m_typeSupport(type_support::descriptor()) {}
  ~TopicImpl() {
    if (m_topic > 0) delete_topic(dds_get_parent(m_topic));
  }
  TopicImpl(const TopicImpl&) = delete;
  TopicImpl& operator=(const TopicImpl&) = delete;

  std::string type_name() const { return m_typeSupport->m_typename; }
  // Cyclone registers a type with its topic; what is left to check is that
  // the participant is one.
  int register_type(dds_entity_t participant) const {
    if (participant <= 0) return retcode(DDS_RETCODE_BAD_PARAMETER);
    dds_domainid_t id;
    return retcode(dds_get_domainid(participant, &id));
  }
  int delete_topic(dds_entity_t participant) {
    if (m_topic <= 0) return 0;
    const int cleared = retcode(dds_set_listener(m_topic, nullptr));
    if (cleared != 0)
      LOG4CXX_ERROR(dds_log(), "Error clearing topic listener: " << retcode_text(cleared));
    if (participant <= 0) return cleared;
    const int code = retcode(dds_delete(m_topic));
    m_topic = 0;
    if (code != 0) LOG4CXX_ERROR(dds_log(), "Can't delete topic: " << retcode_text(code));
    return code;
  }
  dds_entity_t topic() const { return m_topic; }

 protected:
  // Type registration and the topic, with a new topic listener.
  int make_topic(const char* name, DDSFramework* framework, vantor_dds::TopicListener*& listener) {
    log4cxx::LoggerPtr log = log4cxx::Logger::getLogger(framework->name());
    const int rc = register_type(framework->participant());
    if (rc != 0) {
      LOG4CXX_ERROR(log, "register_type() failed for " << name << " " << retcode_text(rc));
      return -1;
    }
    listener = new vantor_dds::TopicListener(framework->name());
    const dds_entity_t topic = dds_create_topic(framework->participant(), m_typeSupport, name,
                                                nullptr, listener->listener());
    if (topic < 0) {
      LOG4CXX_ERROR(log, "create_topic() failed " << name);
      return -1;
    }
    m_topic = topic;
    return 0;
  }

  dds_entity_t m_topic = 0;
  const dds_topic_descriptor_t* m_typeSupport;
};

template <typename T, typename Qos, typename Listener>
class consumer_topic : public TopicImpl<T>, public Qos {
 public:
  consumer_topic() = default;
  ~consumer_topic() {
    if (m_datareader > 0) delete_reader(dds_get_parent(m_datareader));
    if (this->m_topic > 0) this->delete_topic(dds_get_parent(this->m_topic));
    delete m_topicListener;
    m_topicListener = nullptr;
  }

  int init(const char* name, DDSFramework* framework) {
    return this->make_topic(name, framework, m_topicListener);
  }

  int custom_register_topic(const char* name, DDSFramework* framework, Listener* listener) {
    const int rc = init(name, framework);
    if (rc != 0) return rc;
    log4cxx::LoggerPtr log = log4cxx::Logger::getLogger(framework->name());
    const dds_entity_t subscriber = framework->subscriber();
    // Cyclone keeps no default reader QoS on a subscriber: its defaults are
    // those of an empty QoS. What can still fail is the subscriber itself.
    int check = retcode(DDS_RETCODE_BAD_PARAMETER);
    if (subscriber > 0) {
      const dds_entity_t parent = dds_get_parent(subscriber);
      check = parent < 0 ? retcode(parent) : 0;
    }
    if (check != 0) {
      LOG4CXX_ERROR(log, "subscriber->get_default_datareader_qos() failed for "
                             << name << " " << retcode_text(check));
      return -1;
    }
    dds_qos_t* qos = dds_create_qos();
    this->set_reader_qos(qos);
    if (log->isTraceEnabled()) {
      int32_t samples = -1, instances = -1, per_instance = -1;
      dds_qget_resource_limits(qos, &samples, &instances, &per_instance);
      LOG4CXX_TRACE(log, "resource max samples: " << samples << " max instances: " << instances
                                                  << " max samples per instance: " << per_instance);
    }
    if (listener != nullptr) {
      listener->set_durability_kind(this->durability_kind());
      listener->attach_topic(name);
    }
    const dds_entity_t reader = dds_create_reader(
        subscriber, this->m_topic, qos, listener != nullptr ? listener->listener() : nullptr);
    dds_delete_qos(qos);
    if (reader < 0) {
      LOG4CXX_ERROR(log, "create_datareader() failed " << name);
      return -1;
    }
    m_datareader = reader;
    LOG4CXX_DEBUG(log, "Subscriber topic " << name << " created");
    return 0;
  }

  // The reader stops calling its listener; a callback already running ends
  // before this returns.
  void unregister_listener() {
    if (m_datareader <= 0) return;
    const int code = retcode(dds_set_listener(m_datareader, nullptr));
    if (code != 0)
      LOG4CXX_ERROR(dds_log(), "Error clearing data reader listener: " << retcode_text(code));
  }

  int delete_reader(dds_entity_t subscriber) {
    if (m_datareader <= 0) return 0;
    const int cleared = retcode(dds_set_listener(m_datareader, nullptr));
    if (cleared != 0)
      LOG4CXX_ERROR(dds_log(), "Error clearing data reader listener: " << retcode_text(cleared));
    if (subscriber <= 0) return cleared;
    LOG4CXX_TRACE(dds_log(), "Deleting data reader.");
    const int code = retcode(dds_delete(m_datareader));
    m_datareader = 0;
    if (code != 0) LOG4CXX_ERROR(dds_log(), "Can't delete reader: " << retcode_text(code));
    return code;
  }

  dds_entity_t reader() const { return m_datareader; }

 private:
  dds_entity_t m_datareader = 0;
  vantor_dds::TopicListener* m_topicListener = nullptr;
};

}  // namespace ospl_dds

namespace vantor_dds {

// One publication: register the sample's instance, write, wait up to
// ackWindow for every matched reliable reader to acknowledge, dispose,
// unregister. The first non-zero code of write, wait, dispose and
// unregister (10, TIMEOUT, when the acknowledgements did not all come); 1
// when the instance could not be registered.
int writeSample(dds_entity_t writer, const void* sample, dds_duration_t ackWindow);
// The publication of a sample whose lifespan is ackWindow: write, with the
// time of the call as its source time stamp, and wait for the
// acknowledgements as above; 10 (TIMEOUT) as well when the wait ended no
// earlier than the sample's expiry, which also ends it: by then the writer
// has let go of the sample and sends it to nobody again. The instance stays
// registered: Cyclone 0.10.2 crashes when an unacknowledged sample of an
// unregistered instance expires.
int writeExpiringSample(dds_entity_t writer, const void* sample, dds_duration_t ackWindow);

}  // namespace vantor_dds

namespace ospl_dds {

template <typename T, typename Qos, typename Listener>
class producer_topic : public TopicImpl<T>, public Qos {
 public:
  typedef typename TopicImpl<T>::c_type c_type;

  producer_topic() = default;
  ~producer_topic() {
    if (m_datawriter > 0) delete_writer(dds_get_parent(m_datawriter));
    delete m_dataWriterListener;
    m_dataWriterListener = nullptr;
    if (this->m_topic > 0) this->delete_topic(dds_get_parent(this->m_topic));
    delete m_topicListener;
    m_topicListener = nullptr;
  }

  int custom_register_topic(const char* name, DDSFramework* framework) {
    return custom_register_topic(name, framework, nullptr);
  }
  int custom_register_topic(const char* name, DDSFramework* framework, Listener* listener) {
    m_log = log4cxx::Logger::getLogger(framework->name());
    if (framework->participant() <= 0) {
      LOG4CXX_ERROR(m_log, "custom_register_topic() failed " << name << " domain pointer NULL");
      return -1;
    }
    if (this->make_topic(name, framework, m_topicListener) != 0) return -1;
    dds_qos_t* qos = dds_create_qos();
    this->set_writer_qos(qos);
    Listener* writerListener = listener;
    if (writerListener == nullptr)
      writerListener = m_dataWriterListener = new Listener(framework->name());
    const dds_entity_t writer =
        dds_create_writer(framework->publisher(), this->m_topic, qos, writerListener->listener());
    dds_delete_qos(qos);
    if (writer < 0) {
      LOG4CXX_ERROR(m_log, "create_datawriter() failed " << name);
      return -1;
    }
    m_datawriter = writer;
    m_topic_writer = writer;  // Cyclone's writers are typed by their topic
    LOG4CXX_DEBUG(m_log, "Publisher topic " << name << " created");
    return 0;
  }

  int delete_writer(dds_entity_t publisher) {
    if (m_datawriter <= 0) return 0;
    const int cleared = retcode(dds_set_listener(m_datawriter, nullptr));
    if (cleared != 0)
      LOG4CXX_ERROR(dds_log(), "Error clearing data writer listener: " << retcode_text(cleared));
    if (publisher <= 0) return cleared;
    LOG4CXX_TRACE(dds_log(), "Deleting data writer.");
    const int code = retcode(dds_delete(m_datawriter));
    m_datawriter = 0;
    m_topic_writer = 0;
    if (code != 0) LOG4CXX_ERROR(dds_log(), "Can't delete writer: " << retcode_text(code));
    return code;
  }

  // 9 (ALREADY_DELETED) without a writer, else the code of the publication.
  // The sample is converted at this boundary, trimmed to the type's bounds.
  int write(const T& sample) {
    if (m_datawriter <= 0) return retcode(DDS_RETCODE_ALREADY_DELETED);
    c_type c;
    std::memset(&c, 0, sizeof c);
    std::string note;
    TypeSupport<T>::to_c(sample, c, note);
    if (!note.empty() && m_log->isWarnEnabled())
      LOG4CXX_WARN(m_log, "Topic Name: " << topic_name() << ": " << note);
    const int code = Qos::kExpiresWithAckWindow
                         ? vantor_dds::writeExpiringSample(m_topic_writer, &c, Qos::kAckWindow)
                         : vantor_dds::writeSample(m_topic_writer, &c, Qos::kAckWindow);
    TypeSupport<T>::free_c(c);
    return code;
  }

  std::string topic_name() const {
    char name[256] = "";
    if (this->m_topic > 0) dds_get_name(this->m_topic, name, sizeof name);
    return name;
  }

  dds_entity_t writer() const { return m_datawriter; }

 private:
  dds_entity_t m_topic_writer = 0;
  dds_entity_t m_datawriter = 0;
  vantor_dds::TopicListener* m_topicListener = nullptr;
  Listener* m_dataWriterListener = nullptr;
  log4cxx::LoggerPtr m_log = dds_log();
};

// The base of a DDS application: its object, domain, partitions, own
// framework and the dispatch thread on which its reader listeners deliver.
template <typename T>
class DDSApp {
 public:
  explicit DDSApp(int domain_id = 0) : m_domain_id(domain_id), m_partitions(1, std::string()) {}
  virtual ~DDSApp() { m_dispatcher.close(); }
  DDSApp(const DDSApp&) = delete;
  DDSApp& operator=(const DDSApp&) = delete;

  // Own participant in m_domain_id with the given partitions, then the
  // application's listeners and topics.
  bool init(T* app, const char* name, const std::vector<std::string>& partitions) {
    m_partitions = partitions;
    m_dds_framework.set_name(name);
    if (m_dds_framework.init(m_domain_id, m_partitions) != 0) return false;
    return create_app(app);
  }
  bool create_app(T* app) {
    m_app = app;
    if (create_app_listeners(app) != 0 || create_app_topics() != 0) {
      m_app = nullptr;
      return false;
    }
    m_initialised = true;
    return true;
  }

  virtual int create_app_topics() = 0;
  virtual int create_app_listeners(T* app) = 0;

  T* m_app = nullptr;
  int m_domain_id;
  std::vector<std::string> m_partitions;
  DDSFramework m_dds_framework;
  bool m_initialised = false;
  SampleDispatcher m_dispatcher;
};

}  // namespace ospl_dds

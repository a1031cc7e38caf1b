/*
 * Manages the lifetime of Cyclone DDS participants, publishers and subscribers, and writes samples
 * with a bounded wait for acknowledgement. DDSFramework::init makes the participant, then the
 * publisher and subscriber inside it; its destructor takes them down in the opposite direction.
 * Domains created with a configuration are kept in a process-wide table under a mutex and counted
 * per participant, so the last one released can delete the domain. Handles above 0 mean a live
 * entity, and the delete methods do nothing and return 0 without one. The two write functions
 * stand apart and work on a writer handle given by the caller.
 */
#include "ospl_dds.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace ospl_dds {

// The function-local static is set up once, on first use, and thread-safely, so this also works
// when called during another file's static initialization.
log4cxx::LoggerPtr dds_log() {
  static const log4cxx::LoggerPtr s_log = log4cxx::Logger::getLogger("dds_log");
  return s_log;
}

// --- participant -------------------------------------------------------------

namespace {

// The domains made with a configuration, by id: Cyclone keeps such a domain
// until it is deleted, where one made by a participant goes with its last
// participant.
struct MadeDomain {
  dds_entity_t handle;
  // Participants counted by acquireDomain and not yet released. It can be 0 while the entry stays,
  // when participants made elsewhere still live in the domain.
  int users;
};
// Allocated and never freed, like the map below, so a participant destroyed during static
// destruction can still release its domain.
std::mutex& domainsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<int, MadeDomain>& madeDomains() {
  static auto* domains = new std::map<int, MadeDomain>;
  return *domains;
}

// With a null array and size 0 the call just returns the number of children. An error is negative
// and so counts as no participants.
bool holdsParticipants(dds_entity_t domain) {
  return dds_get_children(domain, nullptr, 0) > 0;
}

// True when a participant about to be made in domain shares a made domain.
bool acquireDomain(int domain, const char* config) {
  // Without a configuration no domain is made or counted: the participant brings its domain into
  // being itself, and the caller has nothing to release.
  if (config == nullptr) return false;
  std::lock_guard<std::mutex> lock(domainsMutex());
  auto found = madeDomains().find(domain);
  if (found != madeDomains().end()) {
    if (found->second.users > 0 || holdsParticipants(found->second.handle)) {
      // Counted before the participant exists, so a release on another thread cannot delete the
      // domain in between. If creation then fails, the caller gives the count back.
      ++found->second.users;
      return true;
    }
    // Left empty by participants made elsewhere: made again with today's
    // configuration.
    dds_delete(found->second.handle);
    madeDomains().erase(found);
  }
  const dds_entity_t handle = dds_create_domain(static_cast<dds_domainid_t>(domain), config);
  // Refused: the domain exists already (made by a participant from outside
  // these wrappers) and is joined as it is.
  if (handle < 0) return false;
  madeDomains()[domain] = MadeDomain{handle, 1};
  return true;
}

void releaseDomain(int domain) {
  std::lock_guard<std::mutex> lock(domainsMutex());
  auto found = madeDomains().find(domain);
  // The decrement is part of the test. With two participants in domain 5, the first release goes
  // from 2 to 1 and returns; the second reaches 0 and goes on to delete the domain.
  if (found == madeDomains().end() || --found->second.users > 0) return;
  // Deleting the domain would take others' participants with it. The entry stays with 0 users, for
  // acquireDomain to join or replace later.
  if (holdsParticipants(found->second.handle)) return;
  dds_delete(found->second.handle);
  madeDomains().erase(found);
}

}  // namespace

DomainParticipant::~DomainParticipant() { delete_participant(); }

// The environment is read at each call, so a changed CYCLONEDDS_URI affects only domains created
// afterwards.
int DomainParticipant::create_domain_participant(int domain) {
  return create_domain_participant(domain, domain_config(std::getenv("CYCLONEDDS_URI")));
}

// Call it only while no participant is held, as DDSFramework::init does: the stored handle is
// simply overwritten. A failed creation returns the same code whatever the cause.
int DomainParticipant::create_domain_participant(int domain, const char* config) {
  log4cxx::LoggerPtr log = dds_log();
  LOG4CXX_INFO(log, "Creating Participant for domain id: " << domain);
  const bool shared = acquireDomain(domain, config);
  dds_qos_t* qos = dds_create_qos();
  const dds_entity_t participant =
      dds_create_participant(static_cast<dds_domainid_t>(domain), qos, nullptr);
  dds_delete_qos(qos);
  if (participant < 0) {
    if (shared) releaseDomain(domain);
    LOG4CXX_ERROR(log, "create_participant failed!!  for domain " << domain);
    return retcode(DDS_RETCODE_NOT_ENABLED);
  }
  m_participant = participant;
  // -1 records that there is no domain count to give back, which delete_participant relies on.
  m_domain = shared ? domain : -1;
  LOG4CXX_INFO(log, "Created Participant at: " << participant);
  return 0;
}

// A failure to clear the listener is logged but does not stop the deletion; only the deletion's
// own result is returned.
int DomainParticipantDeleter::operator()(dds_entity_t participant) const {
  if (participant <= 0) return 0;
  log4cxx::LoggerPtr log = dds_log();
  const int cleared = retcode(dds_set_listener(participant, nullptr));
  if (cleared != 0)
    LOG4CXX_ERROR(log, "Error clearing participant listener: " << retcode_text(cleared));
  // Deleting a participant deletes what it contains.
  const int code = retcode(dds_delete(participant));
  if (code != 0)
    LOG4CXX_ERROR(log, "Can't delete participant: " << retcode_text(code));
  else
    LOG4CXX_INFO(log, "Deleted Participant at: " << participant);
  return code;
}

// On failure both members stay as they are, so the call can be repeated. The participant must go
// before releaseDomain, which would otherwise find it among the domain's children and keep the
// domain. A second call after success releases nothing twice.
int DomainParticipant::delete_participant() {
  const int code = DomainParticipantDeleter()(m_participant);
  if (code != 0) return code;
  m_participant = 0;
  if (m_domain >= 0) releaseDomain(m_domain);
  m_domain = -1;
  return 0;
}

// --- publisher and subscriber --------------------------------------------------

namespace {

// The caller owns the returned QoS and must delete it. An empty list leaves the partition policy
// unset, which means the default partition.
dds_qos_t* partitionQos(const std::vector<std::string>& partitions) {
  dds_qos_t* qos = dds_create_qos();
  if (!partitions.empty()) {
    std::vector<const char*> names;
    for (const auto& p : partitions) names.push_back(p.c_str());
    // The names point into the caller's strings; that is enough because Cyclone copies them into
    // the QoS during this call.
    dds_qset_partition(qos, static_cast<uint32_t>(names.size()), names.data());
  }
  return qos;
}

// What a publisher or subscriber holds: its writers or readers.
int deleteChildren(dds_entity_t entity) {
  dds_entity_t children[64];
  for (;;) {
    const dds_return_t n = dds_get_children(entity, children, 64);
    if (n < 0) return retcode(n);
    if (n == 0) return 0;
    // The call returns the full number of children even when the array is smaller. With 100
    // children, the first pass deletes 64, the second 36, and the third sees 0 and ends the loop.
    const int count = n > 64 ? 64 : n;
    for (int i = 0; i < count; ++i) {
      const int code = retcode(dds_delete(children[i]));
      // A child that has gone since the listing counts as deleted; another error ends the loop,
      // which could otherwise list the same child forever.
      if (code != 0 && code != retcode(DDS_RETCODE_ALREADY_DELETED)) return code;
    }
  }
}

}  // namespace

// Uses the owner remembered at creation, which must therefore still exist at this point.
Publisher::~Publisher() {
  if (m_dds_publisher > 0) delete_publisher(m_participant);
}

// With a publisher already held, the call succeeds at once and the new partitions are ignored. The
// owner must not be null and should hold a participant.
int Publisher::create_publisher(DomainParticipant* owner,
                                const std::vector<std::string>& partitions) {
  if (m_dds_publisher > 0) return 0;  // made once per framework
  dds_qos_t* qos = partitionQos(partitions);
  LOG4CXX_TRACE(dds_log(), "Creating publisher (3).");
  const dds_entity_t publisher = dds_create_publisher(owner->participant(), qos, nullptr);
  dds_delete_qos(qos);
  if (publisher < 0) {
    LOG4CXX_ERROR(dds_log(), "create_publisher() failed");
    return -1;
  }
  m_dds_publisher = publisher;
  m_participant = owner;
  return 0;
}

int Publisher::delete_publisher(DomainParticipant* owner) {
  if (m_dds_publisher <= 0) return 0;
  log4cxx::LoggerPtr log = dds_log();
  const int cleared = retcode(dds_set_listener(m_dds_publisher, nullptr));
  if (cleared != 0)
    LOG4CXX_ERROR(log, "Error clearing publisher listener: " << retcode_text(cleared));
  // The writers go first, so a failure there is reported while the publisher and its handle are
  // still intact.
  int code = deleteChildren(m_dds_publisher);
  if (code != 0) {
    LOG4CXX_ERROR(log, "Can't delete publisher: " << retcode_text(code));
    return code;
  }
  if (owner == nullptr || owner->participant() <= 0) return 0;
  LOG4CXX_TRACE(log, "Deleting publisher.");
  code = retcode(dds_delete(m_dds_publisher));
  if (code != 0) {
    LOG4CXX_ERROR(log, "Can't delete publisher: " << retcode_text(code));
    return code;
  }
  m_dds_publisher = 0;
  m_participant = nullptr;
  return 0;
}

Subscriber::~Subscriber() {
  if (m_dds_subscriber > 0) delete_subscriber(m_participant);
}

int Subscriber::create_subscriber(DomainParticipant* owner,
                                  const std::vector<std::string>& partitions) {
  if (m_dds_subscriber > 0) return 0;
  dds_qos_t* qos = partitionQos(partitions);
  const dds_entity_t subscriber = dds_create_subscriber(owner->participant(), qos, nullptr);
  dds_delete_qos(qos);
  if (subscriber < 0) {
    LOG4CXX_ERROR(dds_log(), "create_subscriber() failed");
    return -1;
  }
  m_dds_subscriber = subscriber;
  m_participant = owner;
  return 0;
}

// Same sequence as delete_publisher, with readers as the children.
int Subscriber::delete_subscriber(DomainParticipant* owner) {
  if (m_dds_subscriber <= 0) return 0;
  log4cxx::LoggerPtr log = dds_log();
  const int cleared = retcode(dds_set_listener(m_dds_subscriber, nullptr));
  if (cleared != 0)
    LOG4CXX_ERROR(log, "Error clearing subscriber listener: " << retcode_text(cleared));
  int code = deleteChildren(m_dds_subscriber);
  if (code != 0) {
    LOG4CXX_ERROR(log, "Can't delete subscriber: " << retcode_text(code));
    return code;
  }
  if (owner == nullptr || owner->participant() <= 0) return 0;
  LOG4CXX_TRACE(log, "Deleting subscriber.");
  code = retcode(dds_delete(m_dds_subscriber));
  if (code != 0) {
    LOG4CXX_ERROR(log, "Can't delete subscriber: " << retcode_text(code));
    return code;
  }
  m_dds_subscriber = 0;
  m_participant = nullptr;
  return 0;
}

// --- framework ---------------------------------------------------------------

DDSFramework::DDSFramework() : m_name("dds_log") {}

// The publisher and subscriber need a live participant to be deleted, so the participant goes
// last.
DDSFramework::~DDSFramework() {
  m_publisher.delete_publisher(this);
  m_subscriber.delete_subscriber(this);
  delete_participant();
}

// Each step skips what already exists, so after a partial failure a second call makes only what is
// missing. A different domain passed then has no effect on a participant already held.
int DDSFramework::init(int domain, const std::vector<std::string>& partitions) {
  if (m_participant <= 0 && create_domain_participant(domain) != 0) return -1;
  if (m_publisher.create_publisher(this, partitions) != 0) return -1;
  if (m_subscriber.create_subscriber(this, partitions) != 0) return -1;
  return 0;
}

void DDSFramework::set_name(const char* name) { m_name = name != nullptr ? name : ""; }

}  // namespace ospl_dds

namespace vantor_dds {

// Sends a sample for a short-lived instance: registers it, writes, waits for the readers, then
// disposes and unregisters it. Registration supplies the handle the last two steps need.
int writeSample(dds_entity_t writer, const void* sample, dds_duration_t ackWindow) {
  dds_instance_handle_t handle = 0;
  if (dds_register_instance(writer, &handle, sample) < 0 || handle == 0)
    return ospl_dds::retcode(DDS_RETCODE_ERROR);
  const int written = ospl_dds::retcode(dds_write(writer, sample));
  // Waiting before the dispose gives readers the window to acknowledge the sample before its
  // instance is marked as gone. A failed write skips the wait.
  const int waited = written == 0 ? ospl_dds::retcode(dds_wait_for_acks(writer, ackWindow)) : 0;
  const int disposed = ospl_dds::retcode(dds_dispose_ih(writer, handle));
  const int unregistered = ospl_dds::retcode(dds_unregister_instance_ih(writer, handle));
  // Clean-up has run regardless, and the earliest failure wins: a timed-out wait followed by a
  // failed dispose returns the timeout.
  for (int code : {written, waited, disposed, unregistered})
    if (code != 0) return code;
  return 0;
}

int writeExpiringSample(dds_entity_t writer, const void* sample, dds_duration_t ackWindow) {
  // Stamped with the start of its window: a reader tells by the stamp alone
  // whether a sample reached it past that window.
  const dds_time_t before = dds_time();
  // The clock was read before the write, so time spent in this call counts against the window too.
  const int written = ospl_dds::retcode(dds_write_ts(writer, sample, before));
  if (written != 0) return written;
  const int waited = ospl_dds::retcode(dds_wait_for_acks(writer, ackWindow));
  if (waited != 0) return waited;
  // The writer also lets go of a sample when it expires: only an end of the
  // wait before then is the readers' acknowledgement.
  if (dds_time() - before >= ackWindow) return ospl_dds::retcode(DDS_RETCODE_TIMEOUT);
  return 0;
}

}  // namespace vantor_dds

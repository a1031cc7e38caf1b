/*
 * Turns DDS status changes into log4cxx lines. A topic or writer status arrives at a plain
 * callback, which casts its argument back to the listener object and calls the matching method;
 * that method tests the log level, looks up the topic name and writes the text. The functions in
 * report do the same for reader statuses, but take the logger, a prefix and an already looked-up
 * topic name from their caller. Both sides name an incompatible policy through qos_policy_name.
 * The listeners hold no counts of their own: the figures printed come straight from the status
 * record.
 */
#include "dds_listener_wrapper.h"

namespace vantor_dds {

namespace {

// Asks for the entity's topic first and then for that topic's name. A failure of either step gives
// an empty string, so a log line then just lacks the name.
std::string topic_of(dds_entity_t entity) {
  const dds_entity_t topic = dds_get_topic(entity);
  if (topic < 0) return std::string();
  // Room for 255 characters and the terminator. dds_get_name cuts a longer name and still
  // terminates it, so the buffer can be returned as a string directly.
  char name[256];
  if (dds_get_name(topic, name, sizeof name) < 0) return std::string();
  return name;
}

// Indexed by policy id, so the order carries the meaning: entry 0 is the invalid id, entry 11 is
// reliability. Adding or dropping a name in the middle would mislabel the ids after it.
const char* const kPolicyNames[] = {
    "DDS_INVALID_QOS_POLICY_ID",
    "DDS_USERDATA_QOS_POLICY_ID",
    "DDS_DURABILITY_QOS_POLICY_ID",
    "DDS_PRESENTATION_QOS_POLICY_ID",
    "DDS_DEADLINE_QOS_POLICY_ID",
    "DDS_LATENCYBUDGET_QOS_POLICY_ID",
    "DDS_OWNERSHIP_QOS_POLICY_ID",
    "DDS_OWNERSHIPSTRENGTH_QOS_POLICY_ID",
    "DDS_LIVELINESS_QOS_POLICY_ID",
    "DDS_TIMEBASEDFILTER_QOS_POLICY_ID",
    "DDS_PARTITION_QOS_POLICY_ID",
    "DDS_RELIABILITY_QOS_POLICY_ID",
    "DDS_DESTINATIONORDER_QOS_POLICY_ID",
    "DDS_HISTORY_QOS_POLICY_ID",
    "DDS_RESOURCELIMITS_QOS_POLICY_ID",
    "DDS_ENTITYFACTORY_QOS_POLICY_ID",
    "DDS_WRITERDATALIFECYCLE_QOS_POLICY_ID",
    "DDS_READERDATALIFECYCLE_QOS_POLICY_ID",
    "DDS_TOPICDATA_QOS_POLICY_ID",
    "DDS_GROUPDATA_QOS_POLICY_ID",
    "DDS_TRANSPORTPRIORITY_QOS_POLICY_ID",
    "DDS_LIFESPAN_QOS_POLICY_ID",
};

// Indexed by the numeric rejection reason, 0 to 3. The range check in rejected_reason_name has the
// length as a literal 4, so the two must change together.
const char* const kRejectedNames[] = {
    "DDS_NOT_REJECTED!!",
    "DDS_REJECTED_BY_INSTANCES_LIMIT",
    "DDS_REJECTED_BY_SAMPLES_LIMIT",
    "DDS_REJECTED_BY_SAMPLES_PER_INSTANCE_LIMIT",
};

}  // namespace

std::string reader_topic_name(dds_entity_t reader) { return topic_of(reader); }
std::string writer_topic_name(dds_entity_t writer) { return topic_of(writer); }

// The id is unsigned, so one upper check covers the range. The table has 22 entries: 21 gives the
// lifespan name, 22 gives "DDS::UNKNOWN".
std::string qos_policy_name(uint32_t id) {
  if (id < sizeof kPolicyNames / sizeof kPolicyNames[0]) return kPolicyNames[id];
  return "DDS::UNKNOWN";
}

// The reason is signed, so negative values are turned away too before the lookup: 2 gives the
// samples limit, while -1 and 4 both give "Unknown".
std::string rejected_reason_name(int reason) {
  if (reason >= 0 && reason < 4) return kRejectedNames[reason];
  return "Unknown";
}

namespace report {

// The prefix is put directly before the method name, so it has to bring its own separator, as
// "TopicWriter: " does in the writer listener's lines.
void requested_deadline_missed(const log4cxx::LoggerPtr& log, const char* prefix,
                               const std::string& topic,
                               const dds_requested_deadline_missed_status_t& s) {
  if (!log->isWarnEnabled()) return;
  LOG4CXX_WARN(log, prefix << "on_requested_deadline_missed() called with topic name: " << topic);
  LOG4CXX_WARN(log, "  Total count of deadlines missed: " << static_cast<int32_t>(s.total_count));
  // The change counts from the previous report, the total from the start: 3 misses and then 2 more
  // give totals 3 and 5 with changes 3 and 2.
  LOG4CXX_WARN(log, "  Total count changed: " << s.total_count_change);
}

void requested_incompatible_qos(const log4cxx::LoggerPtr& log, const char* prefix,
                                const std::string& topic,
                                const dds_requested_incompatible_qos_status_t& s) {
  // One line: routed into a log of lines, three would come apart.
  if (!log->isWarnEnabled()) return;
  // The status names only the policy last found incompatible, so a second mismatch may appear only
  // once the first is cured. The number is printed beside the name so that an id beyond the table
  // can still be identified.
  LOG4CXX_WARN(log, prefix << "on_requested_incompatible_qos() called with topic name: " << topic
                           << " - a writer offers less than this reader requests: "
                           << qos_policy_name(s.last_policy_id) << " ("
                           << static_cast<int32_t>(s.last_policy_id)
                           << "); its samples are not received");
}

void sample_rejected(const log4cxx::LoggerPtr& log, const char* prefix, const std::string& topic,
                     const dds_sample_rejected_status_t& s) {
  if (!log->isWarnEnabled()) return;
  LOG4CXX_WARN(log, prefix << "on_sample_rejected() called with topic name: " << topic);
  // Instance handles are unsigned 64-bit values; printed as signed, one with its top bit set shows
  // as a negative number. Keep that in mind when comparing with handles logged elsewhere.
  LOG4CXX_WARN(log, "  Rejected instance: " << static_cast<int64_t>(s.last_instance_handle));
  LOG4CXX_WARN(log, "  Total cumulative count of all the samples that have been rejected: "
                        << static_cast<int32_t>(s.total_count));
  LOG4CXX_WARN(log, "  Incremental number of samples rejected: " << s.total_count_change);
  LOG4CXX_WARN(log, "  Reason rejected: " << rejected_reason_name(static_cast<int>(s.last_reason)));
}

// The two counts move separately: a writer that stops asserting its liveliness leaves the first
// and enters the second, so one call can carry an alive change of -1 and a not-alive change of 1.
void liveliness_changed(const log4cxx::LoggerPtr& log, const char* prefix, const std::string& topic,
                        const dds_liveliness_changed_status_t& s) {
  if (!log->isDebugEnabled()) return;
  LOG4CXX_DEBUG(log, prefix << "on_liveliness_changed() called with topic name: " << topic);
  LOG4CXX_DEBUG(log, "  Total number of currently alive DataWriter entities "
                         << static_cast<int32_t>(s.alive_count) << " (+" << s.alive_count_change
                         << ")");
  LOG4CXX_DEBUG(log, "  Total number of currently not alive DataWriter entities "
                         << static_cast<int32_t>(s.not_alive_count) << " (+"
                         << s.not_alive_count_change << ")");
}

void sample_lost(const log4cxx::LoggerPtr& log, const char* prefix, const std::string& topic,
                 const dds_sample_lost_status_t& s) {
  if (!log->isWarnEnabled()) return;
  LOG4CXX_WARN(log, prefix << "on_sample_lost() called with topic name: " << topic);
  LOG4CXX_WARN(log, "  Total count of samples lost " << static_cast<int32_t>(s.total_count) << " (+"
                                                     << s.total_count_change << ")");
}

// The total only grows, while the current count also falls when a writer goes: two writers matched
// and one gone again gives total 2, current 1.
void subscription_matched(const log4cxx::LoggerPtr& log, const char* prefix,
                          const std::string& topic, const dds_subscription_matched_status_t& s) {
  if (!log->isTraceEnabled()) return;
  LOG4CXX_TRACE(log, prefix << "on_subscription_matched() called with topic name: " << topic);
  LOG4CXX_TRACE(log, "  Total number of compatible DataWriters "
                         << static_cast<int32_t>(s.total_count) << " (+" << s.total_count_change
                         << ")");
  LOG4CXX_TRACE(log, "  Current number of compatible DataWriters "
                         << static_cast<int32_t>(s.current_count) << " (+" << s.current_count_change
                         << ")");
}

}  // namespace report

namespace {

// The cast from void* is unchecked, so arg must be exactly the pointer the listener was made with:
// a TopicListener here, a TopicWriterListener in the four callbacks below. The status is a
// by-value parameter, so the reference passed on is good only during the call.
void cb_inconsistent_topic(dds_entity_t topic, const dds_inconsistent_topic_status_t s, void* arg) {
  static_cast<TopicListener*>(arg)->on_inconsistent_topic(topic, s);
}
void cb_offered_deadline_missed(dds_entity_t w, const dds_offered_deadline_missed_status_t s,
                                void* arg) {
  static_cast<TopicWriterListener*>(arg)->on_offered_deadline_missed(w, s);
}
void cb_offered_incompatible_qos(dds_entity_t w, const dds_offered_incompatible_qos_status_t s,
                                 void* arg) {
  static_cast<TopicWriterListener*>(arg)->on_offered_incompatible_qos(w, s);
}
void cb_liveliness_lost(dds_entity_t w, const dds_liveliness_lost_status_t s, void* arg) {
  static_cast<TopicWriterListener*>(arg)->on_liveliness_lost(w, s);
}
void cb_publication_matched(dds_entity_t w, const dds_publication_matched_status_t s, void* arg) {
  static_cast<TopicWriterListener*>(arg)->on_publication_matched(w, s);
}

}  // namespace

// The handle is built with this object's address, which the callback casts back. The object must
// therefore stay where it is and outlive its use as a listener by any entity.
TopicListener::TopicListener(const char* logger)
    : m_logger(log4cxx::Logger::getLogger(logger)), m_handle(this) {
  dds_lset_inconsistent_topic(m_handle.get(), &cb_inconsistent_topic);
}

void TopicListener::on_inconsistent_topic(dds_entity_t topic,
                                          const dds_inconsistent_topic_status_t& s) {
  if (!m_logger->isWarnEnabled()) return;
  // Starts empty because the result of the lookup is not checked: if it fails, the lines are still
  // written, without a name.
  char name[256] = "";
  dds_get_name(topic, name, sizeof name);
  LOG4CXX_WARN(m_logger, "on_inconsistent_topic() called with topic name: " << name);
  LOG4CXX_WARN(m_logger, "Total count : " << static_cast<int32_t>(s.total_count));
  LOG4CXX_WARN(m_logger, "Total count changed: : " << s.total_count_change);
}

// Only a status with a setter call here reaches the object; handling another one takes a callback,
// a method and a line in this list.
TopicWriterListener::TopicWriterListener(const char* logger)
    : m_logger(log4cxx::Logger::getLogger(logger)), m_handle(this) {
  dds_lset_offered_deadline_missed(m_handle.get(), &cb_offered_deadline_missed);
  dds_lset_offered_incompatible_qos(m_handle.get(), &cb_offered_incompatible_qos);
  dds_lset_liveliness_lost(m_handle.get(), &cb_liveliness_lost);
  dds_lset_publication_matched(m_handle.get(), &cb_publication_matched);
}

void TopicWriterListener::on_offered_deadline_missed(
    dds_entity_t writer, const dds_offered_deadline_missed_status_t& s) {
  // Comes before the topic lookup, which takes two DDS calls, so a disabled level costs little in
  // the thread delivering the callback.
  if (!m_logger->isWarnEnabled()) return;
  LOG4CXX_WARN(m_logger, "TopicWriter: on_offered_deadline_missed() called with topic name: "
                             << writer_topic_name(writer));
  LOG4CXX_WARN(m_logger,
               "  Total count of deadlines missed: " << static_cast<int32_t>(s.total_count));
  LOG4CXX_WARN(m_logger, "  Total count changed: " << s.total_count_change);
}

// The writer's view of the mismatch that report::requested_incompatible_qos tells from the
// reader's. A best-effort writer facing a reliable reader, for example, is logged as
// DDS_RELIABILITY_QOS_POLICY_ID (11).
void TopicWriterListener::on_offered_incompatible_qos(
    dds_entity_t writer, const dds_offered_incompatible_qos_status_t& s) {
  if (!m_logger->isWarnEnabled()) return;
  LOG4CXX_WARN(m_logger, "TopicWriter: on_offered_incompatible_qos() called with topic name: "
                             << writer_topic_name(writer)
                             << " - a reader requests more than this writer offers: "
                             << qos_policy_name(s.last_policy_id) << " ("
                             << static_cast<int32_t>(s.last_policy_id)
                             << "); it receives nothing from this writer");
}

void TopicWriterListener::on_liveliness_lost(dds_entity_t writer,
                                             const dds_liveliness_lost_status_t& s) {
  if (!m_logger->isWarnEnabled()) return;
  LOG4CXX_WARN(m_logger, "TopicWriter: on_liveliness_lost() called with topic name: "
                             << writer_topic_name(writer));
  LOG4CXX_WARN(m_logger,
               "  Total count of liveliness lost: " << static_cast<int32_t>(s.total_count));
  LOG4CXX_WARN(m_logger, "  Total count changed: " << s.total_count_change);
}

// Prints the cumulative matches, not the current ones. A reader that goes away also triggers the
// callback, and the lines then show an unchanged total and a change of 0.
void TopicWriterListener::on_publication_matched(dds_entity_t writer,
                                                 const dds_publication_matched_status_t& s) {
  if (!m_logger->isTraceEnabled()) return;
  LOG4CXX_TRACE(m_logger, "TopicWriter: on_publication_matched() called with topic name: "
                              << writer_topic_name(writer));
  LOG4CXX_TRACE(m_logger,
                "  Total count of matched publications: " << static_cast<int32_t>(s.total_count));
  LOG4CXX_TRACE(m_logger, "  Total count changed: " << s.total_count_change);
}

}  // namespace vantor_dds

// The three QoS policy classes of the system's readers and writers. Each
// overwrites only the policies it names in a QoS that starts as Cyclone's
// default; everything else keeps that default. They hold no data.
//
// Cyclone has no counterpart of the "synchronous" reliability flag, which
// the readers would set, nor of invalid_sample_visibility: both are left out.
#pragma once

#include "dds/dds.h"

namespace vantor_dds {

// The settings every class shares.
struct qos_common {
  static void liveliness(dds_qos_t* qos) {
    dds_qset_liveliness(qos, DDS_LIVELINESS_AUTOMATIC, DDS_SECS(2));
  }
  static void reader_data_lifecycle(dds_qos_t* qos) {
    dds_qset_reader_data_lifecycle(qos, DDS_INFINITY, DDS_INFINITY);
  }
};

// Readers of "Channel" and "Channel_seq", the writer of "Channel".
class reliable_keyed_qos : public qos_common {
 public:
  // How long a publication waits for its readers' acknowledgements; its
  // samples do not expire.
  static constexpr dds_duration_t kAckWindow = DDS_MSECS(100);
  static constexpr bool kExpiresWithAckWindow = false;
  int durability_kind() const { return 1; }
  void set_reader_qos(dds_qos_t* qos) const {
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_latency_budget(qos, DDS_MSECS(10));
    liveliness(qos);
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, 0);
    dds_qset_destination_order(qos, DDS_DESTINATIONORDER_BY_SOURCE_TIMESTAMP);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_resource_limits(qos, 10000, 4000, 2000);
    dds_qset_ownership(qos, DDS_OWNERSHIP_SHARED);
    reader_data_lifecycle(qos);
  }
  void set_writer_qos(dds_qos_t* qos) const {
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_latency_budget(qos, DDS_MSECS(10));
    liveliness(qos);
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, 0);
    dds_qset_destination_order(qos, DDS_DESTINATIONORDER_BY_SOURCE_TIMESTAMP);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_resource_limits(qos, 5000, 4000, 1000);
    dds_qset_transport_priority(qos, 10);
    dds_qset_ownership(qos, DDS_OWNERSHIP_SHARED);
  }
};

// Readers of "Channel_rec" and "Channel_seq_rec"; never a writer.
class best_effort_qos : public qos_common {
 public:
  int durability_kind() const { return 0; }
  void set_reader_qos(dds_qos_t* qos) const {
    liveliness(qos);
    reader_data_lifecycle(qos);
  }
};

// The reader and the writer of "Command". A command that no reader has
// acknowledged within kAckWindow counts as not delivered, so its sample
// lives no longer (lifespan): the writer stops offering it to a reader that
// comes back later.
class command_qos : public qos_common {
 public:
  static constexpr dds_duration_t kAckWindow = DDS_MSECS(500);
  static constexpr bool kExpiresWithAckWindow = true;
  int durability_kind() const { return 1; }
  void set_reader_qos(dds_qos_t* qos) const {
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_latency_budget(qos, DDS_MSECS(20));
    liveliness(qos);
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_destination_order(qos, DDS_DESTINATIONORDER_BY_SOURCE_TIMESTAMP);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_resource_limits(qos, 100, 1000, 100);
    dds_qset_ownership(qos, DDS_OWNERSHIP_SHARED);
    dds_qset_reader_data_lifecycle(qos, DDS_INFINITY, DDS_INFINITY);
  }
  // No latency budget: Cyclone would hold each command back for it, and a
  // publication waits for its acknowledgement.
  void set_writer_qos(dds_qos_t* qos) const {
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_latency_budget(qos, 0);
    liveliness(qos);
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_destination_order(qos, DDS_DESTINATIONORDER_BY_SOURCE_TIMESTAMP);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    const int32_t max_samples = 2;
    dds_qset_resource_limits(qos, max_samples, 1, max_samples);
    dds_qset_transport_priority(qos, 1);
    dds_qset_lifespan(qos, kAckWindow);
    dds_qset_ownership(qos, DDS_OWNERSHIP_SHARED);
  }
};

}  // namespace vantor_dds

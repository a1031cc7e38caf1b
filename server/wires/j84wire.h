#ifndef INTERPRETER_X5_J84WIRE_H
#define INTERPRETER_X5_J84WIRE_H

// The device wire of a J84 detector controller (device type 249): counts,
// rates, high-voltage read-backs and run state as inputs; trigger,
// discriminator, high-voltage, pulser and period settings as outputs.
//
// Records arrive on the node's messaging thread and the host update
// service's; writes run on the writing client's thread. A write copies the
// cached configuration (and test-pulse configuration), changes one field and
// sends the copy only when it differs from the cache; an accepted copy is
// published at once as if the device had reported it.

#include <memory>
#include <vector>

#include "J84.h"
#include "wires/kelrecord.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class j84wire : public kelwire {
 public:
  bool holdsRecords() const override { return m_configuration.get() != nullptr; }
  explicit j84wire(J84* const device);
  // Without sub-wires.
  j84wire(J84* const device, KELChannelDataType type, KELChannelDataDirection direction);

  // (144 data, 50), (148 auxiliary readbacks, 50), (121 device event, on
  // change), (145 configuration, on change), (149 test pulse, on change).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Nothing to configure: 0.
  KEL_Error configure() override;
  // "[J84 <device> event] <text>" to the log; true.
  bool ProcessDeviceEvent(DeviceEvent* event) override;

  // The update handlers: the channels, and the caches of the two
  // configurations. The counts and rates only from a sample the device
  // took since the last one shown (samplegate.h).
  void data(const J84Data* const record);
  void auxReadbacks(const J84AuxiliaryReadbacks* const record);
  // A write's read-back gives the generation its copy was taken at: dropped
  // when the device reported the record meanwhile.
  void configuration(const J84VariableConfiguration* const record,
                     const uint64_t* copiedAt = nullptr);
  void pulseConfiguration(const J84TestPulseConfiguration* const record,
                          const uint64_t* copiedAt = nullptr);
  void database(const RTDatabase* const record);

  // The cached records; null before the first.
  std::shared_ptr<const J84VariableConfiguration> configuration() const {
    return m_configuration.get();
  }
  std::shared_ptr<const J84TestPulseConfiguration> pulseConfiguration() const {
    return m_pulseConfiguration.get();
  }
  kelrecord<J84VariableConfiguration>::snapshot configurationSnapshot() const {
    return m_configuration.current();
  }
  kelrecord<J84TestPulseConfiguration>::snapshot pulseSnapshot() const {
    return m_pulseConfiguration.current();
  }

  J84* j84() const { return m_j84; }

 protected:
  // Run state from status bits 16 (running), 17 (paused), 18 (stopped).
  void updateStatus(DeviceStatus status) override;

 private:
  J84* const m_j84;
  kelrecord<J84VariableConfiguration> m_configuration;
  kelrecord<J84TestPulseConfiguration> m_pulseConfiguration;
  samplegate m_samples{this};
};

class j84statehandler : public J84Application {
 public:
  explicit j84statehandler(j84wire* owner) : m_owner(owner) {}
  bool ProcessTimesliceDatabase(RTDatabase* database) override;
  bool ProcessData(J84Data* data) override;
  bool ProcessVariableConfiguration(J84VariableConfiguration* configuration) override;
  bool ProcessTestPulseConfiguration(J84TestPulseConfiguration* configuration) override;
  bool ProcessAuxiliaryReadbacks(J84AuxiliaryReadbacks* readbacks) override;

 private:
  j84wire* const m_owner;
};

class j84statewire : public kelreaderwire<j84statehandler> {
 public:
  explicit j84statewire(j84wire* owner);
};

// The three settable kinds share one write: the iotype picks the field, the
// index the detector channel (0-3).
class j84outwire : public kelsettablewire<J84, j84wire> {
 public:
  void serviceSetConst(const channel& c) override;
  int iotype() const { return m_iotype; }
  int index() const { return m_index; }

 protected:
  j84outwire(KELChannelDataType type, J84* device, j84wire* owner, int iotype, int index);

  // Applies the written value to the copies: null, or the failure line of a
  // value that cannot be taken (nothing is then sent). *done is set when the
  // write was a command of its own and the copies are not to be sent.
  virtual const char* apply(const channel& c, J84VariableConfiguration& configuration,
                            J84TestPulseConfiguration& pulse, bool* done) = 0;
  // Whether the write edits the test-pulse configuration too.
  virtual bool withPulse() const = 0;

  const int m_iotype;
  const int m_index;
};

class j84digitaloutwire : public j84outwire {
 public:
  enum iotype { initiate = 0, polarity = 1, pulseenable = 2 };
  j84digitaloutwire(J84* device, j84wire* owner, iotype kind, int index);

 protected:
  const char* apply(const channel& c, J84VariableConfiguration& configuration,
                    J84TestPulseConfiguration& pulse, bool* done) override;
  bool withPulse() const override { return true; }
};

class j84intoutwire : public j84outwire {
 public:
  enum iotype {
    accumulate = 0,
    pulseperiod = 1,
    pulsewidth = 2,
    buffersize = 3,
    burstcount = 4,
    triggermode = 5,
    startsource = 6,
    stopsource = 7,
    pausesource = 8,
  };
  // The index is always 0.
  j84intoutwire(J84* device, j84wire* owner, iotype kind, int index = 0);

 protected:
  const char* apply(const channel& c, J84VariableConfiguration& configuration,
                    J84TestPulseConfiguration& pulse, bool* done) override;
  bool withPulse() const override { return true; }
};

class j84floatoutwire : public j84outwire {
 public:
  enum iotype { highlimit = 0, lowlimit = 1, bias = 2, period = 3 };
  j84floatoutwire(J84* device, j84wire* owner, iotype kind, int index);

 protected:
  const char* apply(const channel& c, J84VariableConfiguration& configuration,
                    J84TestPulseConfiguration& pulse, bool* done) override;
  bool withPulse() const override { return false; }
};

}  // namespace interpreter_X5

#endif

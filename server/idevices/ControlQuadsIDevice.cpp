/*
 * Keeps the coupled set points of a lens group in step, entirely from wire handlers registered in
 * the constructor. The doublet, master and slave handlers store their value, pass a combined one
 * on and let recomputeRatio() refresh m_ratio. The Q1Q3 and Q2 handlers apply that ratio while
 * m_lock is set and end in publishHalves(). Each shared value is an atomic of its own, so a
 * handler reads single values whole but not as one consistent set.
 */
#include "idevices/ControlQuadsIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<ControlQuadsIDevice> s_registration("control_quads");
}

// Each handler reads the value just written from its own wire.
ControlQuadsIDevice::ControlQuadsIDevice(const XMLNode& node) : ControlIDevice(node) {
  addNewWire("analog_in_Q1Q3");
  addNewWire("analog_in_Q2");
  // Locking does not recompute the ratio: the halves go out with the one in use, 0.5 at first,
  // until a handler that calls recomputeRatio() runs.
  addNewWire("digital_out_lock_ratio", [this] {
    m_lock.store(getWireBoolean("digital_out_lock_ratio", false));
    publishHalves();
  });
  addNewWire("analog_out_Q1Q3", [this] {
    const float v = getWireFloat("analog_out_Q1Q3", 0.0f);
    m_q1q3.store(v);
    setWire("analog_in_doublet", v);
    if (m_lock.load()) {
      // With a ratio of 0.5 a set point of 10 gives Q2 = 20, and 10 for each half.
      const float q = v / m_ratio.load();
      setWire("analog_out_Q2", q);
      setWire("analog_in_master", q / 2.0f);
      setWire("analog_in_slave", q / 2.0f);
    }
    publishHalves();
  });
  addNewWire("analog_out_Q2", [this] {
    const float v = getWireFloat("analog_out_Q2", 0.0f);
    m_q2.store(v);
    setWire("analog_out_Q2", v);
    if (m_lock.load()) {
      setWire("analog_out_Q1Q3", v * m_ratio.load());
    } else {
      // publishHalves() returns at once while unlocked, so the halves have to be written here.
      setWire("analog_in_master", v / 2.0f);
      setWire("analog_in_slave", v / 2.0f);
    }
    publishHalves();
  });
  addNewWire("analog_out_doublet", [this] {
    const float v = getWireFloat("analog_out_doublet", 0.0f);
    m_doublet.store(v);
    setWire("analog_out_Q1Q3", v);
    recomputeRatio();
  });
  addNewWire("analog_in_doublet");
  addNewWire("analog_out_master", [this] {
    m_master.store(getWireFloat("analog_out_master", 0.0f));
    setWire("analog_out_Q2", m_master.load() + m_slave.load());
    recomputeRatio();
  });
  addNewWire("analog_in_master");
  addNewWire("analog_out_slave", [this] {
    m_slave.store(getWireFloat("analog_out_slave", 0.0f));
    setWire("analog_out_Q2", m_master.load() + m_slave.load());
    recomputeRatio();
  });
  addNewWire("analog_in_slave");
  addNewWire("analog_out_masterI", [this] {
    m_masterI.store(getWireFloat("analog_out_masterI", 0.0f));
    setWire("analog_in_Q1Q3", m_masterI.load() + m_slaveI.load());
    recomputeRatio();
  });
  addNewWire("analog_out_slaveI", [this] {
    m_slaveI.store(getWireFloat("analog_out_slaveI", 0.0f));
    setWire("analog_in_Q1Q3", m_masterI.load() + m_slaveI.load());
    recomputeRatio();
  });
  addNewWire("analog_out_masterV", [this] {
    m_masterV.store(getWireFloat("analog_out_masterV", 0.0f));
    // The mean of the two, where Q1Q3 above takes the sum: 100 and 104 give 102.
    setWire("analog_in_Q2", (m_masterV.load() + m_slaveV.load()) / 2.0f);
    recomputeRatio();
  });
  addNewWire("analog_out_slaveV", [this] {
    m_slaveV.store(getWireFloat("analog_out_slaveV", 0.0f));
    setWire("analog_in_Q2", (m_masterV.load() + m_slaveV.load()) / 2.0f);
    recomputeRatio();
  });
}

ControlQuadsIDevice::~ControlQuadsIDevice() { leaveControlList(); }

void ControlQuadsIDevice::publishHalves() {
  if (!m_lock.load()) return;
  const float h = (m_q1q3.load() / m_ratio.load()) / 2.0f;
  setWire("analog_in_master", h);
  setWire("analog_in_slave", h);
}

// The ratio only ever comes from two positive values, so dividing by it is safe.
void ControlQuadsIDevice::recomputeRatio() {
  // Doublet 10 with master 8 and slave 12 gives 0.5. A zero, negative or NaN input fails the test,
  // and the previous ratio stays.
  const float sum = m_master.load() + m_slave.load();
  const float doublet = m_doublet.load();
  if (m_lock.load() && doublet > 0.0f && sum > 0.0f) m_ratio.store(doublet / sum);
}

}  // namespace interpreter_X5

#ifndef INTERPRETER_X5_L3WIRE_H
#define INTERPRETER_X5_L3WIRE_H

// The device wire of an L3 loop board: its two analog inputs, published from
// the board's data records. No worker, nothing to configure; writes do
// nothing.

#include <vector>

#include "L3.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class l3wire;
class l3analogwire;

class l3analoghandler : public L3Application {
 public:
  l3analoghandler(l3analogwire* subwire, l3wire* owner) : m_subwire(subwire), m_owner(owner) {}
  // An input point publishes the float at 18 + 4 x its index, from a
  // sample the board took since the last one it showed.
  bool ProcessData(KEL_DataL3* record) override;
  bool ProcessBoardOutput(KEL_OutputL3*) override { return true; }

 private:
  l3analogwire* const m_subwire;
  l3wire* const m_owner;
  samplegate m_samples;
};

class l3analogwire : public kelpointwire<L3> {
 public:
  typedef l3analoghandler handler;

  l3analogwire(L3* board, KELChannelDataDirection direction, int index, l3wire* owner);
  KELApplication* kelapplication() override { return &m_handler; }

 private:
  handler m_handler;
};

class l3wire : public kelwire {
 public:
  explicit l3wire(L3* const board);
  // Without sub-wires.
  l3wire(L3* const board, KELChannelDataType type, KELChannelDataDirection direction);

  // (98 data, 50), (96, -1), (95, -1), (94, -1), (97, -1).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Nothing to configure (no connect): 0.
  KEL_Error configure() override;

  L3* board() const { return m_board; }

 private:
  L3* const m_board;
};

}  // namespace interpreter_X5

#endif

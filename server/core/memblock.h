#ifndef INTERPRETER_X5_MEMBLOCK_H
#define INTERPRETER_X5_MEMBLOCK_H

// A named block of memory cells that clients write and read as channels. Each
// cell is a sub-wire (one per data type, direction and index); a client write
// on a cell's channel comes back as that channel's value, unless the
// simulation engine, which echoes every write itself, runs.

#include <cstdint>
#include <memory>
#include <string>

#include "XMLNode.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class memblock : public interpreterdevice {
 public:
  static const uint32_t _maxSize;  // 512

  // Reads `size` (default and maximum 512) from the element.
  static ideviceptr creatememblock(const std::string& name, const XMLNode& node);

  memblock(const std::string& name, uint32_t size);
  // One cell of a block.
  memblock(KELChannelDataType type, KELChannelDataDirection direction, memblock* parent);
  ~memblock() override;

  void serviceSet(channels::channel& c) override;
  // What clients leave in a cell is kept through a restart.
  bool keepsClientWrites(const channels::channel&) const override { return true; }

  uint32_t size() const { return m_size; }

 private:
  uint32_t m_size = 0;
  memblock* m_parent = nullptr;
};

}  // namespace interpreter_X5

#endif

/*
 * Builds a block of in-memory channels from an XML element and hands client writes back as channel
 * values. A registration ties the kind "memblock" to a factory, which reads the size and
 * constructs the block. The block's constructor fills its wire map with cells of the same class,
 * whose writes serviceSet handles.
 */
#include "core/memblock.h"

#include <cstdio>
#include <sstream>

#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

const uint32_t memblock::_maxSize = 512;

namespace {

idevicelist makeMemblock(channels::channelTable&, const std::string& name, const XMLNode& node) {
  return idevicelist{memblock::creatememblock(name, node)};
}

const interpreterdevice::kindregistration s_memblockKind("memblock", &makeMemblock);

// The cells of one index, in the order the block lists them.
struct cellkind {
  const char* format;
  KELChannelDataType type;
  KELChannelDataDirection direction;
};

const cellkind kCellKinds[] = {
    {"analog_out_%u", KEL_ChannelAnalog, KEL_ChannelOut},
    {"int_out_%u", KEL_ChannelInteger, KEL_ChannelOut},
    {"digital_out_%u", KEL_ChannelDigital, KEL_ChannelOut},
    {"string_out_%u", KEL_ChannelString, KEL_ChannelOut},
    {"analog_in_%u", KEL_ChannelAnalog, KEL_ChannelIn},
    {"int_in_%u", KEL_ChannelInteger, KEL_ChannelIn},
    {"digital_in_%u", KEL_ChannelDigital, KEL_ChannelIn},
    {"string_in_%u", KEL_ChannelString, KEL_ChannelIn},
};

}  // namespace

ideviceptr memblock::creatememblock(const std::string& name, const XMLNode& node) {
  const uint32_t size = util::getAttribute<uint32_t>(node, "size", _maxSize);
  if (size > _maxSize)
    logException("Invalid memblock size attribute. Max size = " + std::to_string(_maxSize));
  return std::make_shared<memblock>(name, size);
}

memblock::memblock(const std::string& name, uint32_t size)
    : interpreterdevice(name, MEMBLOCK), m_size(size) {
  m_wireMap["variant_out_1"] = std::make_shared<memblock>(KEL_ChannelVariant, KEL_ChannelOut, this);
  char wireName[100];
  // Indices start at 1 and each adds eight wires beside the single variant one: size 2 gives 17
  // wires, size 0 just the variant.
  for (uint32_t i = 1; i <= size; ++i) {
    for (const cellkind& kind : kCellKinds) {
      std::snprintf(wireName, sizeof wireName, kind.format, i);
      m_wireMap[wireName] = std::make_shared<memblock>(kind.type, kind.direction, this);
    }
  }
}

// A cell keeps m_size at 0 and makes no wires, so nesting stops at one level.
memblock::memblock(KELChannelDataType type, KELChannelDataDirection direction, memblock* parent)
    : interpreterdevice(type, direction, MEMBLOCK), m_parent(parent) {}

memblock::~memblock() = default;

void memblock::serviceSet(channels::channel& c) {
  const VantorDDS::PropertyValue setPoint = c.setPoint();
  // The discriminator is tested first because floatValueSeq() may be read only while the union
  // holds that member. Values 1 and 2.5 log as "name : { 1, 2.5 }".
  if (c.type() == KEL_ChannelVariant && setPoint._d() == VantorDDS::kind::FloatSeq) {
    std::ostringstream line;
    line << c.name() << " : { ";
    const VantorDDS::FloatSeq& values = setPoint.floatValueSeq();
    for (uint32_t i = 0; i < values.length(); ++i) {
      if (i != 0) line << ", ";
      line << values[i];
    }
    line << " }";
    logMessage(line.str());
  }
  // Simulation skips just this echo; the log line above is written either way.
  if (!simulationMode()) c.update(setPoint);
}

}  // namespace interpreter_X5

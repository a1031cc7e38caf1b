/*
 * Builds the plain sub-wires, which hand type and direction to wire and add no behaviour.
 */
#include "wires/kelupdatehandler.h"

namespace interpreter_X5 {

kelupdatehandler::kelupdatehandler(KELChannelDataType type, KELChannelDataDirection direction)
    : wire(type, direction) {}

kelupdatehandler::~kelupdatehandler() = default;

// Null makes kelwire's handler skip this sub-wire.
KELApplication* kelupdatehandler::kelapplication() { return nullptr; }

genericwire::genericwire(KELChannelDataType type, KELChannelDataDirection direction)
    : kelupdatehandler(type, direction) {}

}  // namespace interpreter_X5

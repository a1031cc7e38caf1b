#ifndef DEVCTL_SRC_BOARD_KELBOARDCHANNELS_H
#define DEVCTL_SRC_BOARD_KELBOARDCHANNELS_H

// The board's link to the library's channels: creation from a "board"
// element and the channels' XML when the board is written back.

class KELHardware;
class XMLNode;

namespace kelboard {

void CreateChannels(KELHardware* board, const XMLNode& element);
// Adds a "channels" child with every channel of the board; nothing when the
// board has none.
void WriteChannels(const KELHardware* board, XMLNode* element);

}  // namespace kelboard

#endif

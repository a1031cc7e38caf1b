/*
 * Hands both jobs to KELChannel, which builds channels from the element and supplies each one's
 * XML; the list node is added only after the empty check.
 */
#include "KELBoardChannels.h"

#include "KELChannel.h"
#include "KELHardware.h"
#include "XMLNode.h"

namespace kelboard {

void CreateChannels(KELHardware* board, const XMLNode& element) {
  KELChannel::CreateChannelFromXml(board, element);
}

void WriteChannels(const KELHardware* board, XMLNode* element) {
  std::vector<KELChannel*> channels = KELChannel::GetKELChannelCollection(board);
  if (channels.empty()) return;
  XMLNode list = element->addChild("channels");
  for (KELChannel* channel : channels) list.addChild(channel->GetXMLRepresentation());
}

}  // namespace kelboard

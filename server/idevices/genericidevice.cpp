/*
 * Builds plain devices from XML elements that no other factory claims. During static
 * initialization it installs a factory that walks the element tree and returns the devices in
 * document order. Their sub-wires are not declared beforehand: addChannel creates them as channels
 * arrive.
 */
#include "idevices/genericidevice.h"

namespace interpreter_X5 {

namespace {

// The fallback of interpreterdevice::createidevice.
const bool s_installed = [] {
  interpreterdevice::genericfactory(
      [](channels::channelTable&, const std::string& name, const XMLNode& node) {
        return genericidevice::creategenericidevice(name, node);
      });
  return true;
}();

}  // namespace

idevicelist genericidevice::creategenericidevice(const std::string&, const XMLNode& node) {
  idevicelist list;
  searchForDevices(node, list);
  return list;
}

genericidevice::genericidevice(const std::string& name) : interpreterdevice(name, GENERIC) {}

genericidevice::genericidevice(KELChannelDataType type, KELChannelDataDirection direction,
                               genericidevice* owner)
    : interpreterdevice(type, direction, GENERIC), m_owner(owner) {}

void genericidevice::searchForDevices(const XMLNode& node, idevicelist& list) {
  if (node.isEmpty()) return;
  const std::string tag = node.getName() ? node.getName() : "";
  // Skips the whole subtree, so named and typed elements below it do not become devices.
  if (tag == "channels" || tag == "channel") return;
  const char* name = node.getAttribute("name");
  const char* type = node.getAttribute("type");
  if (name != nullptr && type != nullptr) {
    auto device = std::make_shared<genericidevice>(name);
    device->customType(type);
    // The parent is the first device found, not the nearest: with A around B around C, both B and
    // C get A.
    if (!list.empty()) device->parent(list.front().get());
    list.push_back(device);
  }
  for (XMLNode c = node.firstChild(); !c.isEmpty(); c = c.nextSibling()) searchForDevices(c, list);
}

void genericidevice::addChannel(channels::channel* c) {
  // Only a device without an owner creates sub-wires, so they do not nest. The first channel of a
  // name fixes the type and direction.
  if (m_owner == nullptr) {
    const std::string wireName = c->wireName();
    if (m_wireMap.count(wireName) == 0)
      m_wireMap[wireName] = std::make_shared<genericidevice>(c->type(), c->direction(), this);
  }
  mainwire::addChannel(c);
}

}  // namespace interpreter_X5

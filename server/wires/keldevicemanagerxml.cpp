// The configuration a device is sent, cut from the system description.

#include "wires/keldevicemanager.h"

#include <string>

namespace interpreter_X5 {

// Every board's "sn" emptied, as a board the server has not read writes it.
void keldevicemanager::forgetSerials(const XMLNode& element) {
  for (XMLNode child = element.firstChild(); !child.isEmpty(); child = child.nextSibling()) {
    if (!child.getName()) continue;
    if (std::string(child.getName()) == "board" && child.getAttribute("sn"))
      child.updateAttribute("", "sn");
    forgetSerials(child);
  }
}

XMLNode keldevicemanager::stripXMLLoopControllers(const XMLNode& xml, const char* const name) {
  const XMLNode controllers = xml.getChildNode("loopcontrollers");
  if (controllers.isEmpty()) return xml;
  // The next one is taken before a controller goes.
  for (XMLNode controller = controllers.firstChild("loopcontroller"), next; !controller.isEmpty();
       controller = next) {
    next = controller.nextSibling("loopcontroller");
    const char* own = controller.getAttribute("name");
    if (own && std::string(own) != name) controller.deleteNodeContent();
  }
  return xml;
}

bool keldevicemanager::hasSlaves(const XMLNode& xml, const char* const name) {
  const XMLNode stripped = stripXMLLoopControllers(xml, name);
  for (XMLNode controllers = stripped.firstChild("loopcontrollers"); !controllers.isEmpty();
       controllers = controllers.nextSibling("loopcontrollers")) {
    for (XMLNode c = controllers.firstChild("loopcontroller"); !c.isEmpty();
         c = c.nextSibling("loopcontroller"))
      if (!c.firstChild("loops").isEmpty()) return true;
  }
  return false;
}

}  // namespace interpreter_X5

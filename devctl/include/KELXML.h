#ifndef DEVCTL_KELXML_H
#define DEVCTL_KELXML_H

// XML routines shared by the library and the server. Element and attribute
// names match without regard to case (the XML node layer), except where a
// routine says "exactly".

#include "XMLNode.h"

struct KEL_Return;

class KELXML {
 public:
  // The "system" element of the file (as root or as a child of the root). On
  // failure prints "Error parsing XML: <text> at line L, column C" on the
  // error stream, sets the record's Status to 5 and its message to the text,
  // and returns the empty node. Success sets Status 0.
  static XMLNode parseFile(const char* path, KEL_Return* result);

  // Removes the comments of the element, its children and its grandchildren
  // (deeper comments stay) and returns the element.
  static XMLNode removeComments(XMLNode element);

  // True for exactly "TRUE", "true" or "1".
  static bool GetBooleanXMLAttribute(const char* text);

  // The first element, depth first in document order (the root included),
  // whose name equals name exactly, copied into *found. False when the file
  // gives no document or holds no such element.
  static bool GetNode(const char* path, const char* name, XMLNode* found);

  // parent has an element `child`, which has an element `grandchild`.
  static bool XMLValueExists(XMLNode parent, const char* child, const char* grandchild);

  // Reads attribute "value" of parent/child/grandchild: with "%f" into
  // *floatValue when it is given, else with "%d" into *intValue. Every failure
  // throws its text as a C string ("XML error : Could not ..."); the text
  // lives in a per-thread buffer until that thread's next failure.
  static void GetXMLValue(XMLNode parent, const char* child, const char* grandchild, int* intValue,
                          float* floatValue);
};

#endif

#ifndef DEVCTL_KELLOOP9BIT_H
#define DEVCTL_KELLOOP9BIT_H

// A numbered 9-bit loop under a loop controller: sixteen board slots (one per
// board address), no thread and no stream of its own. It builds its boards'
// commands with its loop number filled in and forwards everything to the
// controller above it.

#include <cstdlib>

#include "KELLegacyLoop.h"
#include "XMLNode.h"

class KELLoop9Bit : public KELLegacyLoop {
 public:
  enum MasterSlaveMode { Normal = 0, SlaveWithEcho = 1, SlaveWithoutEcho = 2 };
  enum SynchronizationMode { SyncOff = 0, SyncOn = 1, SyncHeldOff = 2 };

  static constexpr unsigned int kBoardSlots = 16;
  static constexpr unsigned char kAllBoards = 31;
  static constexpr unsigned char kEchoOffCommand = 193;
  static constexpr unsigned char kIdentifyCommand = 194;

  KELLoop9Bit(const char* name, unsigned char loopNumber, KELHardware* parent,
              KELDataStream* stream);
  ~KELLoop9Bit() override;

  // A loop from its "loop" element ("name", "number"; a "type" attribute means
  // another kind of loop: null), with the boards of its "boards" element made
  // by Board::CreateBoardFromXML(element, loop). Null, with nothing left
  // behind, when a board cannot be made. A board whose address slot is out of
  // range or taken is released.
  template <class Board = KELBoard>
  static KELLoop9Bit* CreateFromXML(XMLNode loop, KELHardware* parent);

  void MessagingLoop() override {}
  // Starts every board once; true.
  bool StartUp() override;
  // Spawns the boards' messaging threads without waiting for them; a
  // StartUp that follows waits for all of them at once.
  void LaunchBoardThreads();
  // Shuts every board down; true. The loop has no stream to close.
  bool Shutdown() override;
  // Forwarded to the parent; without one the requester is answered with 17.
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  bool ProcessInMessage(KELLoopInMessage* message) override;
  bool operator==(const DeviceID& id) const override;
  DeviceID deviceID() override;
  void toXML(XMLNode* node, int level) const override;
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override;

  unsigned char loopNumber() const { return m_loopNumber; }
  MasterSlaveMode masterSlaveMode() const { return m_masterSlaveMode; }
  SynchronizationMode synchronizationMode() const { return m_synchronizationMode; }
  void setSynchronizationEnabled(bool enable);
  void setMasterSlaveMode(MasterSlaveMode mode);

  // The board in slot `address` whose own address is `address`.
  template <class Board = KELBoard>
  Board* GetBoard(unsigned char address) const {
    Board* board = dynamic_cast<Board*>(GetSubDevice(static_cast<unsigned>(address)));
    if (!board || board->deviceID().address != address) return nullptr;
    return board;
  }
  using KELLegacyLoop::GetBoard;

  // Loop commands to every board on the loop, through the controller.
  bool EchoOff(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool EchoOff(KEL_Return* result);
  bool Identify(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Identify(KEL_Return* result);

 private:
  // The loop itself, without boards; null for a missing name or number or a
  // "type" attribute.
  static KELLoop9Bit* CreateLoopFromXML(const XMLNode& loop, KELHardware* parent);
  KELLoopOutMessage* LoopCommand(unsigned char command, const char* name,
                                 KELMessagePriority priority);
  bool SendLoopCommand(unsigned char command, const char* name, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SendLoopCommand(unsigned char command, const char* name, KEL_Return* result);

  unsigned char m_loopNumber;
  MasterSlaveMode m_masterSlaveMode = Normal;
  SynchronizationMode m_synchronizationMode = SyncOff;
};

template <class Board>
KELLoop9Bit* KELLoop9Bit::CreateFromXML(XMLNode loop, KELHardware* parent) {
  KELLoop9Bit* created = CreateLoopFromXML(loop, parent);
  if (!created) return nullptr;
  XMLNode boards = loop.getChildNode("boards");
  for (XMLNode b = boards.firstChild("board"); !b.isEmpty(); b = b.nextSibling("board")) {
    // KELBoard's factory answers a KELHardware (other types are networked devices).
    auto* board = Board::CreateBoardFromXML(b, created);
    if (!board) {
      delete created;
      return nullptr;
    }
    if (!created->AddSubDevice(board, board->deviceID().address)) delete board;
  }
  return created;
}

#endif

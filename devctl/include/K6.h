#ifndef DEVCTL_K6_H
#define DEVCTL_K6_H

// Port to a bootloader unit on the network: reads and writes the unit's
// configuration record and flash, verifies and loads images, tests memory and
// rewrites the bootloader. Commands 32 to 44 travel as loop messages on loop 0,
// address 0, over UDP; every command is synchronous and answered by one reply.

#include <cstdint>
#include <mutex>

#include "KELLegacyLoop.h"

class XMLNode;

class K6 : public KELLegacyLoop {
 public:
  static constexpr uint32_t FlashBase = 0x15000000;
  static constexpr uint32_t EraseSectorSize = 0x8000;
  static constexpr uint32_t WriteBlockSize = 128;
  static constexpr uint8_t WriteBlockPad = 0xFF;  // erased flash
  static constexpr unsigned ConfigurationSize = 44;
  static constexpr unsigned FlashContentsSize = 132;
  static constexpr unsigned VerifySize = 16;
  static constexpr unsigned MemoryTestSize = 8;
  // Replies longer than this keep their first characters.
  static constexpr unsigned MaxReplyText = 99;

  // Flash map, unit-relative.
  static constexpr uint32_t ConfigurationAddress = 0x000000;
  static constexpr uint32_t FPGAAddress = 0x2A0000;
  static constexpr uint32_t FPGASize = 0x2A0000;
  static constexpr uint32_t OSAddress = 0x540000;
  static constexpr uint32_t OSSize = 0x600000;
  static constexpr uint32_t SecondaryFPGAAddress = 0xB40000;
  static constexpr uint32_t SecondaryFPGASize = 0x2A0000;
  static constexpr uint32_t RealtimeAddress = 0xDE0000;
  static constexpr uint32_t RealtimeSize = 0x100000;

  // The unit answered when no stream is given.
  static const char* const DefaultHost;
  static constexpr unsigned short DefaultPort = 100;
  static constexpr int StreamTimeout = 3000;  // ms, room for sector erases

  // Takes ownership of the stream; without one, a UDP socket to the default
  // unit. The stream's time-out becomes 3000 ms.
  K6(const char* name, KELDeviceTypes type, KELDataStream* stream);
  ~K6() override;

  // From a "loopcontroller" element: "name" and "type" required, optional
  // "ip" and "port" (default 100). Null for a missing attribute or a type
  // other than "K6", "R88X", "Q51", "J84" or one containing "K25".
  static K6* CreateFromXML(const XMLNode& element);

  void MessagingLoop() override;
  bool DoProcessOutMessage(KELLoopOutMessage* message) override;
  void DoProcessInMessage(KELLoopInMessage* message) override;
  bool StartUp() override;
  bool Shutdown() override;
  bool operator==(const DeviceID& id) const override;
  DeviceID deviceID() override;
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override;

  // Commands. A command that answers with data copies it into the buffer the
  // record's Data points to, which must hold the reply: 44 bytes for the
  // configuration, 132 for flash contents, 16 for a verify, 8 for a memory
  // test. Text replies come back in the record's Message.
  virtual bool GetConfiguration(KEL_Return* result);
  virtual bool EraseConfiguration(KEL_Return* result);
  // Sends the 44-byte record, padded with zeros to a 128-byte block.
  virtual bool WriteConfiguration(const void* record, KEL_Return* result);
  virtual bool ReadFlash(uint32_t address, KEL_Return* result);
  // Writes one 128-byte block.
  virtual bool WriteFlash(uint32_t address, const void* block, KEL_Return* result);
  // Erases every sector from start while below start + length.
  virtual bool EraseFlash(uint32_t start, uint32_t length, KEL_Return* result);
  virtual bool EraseFlash(uint32_t address, KEL_Return* result);
  virtual bool VerifyImage(uint32_t address, KEL_Return* result);
  virtual bool LoadImage(uint32_t address, KEL_Return* result);
  virtual bool LoadImage(KEL_Return* result);
  // Both words are sent unchanged.
  virtual bool TestMemory(uint32_t first, uint32_t second, KEL_Return* result);
  virtual bool EraseBootloader(KEL_Return* result);
  virtual bool WriteBootloader(uint32_t address, const void* block, KEL_Return* result);
  virtual bool GetMemoryError(KEL_Return* result);
  virtual bool VerifyConfiguration(KEL_Return* result);
  virtual bool VerifyFPGAFirmware(KEL_Return* result);
  virtual bool VerifyOSFirmware(KEL_Return* result);

  // Uploads a firmware block (32-byte header and data) into a flash region:
  // the block is checked first (-224 when longer than the region, -904 or
  // -906 when it does not verify), then the whole region is erased and the
  // block written in 128-byte blocks, the last one padded.
  bool UploadFirmware(const void* image, uint32_t length, uint32_t address, uint32_t maxLength,
                      KEL_Return* result);
  // The same from a file; 5 when the file cannot be read.
  bool UploadFirmware(const char* path, uint32_t address, uint32_t maxLength, KEL_Return* result);
  bool UploadFPGAFirmware(const char* path, KEL_Return* result);
  bool UploadOSFirmware(const char* path, KEL_Return* result);
  bool UploadSecondaryFPGAFirmware(const char* path, KEL_Return* result);
  bool UploadRealtimeApplication(const char* path, KEL_Return* result);

  // The unit's IPv4 address (network order) and port; 0 without a socket.
  uint32_t IPAddress() const { return m_address; }
  uint16_t port() const { return m_port; }
  // The last configuration read from the unit (44 bytes).
  void configuration(unsigned char out[ConfigurationSize]) const;

 protected:
  static int RunInMessagingLoop(void* node);
  void InMessageLoop();
  void ProcessQueuedMessages();

  void ProcessConfiguration(KELLoopInMessage* message);
  void ProcessStringResponse(KELLoopInMessage* message);
  void ProcessFlashContents(KELLoopInMessage* message);
  void ProcessVerify(KELLoopInMessage* message);
  void ProcessMemoryTest(KELLoopInMessage* message);

 private:
  bool SendCommand(unsigned char command, const char* name, const unsigned char* data,
                   unsigned length, unsigned replySize, KEL_Return* result);
  bool SendAddressCommand(unsigned char command, const char* name, uint32_t address,
                          unsigned replySize, KEL_Return* result);
  bool SendBlockCommand(unsigned char command, const char* name, uint32_t address,
                        const void* block, KEL_Return* result);
  void ProcessFixedReply(KELLoopInMessage* message, unsigned size, KEL_DataTypes type);

  mutable std::mutex m_configurationMutex;
  unsigned char m_configuration[ConfigurationSize];
  uint32_t m_address = 0;
  uint16_t m_port = 0;
  bool m_started = false;
};

#endif

#ifndef DEVCTL_KELCHANNEL_H
#define DEVCTL_KELCHANNEL_H

// The library's view of one named value of one hardware node: a loop board
// input or output, or a value of a networked device. Channels are created
// from the system description by the nodes that own them and kept in one
// process-wide collection, which owns them.

#include <cstdint>
#include <memory>
#include <vector>

#include "KELChannelTypes.h"
#include "XMLNode.h"

class KELBoard;
class KELHardware;
class KELChannelTranslator;

class KELChannel {
 public:
  static constexpr uint32_t MAX_NAME_LEN = 100;

  // The value record exchanged by channel operations; `value` is read
  // according to `type`.
  struct KELChannelData {
    KELChannelDataType type;
    union {
      bool digital;      // 1
      float analog;      // 2
      const char* text;  // 3
      int32_t integer;   // 5
    } value;
    unsigned char reserved[496];  // carried along, never read by the library
  };

  KELChannel(const char* name, const char* wire);
  KELChannel(const KELChannel&) = delete;
  KELChannel& operator=(const KELChannel&) = delete;

  // Sets type, direction and hardware channel number from the wire name; a
  // wire the model does not accept throws the model's message (a char*).
  virtual void ResolveDataTypeAndDirection() = 0;
  virtual void SetScaleA(float a);
  virtual void SetScaleB(float b);
  virtual void SetScaleC(float c);
  // With a device error on the hardware: the data become the string
  // "<ERROR>" and the answer is true.
  virtual bool CheckDeviceErrorState(KELChannelData* data);
  virtual KELChannelData GetUserUnits();
  // Analog channels only: converts the float in place and answers true;
  // other channels change nothing and answer false.
  virtual bool GetUserUnits(KELChannelData* data);
  virtual KELChannelData GetDeviceUnits();
  virtual bool GetDeviceUnits(KELChannelData* data);
  virtual ~KELChannel();
  virtual bool GetDeviceHealth();
  virtual KELHardware* GetKELHardware();
  virtual void SetKELHardware(KELHardware* hardware);
  virtual void SetScaling(float a, float b, float c);
  virtual void SetLog(bool log);
  virtual void SetAbs(bool abs);
  virtual KELChannelData GetRawUnits();
  virtual void SetNewValueAvailable();
  virtual bool GetNewValueAvailable();
  virtual int GetNewValueCount(bool reset);
  virtual bool SetValue(const KELChannelData& value) = 0;
  virtual bool SetScaledValue(KELChannelData value);
  virtual float GetScaleA();
  virtual float GetScaleB();
  virtual float GetScaleC();

  const char* GetName() const;
  const char* GetWireName() const;
  KELChannelDataType dataType() const;
  int GetHardwareChannelNumber() const;
  bool isMemoryChannel() const;
  bool GetLog() const;
  bool GetAbs() const;

  void SetUpperLimit(float limit);
  void SetLowerLimit(float limit);
  float GetUpperLimit() const;
  float GetLowerLimit() const;

  // Stored only; no channel operation calls a translator.
  void SetInTranslator(KELChannelTranslator* translator);
  void SetOutTranslator(KELChannelTranslator* translator);
  KELChannelTranslator* GetInTranslator() const;
  KELChannelTranslator* GetOutTranslator() const;

  // The element the channel was made from (a deep copy of it).
  XMLNode GetXMLRepresentation() const;
  void SetXMLRepresentation(const XMLNode& element);

  // u = 10^(r*b + c) with log, else r*b + c, in double precision.
  static float GetUserUnits(float value, float scaleB, float scaleC, bool log);
  // (u - c) / b
  static float GetDeviceUnits(float value, float scaleB, float scaleC);

  // A snapshot of the collection in creation order; safe while channels are
  // added. Channels stay valid until the collection is cleared for them.
  static std::vector<KELChannel*> GetKELChannelCollection();
  // The collection's channels whose hardware is `hardware`, in order.
  static std::vector<KELChannel*> GetKELChannelCollection(const KELHardware* hardware);
  // Destroys every channel, or every channel of one hardware node.
  static void ClearKELChannelCollection();
  static void ClearKELChannelCollection(const KELHardware* hardware);

  // A channel of the hardware's model from a "channel" element (attributes
  // "name", "wire", optional "scaleB", "scaleC", "limit", "limitLow", "log");
  // null without hardware, name or wire, or for a model without channels.
  // Not added to the collection. A wire the model refuses throws its text.
  static KELChannel* CreateIndividualChannelFromXml(KELHardware* hardware, const XMLNode& element);
  // Replaces the hardware's channels in the collection by those of the
  // element's "channels" children (explicit "channel" children, or the
  // "count" form that generates numbered channels).
  static void CreateChannelFromXml(KELHardware* hardware, const XMLNode& element);

  // The models register the channel class of their device type here.
  using Factory = KELChannel* (*)(const char* name, const char* wire);
  static void RegisterChannelFactory(int deviceType, Factory factory);

 protected:
  KELChannelDataDirection dataDirection() const;
  void setDataType(KELChannelDataType type);
  void setDataDirection(KELChannelDataDirection direction);
  void setHardwareChannelNumber(int number);
  void setMemoryChannel(bool memory);
  void ClearNewValueAvailable();
  // The raw value the base GetRawUnits answers with.
  KELChannelData& rawValue();

  static void AddToKELChannelCollection(KELChannel* channel);
  // Notice target for a board's fresh-data list.
  static void NewValueAvailableHandler(KELChannel* channel);

 private:
  struct Private;
  std::unique_ptr<Private> m_private;
};

// Base of the loop-board channels: subscribes to the board's fresh-data
// notices and reports new data also when the board has a device error.
class KELBoardChannel : public KELChannel {
 public:
  KELBoardChannel(const char* name, const char* wire);
  ~KELBoardChannel() override;

  void SetKELHardware(KELHardware* board) override;
  bool GetNewValueAvailable() override;

 protected:
  // Wire-name resolution shared by the board models. Direction: a wire
  // containing "_in" is an input, else one containing "_out" an output.
  void ResolveDirectionFromWire();
  // The number after the wire's last '_' (a word reads as 0) minus one
  // becomes the hardware channel when the number lies in 0..maximum; false,
  // and nothing set, otherwise or without a '_'.
  bool ResolveWireNumber(int maximum);
  // Throws the model's refusal text (a format taking the channel name, then
  // the wire name) as a const char*; the text lives in a per-thread buffer
  // of 200 characters, so long names are cut.
  [[noreturn]] void RefuseWire(const char* format) const;

 private:
  // The board holding this channel's notices; they leave with the channel.
  KELBoard* m_noticeBoard = nullptr;
};

#endif

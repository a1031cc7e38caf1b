#ifndef DEVCTL_KELDATASTREAM_H
#define DEVCTL_KELDATASTREAM_H

// The byte stream under every link of the library: loops, loop controllers,
// clients and serial handlers talk through it without knowing its kind.
// Streams report failure by result and never log.
class KELDataStream {
 public:
  KELDataStream() = default;
  KELDataStream(const KELDataStream&) = delete;
  KELDataStream& operator=(const KELDataStream&) = delete;

  virtual bool Open() = 0;
  virtual bool Close() = 0;
  virtual bool Reset() = 0;
  // Bytes written, negative on failure.
  virtual int Send(const unsigned char* data, unsigned int length) = 0;
  // Bytes read (at most length); 0 or negative when nothing came.
  virtual int Receive(unsigned char* buffer, unsigned int length) = 0;
  virtual void FlushInputBuffer() = 0;
  virtual int GetBufferSize() = 0;
  virtual int GetTimeout() = 0;
  virtual void SetBufferSize(int size) = 0;
  virtual void SetTimeout(int timeout) = 0;
  virtual ~KELDataStream() = default;
};

#endif

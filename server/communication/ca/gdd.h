// Self-describing values of the Channel Access server layer: a gdd carries an
// application type (what the value means: "value", "units", ...), a primitive
// type, zero or one dimension, alarm status and severity and a time stamp.
// Containers group several gdds, as a request for a value with its metadata.
//
// Every put and get converts between the caller's type and the gdd's own
// primitive type; a gdd without a primitive type adopts the type first put.
#pragma once

#include <string>
#include <vector>

#include "communication/ca/aitTypes.h"

typedef long gddStatus;
constexpr gddStatus gddSuccess = 0;
constexpr gddStatus gddErrorTypeMismatch = -2;  // value cannot be converted
constexpr gddStatus gddErrorNotAllowed = -3;    // operation not valid on this shape
constexpr gddStatus gddErrorOutOfBounds = -5;   // element index or count too large

class gddBounds {
 public:
  gddBounds() = default;
  gddBounds(aitIndex first, aitIndex count) : m_first(first), m_size(count) {}
  aitIndex first() const { return m_first; }
  aitIndex size() const { return m_size; }
  void set(aitIndex first, aitIndex count) {
    m_first = first;
    m_size = count;
  }
  void setFirst(aitIndex first) { m_first = first; }
  void setSize(aitIndex count) { m_size = count; }

 private:
  aitIndex m_first = 0;
  aitIndex m_size = 0;
};

class gdd {
 public:
  // Arrays beyond one dimension are not carried by this layer.
  static constexpr unsigned maxDimension = 1;

  gdd() = default;
  explicit gdd(int app) : m_app(static_cast<unsigned>(app)) {}
  gdd(int app, aitEnum prim, int dimen = 0);
  gdd(int app, aitEnum prim, int dimen, const aitUint32* sizes);
  gdd(const gdd&) = default;
  gdd(gdd&&) = default;
  gdd& operator=(const gdd&) = default;
  gdd& operator=(gdd&&) = default;
  virtual ~gdd() = default;

  unsigned applicationType() const { return m_app; }
  void setApplType(int app) { m_app = static_cast<unsigned>(app); }
  aitEnum primitiveType() const { return m_prim; }
  // Changing the type of a gdd that holds data converts the data.
  gddStatus setPrimType(aitEnum prim);

  unsigned dimension() const { return m_dim; }
  gddStatus setDimension(int dimen, const gddBounds* bounds = nullptr);
  const gddBounds* getBounds() const { return m_dim ? &m_bounds : nullptr; }
  gddStatus setBound(unsigned dim, aitIndex first, aitIndex count);
  gddStatus getBound(unsigned dim, aitIndex& first, aitIndex& count) const;
  // Elements held: 1 for a scalar, the bound's size for an array.
  aitUint32 getDataSizeElements() const;

  bool isScalar() const { return m_dim == 0 && m_prim != aitEnumContainer; }
  bool isAtomic() const { return m_dim > 0 && m_prim != aitEnumContainer; }
  bool isContainer() const { return m_prim == aitEnumContainer; }
  bool isStringType() const { return m_prim == aitEnumString || m_prim == aitEnumFixedString; }

  void setStatSevr(aitInt16 stat, aitInt16 sevr) {
    m_stat = stat;
    m_sevr = sevr;
  }
  void getStatSevr(aitInt16& stat, aitInt16& sevr) const {
    stat = m_stat;
    sevr = m_sevr;
  }
  void setStat(aitUint16 stat) { m_stat = static_cast<aitInt16>(stat); }
  void setSevr(aitUint16 sevr) { m_sevr = static_cast<aitInt16>(sevr); }
  aitUint16 getStat() const { return static_cast<aitUint16>(m_stat); }
  aitUint16 getSevr() const { return static_cast<aitUint16>(m_sevr); }
  void setTimeStamp(const aitTimeStamp* ts) { m_ts = ts ? *ts : aitTimeStamp(); }
  void getTimeStamp(aitTimeStamp* ts) const {
    if (ts) *ts = m_ts;
  }

  // Scalar put: the first element (a scalar's only one).
  gddStatus put(aitInt8 v) { return putNumber(aitEnumInt8, v); }
  gddStatus put(aitUint8 v) { return putNumber(aitEnumUint8, v); }
  gddStatus put(aitInt16 v) { return putNumber(aitEnumInt16, v); }
  gddStatus put(aitUint16 v) { return putNumber(aitEnumUint16, v); }
  gddStatus put(aitInt32 v) { return putNumber(aitEnumInt32, v); }
  gddStatus put(aitUint32 v) { return putNumber(aitEnumUint32, v); }
  gddStatus put(aitFloat32 v) { return putNumber(aitEnumFloat32, v); }
  gddStatus put(aitFloat64 v) { return putNumber(aitEnumFloat64, v); }
  gddStatus put(const aitString& v) { return putText(v.string()); }
  gddStatus put(const char* v) { return putText(v ? v : ""); }
  // Array put: copies getDataSizeElements() elements from src.
  gddStatus put(const aitInt8* src) { return putArray(aitEnumInt8, src); }
  gddStatus put(const aitUint8* src) { return putArray(aitEnumUint8, src); }
  gddStatus put(const aitInt16* src) { return putArray(aitEnumInt16, src); }
  gddStatus put(const aitUint16* src) { return putArray(aitEnumUint16, src); }
  gddStatus put(const aitInt32* src) { return putArray(aitEnumInt32, src); }
  gddStatus put(const aitUint32* src) { return putArray(aitEnumUint32, src); }
  gddStatus put(const aitFloat32* src) { return putArray(aitEnumFloat32, src); }
  gddStatus put(const aitFloat64* src) { return putArray(aitEnumFloat64, src); }
  gddStatus put(const aitString* src);
  template <class T>
  gddStatus putConvert(T v) {
    return put(v);
  }

  gddStatus get(aitInt8& v) const { return getNumber(v); }
  gddStatus get(aitUint8& v) const { return getNumber(v); }
  gddStatus get(aitInt16& v) const { return getNumber(v); }
  gddStatus get(aitUint16& v) const { return getNumber(v); }
  gddStatus get(aitInt32& v) const { return getNumber(v); }
  gddStatus get(aitUint32& v) const { return getNumber(v); }
  gddStatus get(aitFloat32& v) const { return getNumber(v); }
  gddStatus get(aitFloat64& v) const { return getNumber(v); }
  gddStatus get(aitString& v) const;
  // Array get: copies getDataSizeElements() elements into dst.
  gddStatus get(aitInt8* dst) const { return getArray(dst); }
  gddStatus get(aitUint8* dst) const { return getArray(dst); }
  gddStatus get(aitInt16* dst) const { return getArray(dst); }
  gddStatus get(aitUint16* dst) const { return getArray(dst); }
  gddStatus get(aitInt32* dst) const { return getArray(dst); }
  gddStatus get(aitUint32* dst) const { return getArray(dst); }
  gddStatus get(aitFloat32* dst) const { return getArray(dst); }
  gddStatus get(aitFloat64* dst) const { return getArray(dst); }
  gddStatus get(aitString* dst) const;
  template <class T>
  gddStatus getConvert(T& v) const {
    return get(v);
  }

  // Element access with conversion, used by the protocol codec.
  gddStatus getElement(aitIndex i, aitFloat64& v) const;
  gddStatus getElement(aitIndex i, std::string& v) const;
  gddStatus putElement(aitIndex i, aitFloat64 v);
  gddStatus putElement(aitIndex i, const std::string& v);

  // Containers: members are held by value.
  unsigned total() const { return static_cast<unsigned>(m_members.size()); }
  gdd& member(unsigned i) { return m_members[i]; }
  const gdd& member(unsigned i) const { return m_members[i]; }
  gdd* findMember(unsigned app);
  const gdd* findMember(unsigned app) const;
  void insert(const gdd& dd) { m_members.push_back(dd); }

  // Formats a number as this layer sends it in text form.
  static std::string formatNumber(aitEnum prim, aitFloat64 v);
  // Parses a whole text as a number; false when it is not one.
  static bool parseNumber(const std::string& text, aitFloat64& v);
  // Stores v in a primitive type as a C cast would, without undefined results.
  static aitFloat64 coerce(aitEnum prim, aitFloat64 v);

 private:
  gddStatus putNumber(aitEnum type, aitFloat64 v);
  gddStatus putText(const char* v);
  template <class T>
  gddStatus putArray(aitEnum type, const T* src);
  template <class T>
  gddStatus getNumber(T& v) const;
  template <class T>
  gddStatus getArray(T* dst) const;
  void resizeData();
  aitEnum adopt(aitEnum type);

  unsigned m_app = 0;
  aitEnum m_prim = aitEnumInvalid;
  unsigned m_dim = 0;
  gddBounds m_bounds;
  aitInt16 m_stat = 0;
  aitInt16 m_sevr = 0;
  aitTimeStamp m_ts;
  std::vector<aitFloat64> m_num;    // numeric elements, already coerced to m_prim
  std::vector<std::string> m_text;  // string elements
  std::vector<gdd> m_members;       // container members
};

class gddScalar : public gdd {
 public:
  explicit gddScalar(int app) : gdd(app) {}
  gddScalar(int app, aitEnum prim) : gdd(app, prim, 0) {}
};

class gddArray : public gdd {
 public:
  gddArray(int app, aitEnum prim, int dimen = 1) : gdd(app, prim, dimen) {}
  gddArray(int app, aitEnum prim, int dimen, aitUint32 count) : gdd(app, prim, dimen, &count) {}
};

class gddContainer : public gdd {
 public:
  explicit gddContainer(int app) : gdd(app, aitEnumContainer, 0) {}
};

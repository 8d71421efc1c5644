#pragma once
// The base layer's default property-set object, the two helpers that read
// and write a 32-bit property through any such object, and an abstract
// scanner that reads a source in chunks for a derived search.
#include <cstdint>

typedef int32_t HRESULT;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// HRESULT of the Win32 error 1170 (property set not found).
const HRESULT GMI_E_PROP_SET_NOT_FOUND = int32_t(0x80070492u);
const HRESULT GMI_E_FAIL_NULL = int32_t(0x80000008u);
const HRESULT GMI_E_POINTER = int32_t(0x80000005u);

class IUnknown {
public:
  virtual HRESULT QueryInterface(const GUID &iid, void **object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

class IKsPropertySet : public IUnknown {
public:
  virtual HRESULT Set(const GUID &set, uint32_t id, void *instance, uint32_t instance_length,
                      void *data, uint32_t length) = 0;
  virtual HRESULT Get(const GUID &set, uint32_t id, void *instance, uint32_t instance_length,
                      void *data, uint32_t length, uint32_t *returned) = 0;
  virtual HRESULT QuerySupported(const GUID &set, uint32_t id, uint32_t *support) = 0;
};

class IGMIcom : public IKsPropertySet {
public:
  virtual HRESULT Further() = 0;
  virtual ~IGMIcom() = default;
};

// Knows no property set.
class CGMIcom : public IGMIcom {
public:
  HRESULT QueryInterface(const GUID &, void **) override { return 0; }
  uint32_t AddRef() override { return 0; }
  uint32_t Release() override { return 0; }
  HRESULT Set(const GUID &, uint32_t, void *, uint32_t, void *, uint32_t) override {
    return GMI_E_PROP_SET_NOT_FOUND;
  }
  HRESULT Get(const GUID &, uint32_t, void *, uint32_t, void *, uint32_t, uint32_t *) override {
    return GMI_E_PROP_SET_NOT_FOUND;
  }
  HRESULT QuerySupported(const GUID &, uint32_t, uint32_t *) override { return GMI_E_PROP_SET_NOT_FOUND; }
  HRESULT Further() override { return GMI_E_PROP_SET_NOT_FOUND; }
};

// The property's value, or def when the object is null or its Get fails.
uint32_t GetPropertyDword(IKsPropertySet *object, const GUID &set, uint32_t id, uint32_t def);
// 0, or -1 when the object is null or its Set fails.
int SetPropertyDword(IKsPropertySet *object, const GUID &set, uint32_t id, uint32_t value);

class IMPEGSource {
public:
  virtual ~IMPEGSource() = default;
  // 0 and the size, or a negative result.
  virtual int GetSize(uint64_t *size) = 0;
  // 0 and the bytes read, or a negative result.
  virtual int Read(uint64_t position, uint8_t *dst, uint32_t n, uint32_t *got) = 0;
};

class IMPEGSink {
public:
  virtual ~IMPEGSink() = default;
  virtual void SetPosition(uint64_t position) = 0;
  // Nonzero to go on scanning from the position.
  virtual int Continue(uint64_t position) = 0;
};

class MPEGParser {
public:
  static const uint32_t kBuffer = 16384;
  static const uint32_t kChunk = 8096;
  enum : int { kFound = 0, kNeedMore = 4 };

  MPEGParser(IMPEGSource *source, IMPEGSink *sink);
  virtual ~MPEGParser();
  MPEGParser(const MPEGParser &) = delete;
  MPEGParser &operator=(const MPEGParser &) = delete;

  // The derived search over [begin, end): kFound (setting the cursor and the
  // found fields), kNeedMore with keep_ bytes to keep from the end, or
  // anything else for not found.
  virtual int Search(const uint8_t *begin, const uint8_t *end, int flag) = 0;
  virtual void ResetSearch() = 0;
  virtual int Seek(int64_t position) = 0;

  // 1 when the search found a unit, else 0.
  int Scan(uint64_t start);
  uint64_t GetSourceSize();
  uint64_t PositionOf(const uint8_t *p) const;
  int FindIn(const uint8_t *begin, const uint8_t *end, uint64_t *found_start, uint64_t *found_end,
             uint16_t *found_value);
  void SetDirection(int forward) { forward_ = forward; }

protected:
  IMPEGSource *source_;
  IMPEGSink *sink_;
  int32_t one_ = 1;
  int32_t forward_ = 1;
  uint8_t *buffer_;
  uint32_t keep_ = 0;
  uint64_t position_ = 0;
  uint64_t found_start_ = ~uint64_t(0);
  uint64_t found_end_ = ~uint64_t(0);
  uint16_t found_value_ = 0xFFFF;
  const uint8_t *cursor_ = nullptr; // set by the search
};

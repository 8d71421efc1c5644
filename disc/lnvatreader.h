#pragma once
// Reader of a UDF 2.00 virtual allocation table from the file entry that
// holds it. Works on a byte buffer alone, so it can be driven without a
// drive.
#include <cstddef>
#include <cstdint>

class LnVatReader {
public:
  LnVatReader();
  ~LnVatReader();
  LnVatReader(const LnVatReader &) = delete;
  LnVatReader &operator=(const LnVatReader &) = delete;

  // 1 when a table was read, else 0 with the reader reset.
  int ParseFileEntry(const uint8_t *data, size_t length);
  // 1, or 0 with the table part reset.
  int ParseVat(const uint8_t *data, size_t length);
  // The logical block of a virtual block, or -1 past the table.
  int64_t GetVatEntry(uint32_t block) const;

  uint32_t EntryCount() const { return count_; }
  uint32_t NumFiles() const;
  uint32_t NumDirectories() const;
  uint32_t PreviousVat() const;
  const uint8_t *VatHeader() const { return vat_; }

private:
  void Reset();
  void ResetVat();

  uint8_t fe_[2048];
  uint8_t *ea_;
  uint8_t *alloc_;
  uint8_t vat_[2048];
  uint8_t *impl_;
  uint32_t *entries_;
  uint32_t count_;
};

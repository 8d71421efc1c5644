#pragma once
// DVD-Video navigation multiplexer: a program-stream multiplexer that, once
// its type is 4, heads every video object unit (VOBU) with a navigation pack
// and holds each VOBU's packs until enough later VOBUs are known to fill the
// forward part of the navigation pack's search table.
#include "mpegsys/GEImux.h"
#include "mpegsys/SQueueT.h"
#include "mpegsys/navpack.h"

#include <cstdint>

enum : uint32_t {
  GEIMUX_PARAM_CELL_ID = 0x244,
  GEIMUX_PARAM_VOB_ID = 0x245,
  GEIMUX_PARAM_SEARCH_RANGE = 0x246,
  GEIMUX_PARAM_PSTD_INSERTION = 0x248,
};

class CGEImuxnav : public CGEImux {
public:
  CGEImuxnav();
  ~CGEImuxnav() override;

  int Start() override;
  int32_t GetParam(uint32_t id) override;
  int SetParam(uint32_t id, intptr_t value) override;
  int PostPack(int32_t index) override;
  int WriteHeaderPack(CGEIdata *block) override;
  int WriteEndPack() override;
  int SendPack(CGEIdata *block) override;
  // Completes / reserves navigation packs as the pending bits ask; returns the
  // bits left.
  virtual uint32_t WriteNavPack();

  // Offered to hosts; nothing in the library calls them.
  void NewCell();
  void NewVob();

  bool NavigationOn() const { return pool_ != nullptr && look_ != nullptr; }
  uint32_t GetPoolSize() const { return pool_size_; }
  uint32_t GetPoolLimit() const { return pool_limit_; }
  const t_VobuInfo &GetInfo() const { return info_; }
  uint32_t GetLbn() const { return lbn_; }

protected:
  void NavOn();
  void NavOff();
  void NavLock() { EnterCriticalSection(&nav_lock_); }
  void NavUnlock() { LeaveCriticalSection(&nav_lock_); }
  void OpenVobu();
  CGEIdata *FetchNavPack();
  void Account(CGEIdata *b);
  void AccountVideo(CGEIdata *b);
  void AccountAudio(CGEIdata *b);
  int Store(CGEIdata *b);
  void Release(bool force);
  int PoolResize(uint32_t n);
  bool PoolRealloc(uint32_t n);
  CGEIdata *TakeBlock(bool allow_close);
  void InsertPStd(CGEIdata *b);
  void BuildBackward(uint32_t x);
  void BuildForward(uint32_t x, uint32_t *out21);
  uint32_t EntryAt(uint32_t pos_from_oldest, uint32_t x) const;
  uint32_t VideoEntryFrom(int64_t pos_from_oldest, int step, uint32_t x) const;
  uint32_t Held() const;
  void SetStreamsPStd();

  tagCRITICAL_SECTION nav_lock_;
  uint32_t pending_ = 0;
  CSQueueT<CGEIdata *> *look_ = nullptr;
  CGEIdata **pool_ = nullptr;
  uint32_t pool_size_ = 0;
  uint32_t pool_index_ = 0;
  CSQueueT<CGEIdata *> *ready_ = nullptr;
  CSQueueT<unsigned long> *vobus_ = nullptr;
  uint32_t *search_ = nullptr;
  t_VobuInfo info_ = {};
  uint32_t lbn_ = 0;
  uint32_t nav_lbn_ = 0;
  uint32_t unresolved_ = 0;
  uint8_t au_counts_[9] = {};
  uint64_t cell_start_ = 0;
  uint64_t last_ptm_ = 0;
  uint32_t video_present_ = 0;
  uint32_t skip_ = 0;
  uint32_t pstd_insertion_ = 0;
  uint32_t prev_rel_ = 0;
  uint32_t prev_kinds_ = 0;
  uint32_t range_ = 7;
  uint32_t pool_limit_ = 7000;
  uint32_t first_after_nav_[3] = {};
  uint32_t refs_found_ = 0;
  bool last_vobu_ = false; // the VOBU being closed is the stream's last
  // Per audio stream, the last stamped pack of the VOBU not later than its
  // start (relative LBN, 0 none).
  uint32_t audio_cand_[8] = {};
  void SetAudioStart(uint32_t n, uint32_t rel);
};

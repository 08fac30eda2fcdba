#include "pdf/filters/FilterBase.h"

#include <algorithm>

#include "com/HeldRelease.h"
#include "com/QKOwnSelf.h"
#include "pdf/objects/PdfObject.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {

namespace {

// Heights are counted up to here: no chain a bind accepts comes near it.
constexpr uint32_t kHeightCap = std::max(kMaxSourceDepth, kMaxSinkDepth) + 1;

uint32_t Reach(uint32_t height) { return std::min(height + 1, kHeightCap); }

}  // namespace

StageLinks::~StageLinks() {
  StandOn(nullptr);
  qk_free(counts_);
}

bool StageLinks::StandOn(StageLinks* below) {
  if (below == below_) return true;
  if (below && below->above_ >= 1 && !below->counts_) {
    // A second stage on the same one: from now on the heights they reach are counted one by one.
    auto* counts = static_cast<uint32_t*>(qk_calloc(int64_t{kHeightCap + 1} * sizeof(uint32_t)));
    if (!counts) return false;
    counts[below->height_] = below->above_;
    below->counts_ = counts;
  }
  const uint32_t reach = Reach(height_);
  if (below_) {
    --below_->above_;
    Carry(below_, reach, 0);
  }
  below_ = below;
  if (below_) {
    ++below_->above_;
    Carry(below_, 0, reach);
  }
  return true;
}

void StageLinks::Carry(StageLinks* target, uint32_t from, uint32_t to) {
  // Down the chain for as long as the height of a stage changes; each step is one stage lower.
  while (target) {
    const uint32_t before = target->height_;
    uint32_t after = to;  // without counts, the stage that changed is the only one standing here
    if (uint32_t* counts = target->counts_) {
      if (from) --counts[from];
      if (to) ++counts[to];
      after = std::max(before, to);
      while (after && !counts[after]) --after;
    }
    if (after == before) return;
    target->height_ = after;
    from = Reach(before);
    to = Reach(after);
    if (from == to) return;
    target = target->below_;
  }
}

namespace {

HRESULT NextStage(IFilterReader* stage, IFilterReader** next) { return stage->GetSource(next); }
HRESULT NextStage(IFilterWriter* stage, IFilterWriter** next) { return stage->GetSink(next); }

}  // namespace

// What a chain of readers or of writers is made of, for the walks that both kinds share. Outside the
// anonymous namespace: the header's ReaderLine and WriterLine derive from it.
template <class Stage, class Own, Stage* Own::*kLink, StageLinks Own::*kLinks>
struct StageLine {
  static Own* OwnStage(Stage* stage) { return com::QKOwnSelf<Own>(stage); }

  // The stages above the stage now running in calls that went down chains of this kind on this thread,
  // counted from the outermost stage of ours in them.
  static inline thread_local uint32_t t_above = 0;
  // The stage of ours the running step expects to enter next (null: the chain goes on out of sight). A
  // stage of ours entered otherwise was reached through a stage of another maker that did not say what it
  // stands on, which the walk could not count.
  static inline thread_local const StageLinks* t_next = nullptr;

  // The thread's count for the length of one step, given back however the step ends: an outside stage
  // may throw through ours to a caller that carries on.
  class Descent {
   public:
    Descent(uint32_t at, const StageLinks* next) : above_(t_above), next_(t_next) {
      t_above = at;
      t_next = next;
    }
    ~Descent() {
      t_above = above_;
      t_next = next_;
    }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

   private:
    const uint32_t above_;
    const StageLinks* const next_;
  };

  // Runs call() as the step from self down to next, its link. Binds keep the chains they can see
  // within the limit, but a stage of another maker links to its source or sink unseen: the step is
  // refused when it would put a stage more than limit stages below the outermost stage of ours in the
  // call. Each stage of ours knows how many stand above it; a run of other makers' stages below it is
  // counted as the call goes into it, and one that hides what it stands on is counted when the call
  // comes out of it into a stage of ours.
  template <class Call>
  static HRESULT Step(Own* self, Stage* next, uint32_t limit, Call call) {
    const StageLinks& links = self->*kLinks;
    uint32_t here = t_above;
    if (here != 0 && t_next != &links) ++here;  // entered through a stage that hid what it stands on
    uint32_t at = here + 1;  // where next stands
    const StageLinks* expect = links.Below();  // next itself, when it is ours
    if (!expect) {
      // Down to the next stage of ours, or to the end of the chain.
      next->AddRef();
      for (Stage* stage = next;;) {
        if (at > limit) {
          stage->Release();
          return kFilterInvalidArgument;
        }
        Stage* below = nullptr;
        if (FAILED(NextStage(stage, &below))) below = nullptr;
        stage->Release();
        if (!below) break;
        ++at;
        if (Own* own = OwnStage(below)) {
          expect = &(own->*kLinks);
          below->Release();
          break;
        }
        stage = below;
      }
    }
    if (at > limit) return kFilterInvalidArgument;
    Descent descent(at, expect);
    return call();
  }

  // Links self to next: refused when the chain below next comes back to self, or holds more stages
  // than the limit leaves for what stands below the highest stage above self.
  static HRESULT Bind(Own* self, Stage* next, uint32_t limit) {
    if (!next) return kFilterInvalidArgument;
    if (next == self->*kLink) return S_OK;
    StageLinks& links = self->*kLinks;
    const uint32_t room = limit - std::min(limit, links.Height());
    next->AddRef();
    Stage* stage = next;
    for (uint32_t depth = 0; stage; ++depth) {
      if (stage == static_cast<Stage*>(self) || depth >= room) {
        stage->Release();
        return kFilterInvalidArgument;
      }
      Stage* below = nullptr;
      if (FAILED(NextStage(stage, &below))) below = nullptr;
      stage->Release();
      stage = below;
    }
    Own* own = OwnStage(next);
    if (!links.StandOn(own ? &(own->*kLinks) : nullptr)) return kFilterOutOfMemory;
    next->AddRef();
    Stage* old = self->*kLink;
    self->*kLink = next;
    com::ReleaseHeld(old);
    return S_OK;
  }
};

struct ReaderLine
    : StageLine<IFilterReader, FilterReaderBase, &FilterReaderBase::source_, &FilterReaderBase::links_> {};
struct WriterLine : StageLine<IFilterWriter, FilterWriterBase, &FilterWriterBase::sink_, &FilterWriterBase::links_> {};

HRESULT CheckStageParams(PdfObject* params) {
  if (!params) return S_OK;
  // Slot callers and scripts hand in whatever answers IPdfObject: only the object itself is read as one.
  auto* given = reinterpret_cast<IUnknown*>(params);
  return com::QKOwnObject<PdfObject>(given) == params ? S_OK : kFilterInvalidArgument;
}

const com::QKInterfaceMapEntry* FilterReaderBase::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(FilterReaderBase, IFilterReader, IID_IFilterReader),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

FilterReaderBase::~FilterReaderBase() {
  IFilterReader* source = source_;
  source_ = nullptr;
  links_.StandOn(nullptr);
  com::ReleaseHeld(source);  // the chain below goes one stage after another, not one inside another
}

STDMETHODIMP FilterReaderBase::GetName(uint32_t abbreviate, PdfAtom* atom) {
  if (!atom) return E_POINTER;
  *atom = (abbreviate & 0xFFFFu) ? name_.abbreviation : name_.full;
  return S_OK;
}

STDMETHODIMP FilterReaderBase::GetSource(IFilterReader** source) {
  if (!source) return E_POINTER;
  *source = source_;
  if (source_) source_->AddRef();
  return S_OK;
}

STDMETHODIMP FilterReaderBase::GetFlags(uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = name_.flags;
  return S_OK;
}

STDMETHODIMP FilterReaderBase::GetImageInfo(IUnknown* info, uint32_t forward) {
  return (forward & 0xFFFFu) ? SourceImageInfo(info, forward) : S_OK;
}

STDMETHODIMP FilterReaderBase::Skip(uint64_t count, uint64_t* skipped) {
  uint8_t scratch[kFilterBufferSize];
  uint64_t done = 0;
  HRESULT hr = S_OK;
  while (done < count) {
    const uint64_t want = count - done < kFilterBufferSize ? count - done : kFilterBufferSize;
    uint32_t got = 0;
    hr = Read(scratch, static_cast<uint32_t>(want), &got);
    if (FAILED(hr)) break;
    done += got;
  }
  if (skipped) *skipped = done;
  return done > 0 ? S_OK : hr;
}

HRESULT FilterReaderBase::BindSource(IFilterReader* source) {
  return ReaderLine::Bind(this, source, kMaxSourceDepth);
}

HRESULT FilterReaderBase::ReadSource(uint8_t* buffer, uint32_t size, uint32_t* got) {
  *got = 0;
  if (!source_) return E_FAIL;
  if (initFlags_ & kReadByteAtATime) size = size ? 1 : 0;
  uint32_t n = 0;
  HRESULT hr = ReadSourceAsIs(buffer, size, &n);
  if (FAILED(hr)) return n ? S_OK : hr;
  *got = n;
  return hr;
}

HRESULT FilterReaderBase::ReadSourceAsIs(void* buffer, uint32_t size, uint32_t* got) {
  if (!source_) return E_FAIL;
  return ReaderLine::Step(this, source_, kMaxSourceDepth, [&] { return source_->Read(buffer, size, got); });
}

HRESULT FilterReaderBase::ResetSource() {
  if (!source_) return S_OK;
  return ReaderLine::Step(this, source_, kMaxSourceDepth, [&] { return source_->Reset(); });
}

HRESULT FilterReaderBase::SourceImageInfo(IUnknown* info, uint32_t forward) {
  if (!source_) return S_OK;
  return ReaderLine::Step(this, source_, kMaxSourceDepth, [&] { return source_->GetImageInfo(info, forward); });
}

const com::QKInterfaceMapEntry* FilterWriterBase::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(FilterWriterBase, IFilterWriter, IID_IFilterWriter),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

FilterWriterBase::~FilterWriterBase() {
  IFilterWriter* sink = sink_;
  sink_ = nullptr;
  links_.StandOn(nullptr);
  com::ReleaseHeld(sink);
}

STDMETHODIMP FilterWriterBase::GetName(uint32_t abbreviate, PdfAtom* atom) {
  if (!atom) return E_POINTER;
  *atom = (abbreviate & 0xFFFFu) ? name_.abbreviation : name_.full;
  return S_OK;
}

STDMETHODIMP FilterWriterBase::GetSink(IFilterWriter** sink) {
  if (!sink) return E_POINTER;
  *sink = sink_;
  if (sink_) sink_->AddRef();
  return S_OK;
}

STDMETHODIMP FilterWriterBase::GetFlags(uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = name_.flags;
  return S_OK;
}

HRESULT FilterWriterBase::BindSink(IFilterWriter* sink) { return WriterLine::Bind(this, sink, kMaxSinkDepth); }

HRESULT FilterWriterBase::WriteSink(const void* data, uint32_t count) {
  if (!sink_) return E_FAIL;
  if (!count) return S_OK;
  return WriterLine::Step(this, sink_, kMaxSinkDepth, [&] { return sink_->Write(data, count); });
}

HRESULT FilterWriterBase::CloseSink(HRESULT first) {
  if (FAILED(first)) return first;
  if (!sink_) return E_FAIL;
  return WriterLine::Step(this, sink_, kMaxSinkDepth, [&] { return sink_->Close(); });
}

}  // namespace qk::pdf

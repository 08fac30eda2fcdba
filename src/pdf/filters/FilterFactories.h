// The PDF library's table of stream-filter factories by name atom. The newest registration of a name
// is asked first, so a later factory overrides an earlier one without removing it; the first
// registration of a name stays until exit. Calls into factories happen under the table's lock.
#pragma once

#include <cstdint>

#include "pdf/filters/FilterInterfaces.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKCriticalSection.h"

namespace qk::pdf {

// "Unknow stream filter": no factory makes the name.
inline constexpr HRESULT kUnknownStreamFilter = static_cast<HRESULT>(0x82141014u);

class FilterFactories {
 public:
  // The process-wide table.
  static FilterFactories& Instance();

  FilterFactories();
  ~FilterFactories();
  FilterFactories(const FilterFactories&) = delete;
  FilterFactories& operator=(const FilterFactories&) = delete;

  // E_FAIL for atom 0, a null factory or an atom that is not valid; E_OUTOFMEMORY.
  HRESULT RegisterFilter(PdfAtom name, IFilterRegistry* factory, uint64_t cookie);
  // S_OK removing the newest of two or more registrations; E_ACCESSDENIED for the only one; S_FALSE
  // for none.
  HRESULT UnregisterFilter(PdfAtom name);
  // Asks the registrations of the name from the newest until one hands out a stage: the last
  // factory's status, kUnknownStreamFilter when none has the name, kFilterInvalidArgument without out.
  HRESULT CreateDecoder(PdfAtom name, IFilterReader** reader);
  HRESULT CreateEncoder(PdfAtom name, IFilterWriter** writer);

  // Registers a new built-in FilterRegistry for the library's filter names, once; stops at the first
  // failure and returns it.
  HRESULT RegisterBuiltins();
  // Releases every registration (at exit).
  void ReleaseAll();

 private:
  struct Registration {
    IFilterRegistry* factory;  // one reference
    PdfAtom name;
    uint64_t cookie;
  };
  template <typename Stage, typename Create>
  HRESULT CreateStage(PdfAtom name, Stage** out, Create create);

  QKCriticalSection lock_;
  QKArray<Registration*> registrations_;
  bool builtinsRegistered_ = false;
};

}  // namespace qk::pdf

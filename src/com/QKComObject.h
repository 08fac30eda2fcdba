// The shape every library object shares.
//
// QKComObject<Derived, Interface>: method table, then a 32-bit reference count, then the class's
// own fields. The method table holds the interface's methods (IUnknown first) followed by three
// class operations: DeletingDestructor, GetInterfaceMap, SetRefCount. QueryInterface follows the
// class's static interface map; a query for IDispatch that the map does not answer gets an
// IDispatch tear-off over the main interface when the class names a type-information holder
// (Windows only: on Linux IDispatch is never answered).
//
// QKRefObject: method table {DeletingDestructor, AddRef, Release, ResetRefCount} and a count,
// for internal shared objects without QueryInterface.
//
// Objects live on the in-house allocator: make them with QKCreate<T>(...), which hands the
// object out with one reference; the last Release runs the destructor and frees the block.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "com/QKComModule.h"
#include "platform/ComBase.h"
#include "qkcrt/QKMemory.h"

namespace qk::com {

// A delegate row of an interface map: answers the query itself with the row's argument.
using QKInterfaceDelegate = HRESULT (*)(void* object, REFIID iid, void** ppv, uintptr_t argument);

// One row of a static interface map; the map ends with a row of zeros.
struct QKInterfaceMapEntry {
  const IID* piid;
  uintptr_t dw;               // plain row: offset of the interface in the object; delegate row: its argument
  QKInterfaceDelegate func;   // QKPlainEntry() for a plain row
};

inline QKInterfaceDelegate QKPlainEntry() { return reinterpret_cast<QKInterfaceDelegate>(uintptr_t{1}); }

// Offset of interface I within class T (a plain row's dw).
template <class T, class I>
inline uintptr_t QKInterfaceOffset() {
  alignas(T) static char probe[sizeof(T)];  // never used as an object: only the pointer adjustment is taken
  T* t = reinterpret_cast<T*>(probe);
  return reinterpret_cast<uintptr_t>(static_cast<I*>(t)) - reinterpret_cast<uintptr_t>(t);
}

#define QK_INTERFACE_ENTRY(Class, Interface, iid) \
  {&(iid), ::qk::com::QKInterfaceOffset<Class, Interface>(), ::qk::com::QKPlainEntry()}
#define QK_INTERFACE_DELEGATE(iid, argument, func) {&(iid), (argument), (func)}
#define QK_INTERFACE_MAP_END {nullptr, 0, nullptr}

// The query over an interface map (IUnknown gives the first row). No IDispatch fallback here.
HRESULT QKInternalQueryInterface(void* object, const QKInterfaceMapEntry* map, REFIID iid, void** ppv);

#if QK_COM_NATIVE_DISPATCH
class TypeInfoHolder;
// Makes an IDispatch tear-off over owner (the main interface's address); E_NOINTERFACE when it cannot.
HRESULT QKCreateDispatchTearOff(TypeInfoHolder* holder, void* owner, void** ppv);
#endif

template <class Derived, class Interface>
class QKComObject : public Interface {
 public:
  QKComObject() { QKComModule::Instance().Lock(); }
  QKComObject(const QKComObject&) = delete;
  QKComObject& operator=(const QKComObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if constexpr (requires { Derived::kOwnClassId; }) {
      // The private identity query: only an object of this very class answers it, with its own address.
      if (IsEqualGUID(iid, Derived::kOwnClassId)) {
        AddRef();
        *ppv = static_cast<Derived*>(this);
        return S_OK;
      }
    }
    const QKInterfaceMapEntry* map = GetInterfaceMap();
    HRESULT hr = QKInternalQueryInterface(static_cast<Derived*>(this), map, iid, ppv);
#if QK_COM_NATIVE_DISPATCH
    if (hr == E_NOINTERFACE && IsEqualGUID(iid, IID_IDispatch)) {
      if constexpr (requires { Derived::TypeInfo(); }) {
        void* owner = reinterpret_cast<char*>(static_cast<Derived*>(this)) + map[0].dw;
        if (owner) hr = QKCreateDispatchTearOff(&Derived::TypeInfo(), owner, ppv);
        if (FAILED(hr)) {
          *ppv = nullptr;
          hr = E_NOINTERFACE;
        }
      }
    }
#endif
    return hr;
  }

  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }

  STDMETHODIMP_(ULONG) Release() override {
    LONG n = --m_refCount;
    if (n == 0) {
      // The module stays locked while the object goes away: the object's own lock is handed to this
      // call, which gives it back once the memory is freed (two fewer atomic operations per object
      // than taking an extra lock around the deletion). The marker also keeps a reference taken and
      // dropped during destruction from deleting the object twice.
      m_refCount.store(kDestroying, std::memory_order_relaxed);
      DeletingDestructor(1);
      QKComModule::Instance().Unlock();
    }
    return static_cast<ULONG>(n);
  }

  // Class operations, after the interface's methods in the method table.
  // Runs the destructor; bit 0 of flags frees the memory.
  virtual void DeletingDestructor(uint32_t flags) {
    Derived* self = static_cast<Derived*>(this);
    self->~Derived();
    if (flags & 1) qk_free(self);
  }
  virtual const QKInterfaceMapEntry* GetInterfaceMap() { return Derived::InterfaceMap(); }
  virtual void SetRefCount(LONG count) { m_refCount.store(count); }

  LONG RefCount() const { return m_refCount.load(); }

 protected:
  ~QKComObject() {
    if (m_refCount.load(std::memory_order_relaxed) != kDestroying) QKComModule::Instance().Unlock();
  }

 private:
  static constexpr LONG kDestroying = -0x40000000;
  std::atomic<LONG> m_refCount{1};
  static_assert(sizeof(std::atomic<LONG>) == 4, "the reference count is 32 bits");
};

class QKRefObject {
 public:
  QKRefObject() = default;
  QKRefObject(const QKRefObject&) = delete;
  QKRefObject& operator=(const QKRefObject&) = delete;

  virtual void DeletingDestructor(uint32_t flags) = 0;
  virtual ULONG AddRef() { return static_cast<ULONG>(++m_refCount); }
  // 0 when the object was destroyed.
  virtual ULONG Release() {
    LONG n = --m_refCount;
    if (n == 0) {
      DeletingDestructor(1);
      return 0;
    }
    return static_cast<ULONG>(n);
  }
  virtual void ResetRefCount() { m_refCount.store(0); }

  LONG RefCount() const { return m_refCount.load(); }

 protected:
  ~QKRefObject() = default;

 private:
  std::atomic<LONG> m_refCount{1};
};

// Supplies the deleting destructor of a QKRefObject class.
template <class Derived>
class QKRefObjectImpl : public QKRefObject {
 public:
  void DeletingDestructor(uint32_t flags) override {
    Derived* self = static_cast<Derived*>(this);
    self->~Derived();
    if (flags & 1) qk_free(self);
  }

 protected:
  ~QKRefObjectImpl() = default;
};

// A reference to an object of this system found by its private identity: the one the identity query
// answered with, kept until the holder goes. An answer is never used past its own reference: an impostor
// may answer with an object that only this reference keeps alive.
template <class T>
class QKOwnRef {
 public:
  QKOwnRef() = default;
  explicit QKOwnRef(T* object) : object_(object) {}
  QKOwnRef(QKOwnRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  QKOwnRef& operator=(QKOwnRef&& other) noexcept {
    if (this != &other) {
      if (object_) object_->Release();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  QKOwnRef(const QKOwnRef&) = delete;
  QKOwnRef& operator=(const QKOwnRef&) = delete;
  ~QKOwnRef() {
    if (object_) object_->Release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Compares addresses, with a base class's pointer too.
  template <class U>
  bool operator==(const U* other) const {
    return object_ == other;
  }

 private:
  T* object_ = nullptr;
};

// The object behind an interface when it is an object of class T (T names a private kOwnClassId); empty for
// null and for anything else, whose storage must then never be read as ours.
template <class T>
QKOwnRef<T> QKOwnObject(IUnknown* unknown) {
  if (!unknown) return {};
  void* self = nullptr;
  if (unknown->QueryInterface(T::kOwnClassId, &self) != S_OK || !self) return {};
  return QKOwnRef<T>(static_cast<T*>(self));
}

// Makes a T on the in-house allocator with one reference; null when memory runs out.
template <class T, class... Args>
T* QKCreate(Args&&... args) {
  void* block = qk_malloc(static_cast<int64_t>(sizeof(T)));
  if (!block) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

}  // namespace qk::com

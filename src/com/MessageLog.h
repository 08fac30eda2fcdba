// The process-wide hub for diagnostics. Components post messages with a level (1 error, 2 warning,
// 3 information), a text, numbers and up to two objects; subscribers register a sink with a level and
// receive every message whose level their level admits (-1 admits all). Messages are pooled; posting
// costs nothing when no subscriber would take the message; a subscriber may unsubscribe while a
// delivery runs (the removal waits until the last delivery ends). Sinks are called on the posting
// thread without the log's lock, so a sink may post, subscribe or unsubscribe.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/HeldRelease.h"
#include "com/QKComObject.h"
#include "com/QKInterfaces.h"
#include "com/TypeInfoHolder.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKCriticalSection.h"
#include "qkcrt/QKString.h"

namespace qk::com {

class LogMessage : public QKComObject<LogMessage, ILogMessage> {
 public:
  LogMessage() = default;
  ~LogMessage();

  STDMETHODIMP GetLevel(ULONG* level) override;
  STDMETHODIMP GetParam1(LONG* value) override;
  STDMETHODIMP GetCode(LONG* code) override;
  STDMETHODIMP GetParam2(LONG* value) override;
  STDMETHODIMP GetParam3(LONG* value) override;
  STDMETHODIMP GetText(BSTR* text) override;
  STDMETHODIMP GetObject1(IUnknown** object) override;
  STDMETHODIMP GetObject2(IUnknown** object) override;

  static const QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static TypeInfoHolder& TypeInfo();
#endif

 private:
  friend class MessageLog;
  uint32_t m_level = 0;
  int32_t m_param1 = 0;
  int32_t m_code = 0;
  int32_t m_param2 = 0;
  int32_t m_param3 = 0;
  QKString m_text;
  IUnknown* m_object2 = nullptr;
  IUnknown* m_object1 = nullptr;
  bool m_inUse = false;
};

class LogSubscription : public QKRefObjectImpl<LogSubscription> {
 public:
  LogSubscription(uint32_t level, IUnknown* sink) : m_level(level), m_sink(sink) { m_sink->AddRef(); }
  ~LogSubscription() { ReleaseHeld(m_sink); }

  uint32_t m_level;
  IUnknown* m_sink;
};

class MessageLog : public QKComObject<MessageLog, IMessageLog> {
 public:
  MessageLog();
  ~MessageLog();

  STDMETHODIMP Subscribe(IUnknown* sink, LONG level) override;
  STDMETHODIMP Unsubscribe(IUnknown* sink) override;
  STDMETHODIMP SetLevel(IUnknown* sink, LONG level) override;
  STDMETHODIMP Post(ULONG level, LPCOLESTR text, LONG param1, LONG code, LONG param2, IUnknown* object1,
                    LONG param3, IUnknown* object2) override;
  STDMETHODIMP PostText(ULONG level, LPCOLESTR text, LONG param1, LONG code) override;
  STDMETHODIMP PostError(LONG code, LONG param1) override;

  static const QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static TypeInfoHolder& TypeInfo();
#endif

  // For tests: the pooled messages and the highest admitted level.
  uint32_t PoolSize();
  uint32_t HighestLevel() const { return m_highestLevel.load(); }

 private:
  struct Entry {
    LogSubscription* subscription;
    int32_t count;
    bool removed;
  };

  // Under m_cs.
  void RecomputeHighestLevel();
  void RemoveEntryAt(uint32_t index);
  void RemoveMarkedEntries();

  QKCriticalSection m_cs{4000};
  std::atomic<uint32_t> m_highestLevel{0xFFFFFFFFu};
  QKArray<LogMessage*> m_pool;
  QKArray<Entry*> m_subscriptions;
  std::atomic<uint32_t> m_subscriptionCount{0};  // mirrors m_subscriptions.count for the lock-free early exit
  int32_t m_deliveryDepth = 0;
  uint32_t m_countAtDelivery = 0;
  bool m_removalPending = false;
};

}  // namespace qk::com

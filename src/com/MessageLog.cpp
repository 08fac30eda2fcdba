/*
 * Delivers each posted message to the subscribed sinks on the posting thread, using message
 * objects kept for reuse. Post claims a free message, fills it, calls the sinks one by one outside
 * the lock, then empties the message and frees it for a later post. m_cs guards the pool, the
 * subscriptions and the delivery count, while two atomics let Post leave early without it.
 * Unsubscribe only marks an entry while a delivery runs, and the last post to finish removes the
 * marked ones. PostText and PostError both go through Post.
 */
#include "com/MessageLog.h"

#include "com/ErrorFacility.h"
#include "qkcrt/QKMemory.h"

#include <cstring>

namespace qk::com {

namespace {
constexpr uint32_t kAllLevels = 0xFFFFFFFFu;
// Negative levels become 0xFFFFFFFF, the largest unsigned value, so a plain comparison admits
// everything: -1 passes any message, while 2 passes levels up to 2 and stops 3.
uint32_t NormalizeLevel(LONG level) { return level < 0 ? kAllLevels : static_cast<uint32_t>(level); }
}  // namespace

// ---------------------------------------------------------------- LogMessage

LogMessage::~LogMessage() {
  ReleaseHeld(m_object1);
  ReleaseHeld(m_object2);
}

const QKInterfaceMapEntry* LogMessage::InterfaceMap() {
  static const QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(LogMessage, ILogMessage, IID_ILogMessage),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
TypeInfoHolder& LogMessage::TypeInfo() {
  static TypeInfoHolder holder(&IID_ILogMessage, &QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

STDMETHODIMP LogMessage::GetLevel(ULONG* level) {
  if (!level) return E_POINTER;
  *level = m_level;
  return S_OK;
}
STDMETHODIMP LogMessage::GetParam1(LONG* value) {
  if (!value) return E_POINTER;
  *value = m_param1;
  return S_OK;
}
STDMETHODIMP LogMessage::GetCode(LONG* code) {
  if (!code) return E_POINTER;
  *code = m_code;
  return S_OK;
}
STDMETHODIMP LogMessage::GetParam2(LONG* value) {
  if (!value) return E_POINTER;
  *value = m_param2;
  return S_OK;
}
STDMETHODIMP LogMessage::GetParam3(LONG* value) {
  if (!value) return E_POINTER;
  *value = m_param3;
  return S_OK;
}
STDMETHODIMP LogMessage::GetText(BSTR* text) {
  if (!text) return E_POINTER;
  *text = qk::AllocBstr(m_text.Text(), static_cast<uint32_t>(m_text.Length()));
  return *text ? S_OK : E_OUTOFMEMORY;
}
STDMETHODIMP LogMessage::GetObject1(IUnknown** object) {
  if (!object) return E_POINTER;
  *object = m_object1;
  // The caller receives a reference of its own; with no object attached it gets null and still
  // S_OK.
  if (m_object1) m_object1->AddRef();
  return S_OK;
}
STDMETHODIMP LogMessage::GetObject2(IUnknown** object) {
  if (!object) return E_POINTER;
  *object = m_object2;
  if (m_object2) m_object2->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------- MessageLog

MessageLog::MessageLog() = default;

MessageLog::~MessageLog() {
  for (uint32_t i = m_subscriptions.count; i-- > 0;) {
    Entry* e = m_subscriptions[i];
    e->subscription->Release();
    qk_free(e);
  }
  // Drops only the pool's reference, so a message that a sink still holds outlives the log.
  for (LogMessage* m : m_pool) m->Release();
}

const QKInterfaceMapEntry* MessageLog::InterfaceMap() {
  static const QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(MessageLog, IMessageLog, IID_IMessageLog),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
TypeInfoHolder& MessageLog::TypeInfo() {
  static TypeInfoHolder holder(&IID_IMessageLog, &QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

uint32_t MessageLog::PoolSize() {
  QKCriticalSectionLock lock(m_cs);
  return m_pool.count;
}

// Takes the maximum over the entries not marked removed: levels 1 and 3 give 3, no entries give 0.
// An entry that admits everything ends the search, as nothing can exceed it.
void MessageLog::RecomputeHighestLevel() {
  uint32_t highest = 0;
  for (Entry* e : m_subscriptions) {
    if (e->removed) continue;
    if (e->subscription->m_level == kAllLevels) {
      highest = kAllLevels;
      break;
    }
    if (e->subscription->m_level > highest) highest = e->subscription->m_level;
  }
  m_highestLevel.store(highest);
}

// Closes the gap by moving later entries down one place: removing index 1 of 3 moves one pointer.
// Callers walk from the end, so the entries they have yet to visit keep their indexes.
void MessageLog::RemoveEntryAt(uint32_t index) {
  Entry* e = m_subscriptions[index];
  std::memmove(m_subscriptions.items + index, m_subscriptions.items + index + 1,
               sizeof(Entry*) * (m_subscriptions.count - index - 1));
  --m_subscriptions.count;
  m_subscriptionCount.store(m_subscriptions.count);
  if (--e->count == 0) {
    e->subscription->Release();
    qk_free(e);
  }
}

void MessageLog::RemoveMarkedEntries() {
  for (uint32_t i = m_subscriptions.count; i-- > 0;)
    if (m_subscriptions[i]->removed) RemoveEntryAt(i);
}

STDMETHODIMP MessageLog::Subscribe(IUnknown* sink, LONG level) {
  if (!sink) return E_INVALIDARG;
  uint32_t lvl = NormalizeLevel(level);
  LogSubscription* sub = QKCreate<LogSubscription>(lvl, sink);
  if (!sub) return E_OUTOFMEMORY;
  QKCriticalSectionLock lock(m_cs);
  for (Entry* e : m_subscriptions) {
    // Sinks are matched by pointer value. An entry marked removed does not count, so a sink can
    // subscribe again while its old entry still waits for removal.
    if (!e->removed && e->subscription->m_sink == sink) {
      sub->Release();
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
  }
  auto* entry = static_cast<Entry*>(qk_malloc(sizeof(Entry)));
  if (!entry || !m_subscriptions.Add(entry)) {
    qk_free(entry);
    sub->Release();
    return E_OUTOFMEMORY;
  }
  entry->subscription = sub;
  entry->count = 1;
  entry->removed = false;
  m_subscriptionCount.store(m_subscriptions.count);
  // The first subscription after construction sets the level; later ones only raise it.
  if (m_subscriptions.count == 1 || lvl > m_highestLevel.load()) m_highestLevel.store(lvl);
  return S_OK;
}

STDMETHODIMP MessageLog::Unsubscribe(IUnknown* sink) {
  if (!sink) return E_INVALIDARG;
  QKCriticalSectionLock lock(m_cs);
  for (uint32_t i = m_subscriptions.count; i-- > 0;) {
    Entry* e = m_subscriptions[i];
    if (e->removed || e->subscription->m_sink != sink) continue;
    e->removed = true;
    // Post walks the array by index and leaves the lock between entries, so taking one out
    // mid-delivery would shift the rest and make it skip a sink.
    if (m_deliveryDepth > 0) m_removalPending = true;
    else RemoveEntryAt(i);
    RecomputeHighestLevel();
    return S_OK;
  }
  return S_FALSE;
}

STDMETHODIMP MessageLog::SetLevel(IUnknown* sink, LONG level) {
  if (!sink) return E_INVALIDARG;
  uint32_t lvl = NormalizeLevel(level);
  QKCriticalSectionLock lock(m_cs);
  for (Entry* e : m_subscriptions) {
    if (e->removed || e->subscription->m_sink != sink) continue;
    if (e->subscription->m_level != lvl) {
      e->subscription->m_level = lvl;
      RecomputeHighestLevel();
    }
    return S_OK;
  }
  return E_INVALIDARG;
}

STDMETHODIMP MessageLog::Post(ULONG level, LPCOLESTR text, LONG param1, LONG code, LONG param2,
                              IUnknown* object1, LONG param3, IUnknown* object2) {
  // With a highest level of 2, a level 3 post ends here. The count is needed too: the highest
  // level starts at 0xFFFFFFFF, so before the first subscription it would stop nothing.
  if (level > m_highestLevel.load() || m_subscriptionCount.load() == 0) return S_OK;

  LogMessage* message = nullptr;
  uint32_t remembered;
  {
    QKCriticalSectionLock lock(m_cs);
    // Counts nested and concurrent posts alike; until it is back at 0, removals are only marked.
    ++m_deliveryDepth;
    m_countAtDelivery = m_subscriptions.count;
    // Kept here: another thread's post rewrites the field once the lock is left.
    remembered = m_countAtDelivery;
    for (LogMessage* m : m_pool) {
      if (!m->m_inUse) {
        message = m;
        break;
      }
    }
    if (message) {
      // Claimed under the lock, so a nested or concurrent post picks another message; the pool
      // grows only when all its messages are taken.
      message->m_inUse = true;
      message->AddRef();
    } else {
      message = QKCreate<LogMessage>();  // the pool's reference
      if (!message || !m_pool.Add(message)) {
        if (message) message->Release();
        --m_deliveryDepth;
        return E_OUTOFMEMORY;
      }
      message->m_inUse = true;
      message->AddRef();  // this post's reference
    }
  }

  // The message is ours alone until it is marked free again.
  message->m_level = level;
  message->m_param1 = param1;
  message->m_code = code;
  message->m_param2 = param2;
  message->m_param3 = param3;
  // A failed copy matters only for non-empty text; null or empty text is still delivered.
  bool filled = message->m_text.Assign(qk::AsU16(text), -1) || !text || !text[0];
  if (object1) object1->AddRef();
  if (message->m_object1) message->m_object1->Release();
  message->m_object1 = object1;
  if (object2) object2->AddRef();
  if (message->m_object2) message->m_object2->Release();
  message->m_object2 = object2;

  // Entries stay in place while a delivery runs (removals wait), but the array itself may grow
  // and move: each entry is read under the lock and its subscription held while its sink runs.
  uint32_t upTo;
  {
    QKCriticalSectionLock lock(m_cs);
    // Sinks subscribed after this point do not get this message.
    upTo = m_subscriptions.count;
  }
  for (uint32_t i = 0; filled && i < upTo; ++i) {
    LogSubscription* sub = nullptr;
    {
      QKCriticalSectionLock lock(m_cs);
      if (i >= m_subscriptions.count) break;
      Entry* e = m_subscriptions[i];
      if (!e->removed && e->subscription->m_level >= level) {
        sub = e->subscription;
        sub->AddRef();
      }
    }
    if (!sub) continue;
    static_cast<ILogSink*>(sub->m_sink)->OnMessage(level, message);
    sub->Release();
  }

  IUnknown* old1;
  IUnknown* old2;
  {
    QKCriticalSectionLock lock(m_cs);
    if (--m_deliveryDepth == 0) {
      if (m_removalPending) {
        m_removalPending = false;
        RemoveMarkedEntries();
      }
      if (m_subscriptions.count != remembered) RecomputeHighestLevel();
    }
    // Emptied before it is marked free, so a sink that kept the message no longer finds its text
    // or objects there.
    message->m_text.Clear();
    old1 = message->m_object1;
    old2 = message->m_object2;
    message->m_object1 = nullptr;
    message->m_object2 = nullptr;
    message->m_inUse = false;
  }
  // Released outside the lock, since a last release may run code that calls back into the log.
  if (old1) old1->Release();
  if (old2) old2->Release();
  message->Release();
  return filled ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP MessageLog::PostText(ULONG level, LPCOLESTR text, LONG param1, LONG code) {
  return Post(level, text, param1, code, 0, nullptr, 0, nullptr);
}

STDMETHODIMP MessageLog::PostError(LONG code, LONG param1) {
  QKString text;
  if (!FormatErrorText(static_cast<uint32_t>(code), text, true)) return E_OUTOFMEMORY;
  if (text.IsEmpty()) return S_FALSE;
  // Negative codes give 1, codes from 0x40000000 to 0x7FFFFFFF give 2 and the rest give 3:
  // 0x82010002 posts at level 1, 0 at level 3.
  uint32_t level = code < 0 ? 1u : static_cast<uint32_t>(code) < 0x40000000u ? 3u : 2u;
  return Post(level, qk::AsOle(text.Text()), param1, code, 0, nullptr, 0, nullptr);
}

}  // namespace qk::com

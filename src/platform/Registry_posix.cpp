// The in-memory registry of the Linux build. One process-wide tree behind a mutex; handles point at
// shared nodes, so a key deleted while open answers ERROR_KEY_DELETED like the real one. A transaction
// keeps a copy of the whole tree taken when it began: rollback puts it back.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace qk::platform {

namespace {

constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr std::u16string_view kGhostValue = u"i.Ghost";  // listed by an untrusted enumeration only

struct Value {
  std::u16string name;
  uint32_t type;
  std::vector<uint8_t> data;
};

// Children are shared pointers so that an open handle keeps its node alive after the tree has
// dropped it; the deleted flag then tells later calls through that handle.
struct Node {
  std::u16string name;
  std::vector<Value> values;
  std::vector<std::shared_ptr<Node>> children;
  uint64_t lastWrite = 0;
  bool deleted = false;
  bool root = false;
};

// What a RegHandle points at. Those made by NewHandle belong to the caller until KeyClose; the
// three root handles live inside State.
struct Handle {
  std::shared_ptr<Node> node;
};

struct State {
  std::mutex lock;
  std::shared_ptr<Node> roots[3];
  // A logical time for lastWrite, not a wall clock. Reset leaves it running, so write times keep
  // growing across resets.
  uint64_t clock = 1000;
  uint64_t writes = 0;
  FakeRegistryFaults faults;
  Handle rootHandles[3];
  State() { Reset(); }
  // Works on the members directly: the constructor calls it while S() is still building the state,
  // so calling S() from here would re-enter that initialization. The root handles keep their
  // addresses and only get new nodes, so a handle from RegRootKey outlives a reset.
  void Reset() {
    for (int i = 0; i < 3; ++i) {
      roots[i] = std::make_shared<Node>();
      roots[i]->root = true;
      rootHandles[i].node = roots[i];
    }
    faults = {};
    writes = 0;
  }
};

// The state is never deleted, so it still exists for code that runs during static destruction.
State& S() {
  static State* state = new State;
  return *state;
}

struct Transaction {
  std::shared_ptr<Node> saved[3];
};

// Only a to z fold; all other characters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Copying a node copies just the pointers to its children, so each is then replaced by a copy of
// its own. Without that the snapshot would share nodes with the live tree and change along with
// it.
std::shared_ptr<Node> Deep(const std::shared_ptr<Node>& node) {
  auto copy = std::make_shared<Node>(*node);
  for (auto& child : copy->children) child = Deep(child);
  return copy;
}

// Needs the lock held. One call is one tick of the clock and one counted write.
void Touch(Node* node) {
  node->lastWrite = ++S().clock;
  ++S().writes;
}

Node* NodeOf(RegHandle key) {
  Node* node = key ? static_cast<Handle*>(key)->node.get() : nullptr;
  return node;
}

// A null name becomes the empty name, under which a key's default value is kept.
std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// Splits a path on backslashes, skipping empty parts.
std::vector<std::u16string> Parts(const char16_t* path) {
  std::vector<std::u16string> parts;
  std::u16string current;
  for (const char16_t* p = path; p && *p; ++p) {
    if (*p == u'\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

std::shared_ptr<Node> Child(Node* node, const std::u16string& name) {
  for (auto& child : node->children)
    if (SameName(child->name, name)) return child;
  return nullptr;
}

// The pointer goes into the values vector, so it holds only until a value is added or removed.
Value* FindValue(Node* node, const std::u16string& name) {
  for (Value& v : node->values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

uint32_t CopyName(const std::u16string& name, char16_t* buffer, uint32_t* length) {
  // The buffer must also hold the terminator: a name of 4 characters needs *length of at least 5
  // and sets it to 4. When it is too short, *length stays as it was.
  if (name.size() + 1 > *length) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * 2);
  buffer[name.size()] = 0;
  *length = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

// Runs f on the key's node under the lock; a deleted key answers as the system's registry does.
template <class F>
uint32_t WithNode(RegHandle key, F f) {
  // The mutex is not recursive: f must not call anything that locks it again, such as the public
  // Key functions.
  std::lock_guard<std::mutex> guard(S().lock);
  Node* node = NodeOf(key);
  if (node->deleted) return kErrorKeyDeleted;
  return f(node);
}

RegHandle NewHandle(std::shared_ptr<Node> node) { return new Handle{std::move(node)}; }

}  // namespace

RegHandle RegRootKey(RegRoot root) { return &S().rootHandles[static_cast<int>(root)]; }

bool RegIsRootKey(RegHandle key) {
  for (Handle& h : S().rootHandles)
    if (&h == key) return true;
  return false;
}

// Locks by itself instead of using WithNode because the new handle needs the shared pointer, not
// the bare node. The access argument is ignored. A path without parts gives a second handle to the
// parent's own node.
uint32_t KeyOpen(RegHandle parent, const char16_t* path, uint32_t, RegHandle* out) {
  std::lock_guard<std::mutex> guard(S().lock);
  *out = nullptr;
  if (parent == nullptr) return kRegErrorInvalidHandle;
  std::shared_ptr<Node> node = static_cast<Handle*>(parent)->node;
  if (node->deleted) return kErrorKeyDeleted;
  for (const std::u16string& part : Parts(path)) {
    node = Child(node.get(), part);
    if (!node) return ERROR_FILE_NOT_FOUND;
  }
  *out = NewHandle(node);
  return ERROR_SUCCESS;
}

// The transaction is not consulted: new keys enter the live tree at once, and a rollback removes
// them by putting the snapshot back.
uint32_t KeyCreate(RegHandle parent, const char16_t* path, uint32_t, RegTransaction, RegHandle* out, bool* created) {
  std::lock_guard<std::mutex> guard(S().lock);
  *out = nullptr;
  *created = false;
  if (parent == nullptr) return kRegErrorInvalidHandle;
  std::shared_ptr<Node> node = static_cast<Handle*>(parent)->node;
  if (node->deleted) return kErrorKeyDeleted;
  for (const std::u16string& part : Parts(path)) {
    std::shared_ptr<Node> next = Child(node.get(), part);
    if (!next) {
      next = std::make_shared<Node>();
      next->name = part;
      // A new part touches itself and then its parent. Creating A\B under a fresh root with the
      // clock at 1000 stamps A 1001, the root 1002, B 1003 and A again 1004, which counts as four
      // writes.
      Touch(next.get());
      node->children.push_back(next);
      Touch(node.get());
      *created = true;
    }
    node = next;
  }
  *out = NewHandle(node);
  return ERROR_SUCCESS;
}

void KeyClose(RegHandle key) {
  // Root handles are members of State and were not made by new, so they must not be deleted.
  // Dropping the handle frees a deleted node once nothing else holds it.
  if (key && !RegIsRootKey(key)) delete static_cast<Handle*>(key);
}

uint32_t KeyQueryInfo(RegHandle key, RegKeyInfo* info) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    if (S().faults.failQueryInfo) {
      Value* marker = FindValue(node, u"");
      // Four bytes are one UTF-16 character and its terminator, so this matches the text "A"
      // alone.
      if (marker && marker->type == kRegSz && marker->data.size() == 4 && marker->data[0] == 'A') return ERROR_ACCESS_DENIED;
    }
    *info = {};
    info->subKeys = static_cast<uint32_t>(node->children.size());
    for (const Value& v : node->values) {
      info->values++;
      if (v.name.size() > info->longestValueName) info->longestValueName = static_cast<uint32_t>(v.name.size());
      if (v.data.size() > info->longestValueData) info->longestValueData = static_cast<uint32_t>(v.data.size());
    }
    // Makes buffers sized from this answer large enough for the extra value, 7 characters and 4
    // bytes. The count in values does not include it.
    if (S().faults.untrustedEnumeration) {
      if (info->longestValueName < kGhostValue.size()) info->longestValueName = uint32_t(kGhostValue.size());
      if (info->longestValueData < 4) info->longestValueData = 4;
    }
    info->lastWrite = node->lastWrite;
    return ERROR_SUCCESS;
  });
}

uint32_t KeyEnumSubKey(RegHandle key, uint32_t index, char16_t* name, uint32_t* length) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    // Indexes are positions in the vector: deleting a sub-key moves the later ones down by one, so
    // a loop that deletes while counting up skips keys.
    if (index >= node->children.size()) return kRegErrorNoMoreItems;
    return CopyName(node->children[index]->name, name, length);
  });
}

uint32_t KeyEnumValue(RegHandle key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* type,
                      uint8_t* data, uint32_t* dataSize) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    const bool untrusted = S().faults.untrustedEnumeration;
    static const Value ghost{std::u16string(kGhostValue), kRegDword, {1, 0, 0, 0}};
    // With two values stored, indexes 0 and 1 answer them; index 2 answers the ghost when
    // enumeration is untrusted and ends the list otherwise.
    if (index > node->values.size() || (index == node->values.size() && !untrusted)) return kRegErrorNoMoreItems;
    const Value& v = index < node->values.size() ? node->values[index] : ghost;
    // A name buffer that is too short ends the call before type, data or *dataSize are written.
    if (uint32_t e = CopyName(v.name, name, nameLength)) return e;
    if (type) *type = v.type;
    if (dataSize) {
      const bool damaged = untrusted && &v != &ghost;
      const uint32_t capacity = *dataSize;
      // Halving rounds down, so 4 bytes become 2 and 5 also become 2. The stored data is not
      // altered; the ghost is passed on whole.
      const size_t size = damaged ? v.data.size() / 2 : v.data.size();
      *dataSize = static_cast<uint32_t>(size);
      if (data) {
        // *dataSize already holds the needed size here, so the caller can enlarge the buffer and
        // ask again.
        if (size > capacity) return ERROR_MORE_DATA;
        for (size_t i = 0; i < size; ++i) data[i] = damaged ? uint8_t(~v.data[i]) : v.data[i];
      }
    }
    return ERROR_SUCCESS;
  });
}

// Reads the stored bytes whatever untrustedEnumeration says, so a caller can check an enumerated
// value against this answer.
uint32_t KeyQueryValue(RegHandle key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* dataSize) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    Value* v = FindValue(node, Text(name));
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    if (dataSize) {
      const uint32_t capacity = *dataSize;
      *dataSize = static_cast<uint32_t>(v->data.size());
      if (data) {
        if (v->data.size() > capacity) return ERROR_MORE_DATA;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
      }
    }
    return ERROR_SUCCESS;
  });
}

uint32_t KeySetValue(RegHandle key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    const std::u16string n = Text(name);
    // Compared exactly, case included, and before anything changes, so a refused write leaves the
    // value, the clock and the write count alone.
    if (S().faults.failSetValue && n == S().faults.failSetValue) return ERROR_ACCESS_DENIED;
    Value* v = FindValue(node, n);
    if (!v) {
      node->values.push_back(Value{n, type, {}});
      // The pointer is taken after push_back, which may move the whole vector. A value that
      // already exists keeps its place and the spelling of its name.
      v = &node->values.back();
    }
    v->type = type;
    v->data.assign(data, data + size);
    Touch(node);
    return ERROR_SUCCESS;
  });
}

uint32_t KeyDeleteValue(RegHandle key, const char16_t* name) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    const std::u16string n = Text(name);
    for (size_t i = 0; i < node->values.size(); ++i) {
      if (SameName(node->values[i].name, n)) {
        node->values.erase(node->values.begin() + static_cast<ptrdiff_t>(i));
        Touch(node);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

namespace {

// Marks the whole subtree, so that handles open on deeper keys answer kErrorKeyDeleted too and not
// just those on the top one.
void MarkDeleted(Node* node) {
  node->deleted = true;
  for (auto& child : node->children) MarkDeleted(child.get());
}

// Walks to the parent of the last part and removes the child there: for A\B\C it goes through A
// and B, then looks for C in B. Runs inside WithNode, so the lock is already held.
uint32_t RemoveChild(Node* node, const char16_t* subKey, bool mustBeEmpty) {
  std::vector<std::u16string> parts = Parts(subKey);
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  Node* parent = node;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::shared_ptr<Node> next = Child(parent, parts[i]);
    if (!next) return ERROR_FILE_NOT_FOUND;
    parent = next.get();
  }
  for (size_t i = 0; i < parent->children.size(); ++i) {
    if (!SameName(parent->children[i]->name, parts.back())) continue;
    // Only sub-keys count here; a key that has nothing but values is still deleted.
    if (mustBeEmpty && !parent->children[i]->children.empty()) return kErrorDirNotEmpty;
    // Must come before the erase, which may free the node.
    MarkDeleted(parent->children[i].get());
    parent->children.erase(parent->children.begin() + static_cast<ptrdiff_t>(i));
    Touch(parent);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace

uint32_t KeyDeleteTree(RegHandle key, const char16_t* subKey) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    if (subKey != nullptr) return RemoveChild(node, subKey, false);
    // The key itself is not marked, so its handle goes on working on the emptied key.
    for (auto& child : node->children) MarkDeleted(child.get());
    node->children.clear();
    node->values.clear();
    Touch(node);
    return ERROR_SUCCESS;
  });
}

uint32_t KeyDeleteSubKey(RegHandle key, const char16_t* subKey) {
  return WithNode(key, [&](Node* node) -> uint32_t {
    return RemoveChild(node, subKey, true);
  });
}

// The snapshot covers all three hives, so a rollback also undoes writes made outside the
// transaction since this call.
uint32_t RegTransactionCreate(RegTransaction* out) {
  std::lock_guard<std::mutex> guard(S().lock);
  *out = nullptr;
  if (S().faults.failTransactions) return ERROR_NOT_SUPPORTED;
  auto* t = new Transaction;
  for (int i = 0; i < 3; ++i) t->saved[i] = Deep(S().roots[i]);
  *out = t;
  return ERROR_SUCCESS;
}

namespace {

// Puts the saved tree's contents back into the live root nodes (their handles stay valid).
void Restore(Transaction* t) {
  for (int i = 0; i < 3; ++i) {
    // The saved nodes are copies, so handles open below a root, even from before the transaction,
    // point at nodes that leave the tree here and answer kErrorKeyDeleted from now on.
    for (auto& child : S().roots[i]->children) MarkDeleted(child.get());
    S().roots[i]->children = t->saved[i]->children;
    S().roots[i]->values = t->saved[i]->values;
  }
}

}  // namespace

// The changes are already in the live tree, so a successful commit has nothing to do.
uint32_t RegTransactionCommit(RegTransaction transaction) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (S().faults.failCommit) {
    Restore(static_cast<Transaction*>(transaction));
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

uint32_t RegTransactionRollback(RegTransaction transaction) {
  std::lock_guard<std::mutex> guard(S().lock);
  Restore(static_cast<Transaction*>(transaction));
  return ERROR_SUCCESS;
}

// Frees the snapshot only; undoing the changes takes a RegTransactionRollback before this.
void RegTransactionClose(RegTransaction transaction) { delete static_cast<Transaction*>(transaction); }

bool ReadEnvironment(const char16_t* name, char16_t* buffer, uint32_t capacity) {
  std::string narrow;
  for (const char16_t* p = name; *p; ++p) narrow += static_cast<char>(*p);
  const char* value = std::getenv(narrow.c_str());
  if (value == nullptr) return false;
  const size_t length = std::strlen(value);
  if (length + 1 > capacity) return false;
  // Goes up to and including the terminator. The cast to unsigned char keeps a byte such as 0xE9
  // at 0x00E9 instead of extending its sign to 0xFFE9.
  for (size_t i = 0; i <= length; ++i) buffer[i] = static_cast<unsigned char>(value[i]);
  return true;
}

bool WriteEnvironment(const char16_t* name, const char16_t* value) {
  std::string n, v;
  for (const char16_t* p = name; *p; ++p) n += static_cast<char>(*p);
  if (value == nullptr) return unsetenv(n.c_str()) == 0;
  for (const char16_t* p = value; *p; ++p) v += static_cast<char>(*p);
  return setenv(n.c_str(), v.c_str(), 1) == 0;
}

// Clears the faults as well, so a test sets its faults after the reset.
void FakeRegistryReset() {
  std::lock_guard<std::mutex> guard(S().lock);
  S().Reset();
}

// The names in the faults are kept as bare pointers, so their texts must live as long as they are
// set.
FakeRegistryFaults& FakeRegistryFaultsOf() { return S().faults; }

bool ModuleLoaded(const char16_t* name) {
  std::lock_guard<std::mutex> guard(S().lock);
  const char16_t* loaded = S().faults.loadedModule;
  return loaded != nullptr && name != nullptr && SameName(Text(loaded), Text(name));
}

uint64_t FakeRegistryWrites(bool reset) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Read and cleared under one lock, so no write between the two goes uncounted.
  const uint64_t n = S().writes;
  if (reset) S().writes = 0;
  return n;
}

}  // namespace qk::platform

// The scalar items: Bool, Int, Int64 and Double (one class template, DataNumber, whose own-type getter
// and setter are the strict operations and whose other getters and setters convert exactly), and String.
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "crypto/StringProtector.h"
#include "settings/items/ItemFactory.h"
#include "settings/items/ScalarText.h"
#include "settings/items/SettingsStore.h"

namespace qk::settings {

namespace {

template <class T>
constexpr int32_t TypeOf() {
  if constexpr (std::is_same_v<T, bool>) return kTypeBool;
  if constexpr (std::is_same_v<T, int32_t>) return kTypeInt;
  if constexpr (std::is_same_v<T, int64_t>) return kTypeInt64;
  return kTypeDouble;
}

template <class T>
double AsDouble(T v) {
  return static_cast<double>(v);
}

// Cases are matched by bit pattern, not by numeric equality, so -0.0 does not find the name of a
// case stored as 0.0.
uint64_t BitsOf(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

// Exact conversion of a value from one numeric type into another; forSetter tells the two directions
// apart where the item tables differ (an Int64 cannot be set into a Bool, a Bool cannot be read as an
// Int64).
template <class From, class To>
bool Convert(From v, To* out, bool forSetter) {
  if constexpr (std::is_same_v<To, bool>) {
    if constexpr (std::is_same_v<From, double>) {
      return false;
    } else {
      // An Int64 item holding 0 or 1 can be read as Bool, but SetInt64 on a Bool item is refused
      // even for those values.
      if (std::is_same_v<From, int64_t> && forSetter) return false;
      if (v != 0 && v != 1) return false;
      *out = v == 1;
      return true;
    }
  } else if constexpr (std::is_same_v<From, bool>) {
    if constexpr (std::is_same_v<To, double>) {
      return false;
    } else {
      // The reverse asymmetry: SetBool works on an Int64 item, while GetInt64 on a Bool item
      // answers null.
      if (std::is_same_v<To, int64_t> && !forSetter) return false;
      *out = v ? 1 : 0;
      return true;
    }
  } else if constexpr (std::is_same_v<From, double>) {
    if constexpr (std::is_same_v<To, int32_t>)
      return DoubleToInt32(v, out);
    else
      return DoubleToInt64(v, out);
  } else if constexpr (std::is_same_v<To, double>) {
    if constexpr (std::is_same_v<From, int32_t>) {
      *out = v;
      return true;
    } else {
      return Int64ToDouble(v, out);
    }
  } else if constexpr (std::is_same_v<To, int32_t>) {  // from Int64
    // The range is tested before narrowing, so 5000000000 is refused and out stays untouched
    // instead of receiving the low 32 bits.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
  } else {  // Int into Int64
    *out = v;
    return true;
  }
}

// A case value (a double) as a value of the item's type; false when it has no exact counterpart.
template <class T>
bool CaseValueAs(uint64_t bits, T* out) {
  double d;
  std::memcpy(&d, &bits, 8);
  if constexpr (std::is_same_v<T, double>) {
    *out = d;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Convert refuses all doubles for Bool, so Bool cases are decided here: 1.0 becomes true, 0.0
    // becomes false, and 2.0 has no counterpart.
    if (d != 0.0 && d != 1.0) return false;
    *out = d == 1.0;
    return true;
  } else {
    return Convert<double, T>(d, out, true);
  }
}

// Reads the template's 64-bit value slot in the layout of T. Bool looks at the low byte alone, and
// Int takes the low 32 bits, so 0xFFFFFFFF gives -1. Without a template the default is zero or
// false.
template <class T>
T DefaultOf(const ItemTemplate* tmpl) {
  if (tmpl == nullptr) return T{};
  if constexpr (std::is_same_v<T, bool>) return (tmpl->value & 0xFF) != 0;
  if constexpr (std::is_same_v<T, int32_t>) return static_cast<int32_t>(static_cast<uint32_t>(tmpl->value));
  if constexpr (std::is_same_v<T, int64_t>) return static_cast<int64_t>(tmpl->value);
  if constexpr (std::is_same_v<T, double>) return tmpl->DefaultDouble();
}

// A NaN equals nothing here, itself included, so a Double holding NaN is not at its default, and
// setting or resetting it counts as a change. 0.0 and -0.0 are equal, so setting one over the
// other keeps the stored bits.
template <class T>
bool SameValue(T a, T b) {
  if constexpr (std::is_same_v<T, double>)
    return !std::isnan(a) && !std::isnan(b) && a == b;
  else
    return a == b;
}

template <class T>
bool ParseText(const char16_t* text, uint32_t length, T* out) {
  if constexpr (std::is_same_v<T, bool>) return ParseBoolText(text, length, out);
  if constexpr (std::is_same_v<T, int32_t>) return ParseInt32Text(text, length, out);
  if constexpr (std::is_same_v<T, int64_t>) return ParseInt64Text(text, length, out);
  if constexpr (std::is_same_v<T, double>) return ParseDoubleText(text, length, out);
}

// A null text has length 0 whatever the view's length says; a negative length is counted up to the
// terminating null.
uint32_t ViewLength(TextView view) {
  if (view.text == nullptr) return 0;
  if (view.length >= 0) return static_cast<uint32_t>(view.length);
  uint32_t n = 0;
  while (view.text[n] != 0) ++n;
  return n;
}

// Bool, Int, Int64 and Double.
template <class T>
class DataNumber final : public DataItemImpl {
 public:
  static constexpr int32_t kType = TypeOf<T>();

  // Settles the starting value in order: a temporary item takes its default and does not touch the
  // source; a value that was read and passes the check is stored as assigned and modified;
  // otherwise the template's default applies with no change flags.
  DataNumber(const ItemTemplate* tmpl, ItemSource* source) : DataItemImpl(tmpl) {
    if (flags_ & kFlagTemporary) {
      value_ = DefaultOf<T>(tmpl);
      return;
    }
    if (source != nullptr) {
      T read{};
      if (source->ReadValue(&read)) {
        // A value that was read but is refused by the specification is dropped, and the item ends
        // up as if the source had held nothing for it.
        if (ValueCheck(tmpl, AsDouble(read))) {
          value_ = read;
          flags_ |= kFlagsChanged;
          return;
        }
      } else {
        // What a failed read left behind survives just in an item without a template, because the
        // default overwrites it below.
        value_ = read;
      }
    }
    if (tmpl != nullptr)
      value_ = DefaultOf<T>(tmpl);
    else
      flags_ |= kFlagsChanged;
  }

  int32_t GetType() override { return kType; }
  // The cast is unchecked, so other must be an item of the same numeric type.
  void SwapState(DataItemImpl& other) override {
    DataItemImpl::SwapState(other);
    std::swap(value_, static_cast<DataNumber&>(other).value_);
  }

  // The getter of the item's own type ignores out and answers a pointer to the stored value, so it
  // accepts null, shows later changes and must not outlive the item. The other three need a
  // non-null out and answer null when the value does not convert.
  bool* GetBool(bool* out) override { return Get(out); }
  int32_t* GetInt(int32_t* out) override { return Get(out); }
  int64_t* GetInt64(int64_t* out) override { return Get(out); }
  double* GetDouble(double* out) override { return Get(out); }
  const bool* SetBool(const bool* v) override { return Set(v); }
  const int32_t* SetInt(const int32_t* v) override { return Set(v); }
  const int64_t* SetInt64(const int64_t* v) override { return Set(v); }
  const double* SetDouble(const double* v) override { return Set(v); }

  // Case values are doubles, so the value is looked up as a double's bits: an Int of 3 searches
  // for the pattern of 3.0. An Int64 that does not convert to a double has no name.
  const char16_t* GetValueName() override {
    const ItemTemplate* tmpl = GetTemplate();
    const ValueSpecRecord* spec = tmpl ? tmpl->ValueSpec() : nullptr;
    if (spec == nullptr) return nullptr;
    double d;
    if constexpr (std::is_same_v<T, double>)
      d = value_;
    else if (!Convert<T, double>(value_, &d, false) && !std::is_same_v<T, bool>)
      return nullptr;
    // Convert refuses Bool to Double, which is why the test above lets that failure pass for Bool
    // and d gets its value here.
    if constexpr (std::is_same_v<T, bool>) d = value_ ? 1.0 : 0.0;
    return CaseNameOfValue(spec->cases, BitsOf(d));
  }

  const void* SetValueName(TextView text) override {
    if (const void* byCase = SetByCase(text.text, text.length == 0 ? 0 : text.length)) return byCase;
    // Text that names a case is not parsed as a number when the case value was refused. If a case
    // named "5" stands for 7 and the ranges exclude 7, the call fails and does not store 5.
    if (text.text != nullptr && FindCase(text.text, text.length) != nullptr) return nullptr;
    T parsed;
    if (!ParseText(text.text, ViewLength(text), &parsed)) return nullptr;
    // No comparison is made here, so the item is marked changed even when the parsed number equals
    // the old one.
    value_ = parsed;
    MarkChanged();
    return &value_;
  }

  // Accepts case names alone; digits that SetValueName would parse are refused here unless a case
  // has that name. The move argument has no effect, and the caller's string is left as it was.
  const void* SetString(QKString* text, bool) override {
    if (text == nullptr) return nullptr;
    return SetByCase(text->Text(), text->Length());
  }

  // Values are compared between items of the same type code, without conversion: an Int 5 and an
  // Int64 5 go to EqualsMissing, as does an item that resolves to nothing.
  bool Equals(DataItemT* other, uint32_t compareFlags) override {
    if (other != nullptr && other->GetType() == kType) {
      DataItemT* target = other->Resolve(0);
      if (target != nullptr) {
        const T* theirs = Own(target);
        return theirs != nullptr && SameValue(value_, *theirs);
      }
    }
    return EqualsMissing(other, compareFlags);
  }

  // Without a template there is no default to match, so such an item is still written when
  // defaults are skipped.
  bool IsDefault() override {
    const ItemTemplate* tmpl = GetTemplate();
    return tmpl != nullptr && SameValue(value_, DefaultOf<T>(tmpl));
  }

  // Reports whether the value changed but leaves the flags alone, so marking the item is up to the
  // caller.
  bool ResetValue() override {
    const T next = DefaultOf<T>(GetTemplate());
    const bool changed = !SameValue(value_, next) || (std::is_same_v<T, double> && value_ != value_);
    value_ = next;
    return changed;
  }

  // False also stands for an item left out on purpose, as temporary or at its default, so it does
  // not by itself mean an error.
  bool WriteTo(ItemSink* sink, bool skipDefaults) override {
    if (flags_ & kFlagTemporary) return false;
    if (skipDefaults && IsDefault()) return false;
    return sink != nullptr && sink->WriteValue(&value_);
  }

  // The pointer is cast without a check and must point to a value of the item's own type.
  const void* SetTypedValue(void* value, bool, bool) override { return Set(static_cast<const T*>(value)); }

 private:
  static const T* Own(DataItemT* item) {
    if constexpr (std::is_same_v<T, bool>) return item->GetBool(nullptr);
    if constexpr (std::is_same_v<T, int32_t>) return item->GetInt(nullptr);
    if constexpr (std::is_same_v<T, int64_t>) return item->GetInt64(nullptr);
    if constexpr (std::is_same_v<T, double>) return item->GetDouble(nullptr);
  }

  const uint64_t* FindCase(const char16_t* name, int32_t length) {
    return CaseValueOfName(GetTemplate(), name, length);
  }

  // Goes through the own-type Set, so a case value must pass the specification as well. The answer
  // is the address of value_, because Set hands back the pointer it was given, which here is a
  // local.
  const void* SetByCase(const char16_t* name, int32_t length) {
    if (name == nullptr) return nullptr;
    const uint64_t* bits = FindCase(name, length);
    T value;
    if (bits == nullptr || !CaseValueAs(*bits, &value)) return nullptr;
    return Set(&value) ? &value_ : nullptr;
  }

  // The own-type getter answers the value; the others convert into out.
  template <class U>
  U* Get(U* out) {
    if constexpr (std::is_same_v<U, T>) {
      return &value_;
    } else {
      // The status is set before the conversion is tried, so it does not tell success from
      // failure; the returned pointer does.
      SetLastStatus(kStatusConverted);
      if (out == nullptr || !Convert<T, U>(value_, out, false)) return nullptr;
      return out;
    }
  }

  // The own-type setter checks the value and stores it when it differs; the others convert exactly and
  // store without check or comparison.
  template <class U>
  const U* Set(const U* v) {
    if constexpr (std::is_same_v<U, T>) {
      if (v == nullptr || !ValueCheck(GetTemplate(), AsDouble(*v))) return nullptr;
      // Setting an equal value succeeds without marking the item changed, which keeps it from
      // looking modified since the last save.
      if (!SameValue(value_, *v) || (std::is_same_v<T, double> && value_ != value_)) {
        value_ = *v;
        MarkChanged();
      }
      return v;
    } else {
      SetLastStatus(kStatusConverted);
      // Converting into a local first keeps the old value and flags when the conversion fails.
      T converted;
      if (v == nullptr || !Convert<U, T>(*v, &converted, true)) return nullptr;
      value_ = converted;
      MarkChanged();
      return v;
    }
  }

  T value_{};
};

class DataString final : public DataItemImpl {
 public:
  DataString(const ItemTemplate* tmpl, ItemSource* source) : DataItemImpl(tmpl) {
    if (flags_ & kFlagTemporary) return;
    // Text that was read counts as assigned even when it equals the default, and it is not checked
    // against a value specification.
    if (source != nullptr && source->ReadValue(&text_)) {
      flags_ |= kFlagsChanged;
      return;
    }
    if (tmpl != nullptr) text_ = tmpl->DefaultText();
  }

  int32_t GetType() override { return kTypeString; }
  void SwapState(DataItemImpl& other) override {
    DataItemImpl::SwapState(other);
    text_.Swap(static_cast<DataString&>(other).text_);
  }
  // Hands out the live string: an edit made through this pointer bypasses MarkChanged.
  QKString* GetString() override { return &text_; }
  const char16_t* GetValueName() override { return text_.Text(); }

  const void* SetString(QKString* text, bool move) override {
    if (text == nullptr) return nullptr;
    // Must be worked out before the text is stored, since afterwards the old text is gone from
    // text_.
    const bool differs = !SameText(text->Text(), text->Length());
    if (move) {
      // With move the caller's string receives the item's old text.
      text_.Swap(*text);
    } else if (text != &text_ && !text_.Assign(text->Text(), text->Length()) && text->Length() != 0) {
      return nullptr;
    }
    if (differs) MarkChanged();
    return &text_;
  }

  const void* SetValueName(TextView view) override {
    const uint32_t length = ViewLength(view);
    if (SameText(view.text ? view.text : u"", length)) return text_.Text();
    // The new text is built aside and swapped in, so running out of memory keeps the old text, and
    // a view into text_ stays readable while it is copied.
    QKString next;
    if (length != 0 && !next.Assign(view.text, static_cast<int>(length))) return nullptr;
    text_.Swap(next);
    MarkChanged();
    return text_.Text();
  }

  // text_ holds the form that SetText produced with the store's protector, and this turns it back.
  // GetString, Equals and WriteTo work on the stored form instead. An item without a store passes
  // a null protector.
  bool GetText(QKString* out) override {
    if (out == nullptr) return false;
    crypto::StringProtector* protector = store_ ? store_->Protector() : nullptr;
    return crypto::UnprotectText(protector, text_.Text(), static_cast<uint32_t>(text_.Length()), *out) >= 0;
  }

  bool SetText(TextView view) override {
    crypto::StringProtector* protector = store_ ? store_->Protector() : nullptr;
    const uint32_t length = ViewLength(view);
    if (crypto::ProtectText(protector, view.text ? view.text : u"", length, text_) < 0) return false;
    MarkChanged();
    return true;
  }

  bool Equals(DataItemT* other, uint32_t compareFlags) override {
    if (other != nullptr && other->GetType() == kTypeString) {
      DataItemT* target = other->Resolve(0);
      const QKString* theirs = target ? target->GetString() : nullptr;
      if (theirs != nullptr) {
        // Equal lengths are required before either comparison, as both are given one length for
        // the two texts.
        if (theirs->Length() != text_.Length()) return false;
        if (compareFlags & kCompareNoCase)
          return CompareNoCase(text_.Text(), theirs->Text(), static_cast<uint32_t>(text_.Length())) == 0;
        return SameText(theirs->Text(), theirs->Length());
      }
    }
    return EqualsMissing(other, compareFlags);
  }

  bool IsDefault() override {
    const ItemTemplate* tmpl = GetTemplate();
    if (tmpl == nullptr) return false;
    const char16_t* def = tmpl->DefaultText();
    return SameText(def, static_cast<int32_t>(std::char_traits<char16_t>::length(def)));
  }

  // Answers true without comparing, unlike the numeric items, so a reset to the same text is also
  // reported as a change.
  bool ResetValue() override {
    const ItemTemplate* tmpl = GetTemplate();
    text_ = tmpl ? tmpl->DefaultText() : nullptr;
    return true;
  }

  bool WriteTo(ItemSink* sink, bool skipDefaults) override {
    if (flags_ & kFlagTemporary) return false;
    if (skipDefaults && IsDefault()) return false;
    return sink != nullptr && sink->WriteValue(&text_);
  }

  const void* SetTypedValue(void* value, bool move, bool) override {
    return SetString(static_cast<QKString*>(value), move);
  }

 private:
  // A negative length means up to the terminating null. Lengths are compared first so that memcmp
  // stays inside both buffers; it counts bytes, so 5 characters compare 10.
  bool SameText(const char16_t* text, int32_t length) const {
    if (length < 0) length = static_cast<int32_t>(std::char_traits<char16_t>::length(text));
    return length == text_.Length() && std::memcmp(text, text_.Text(), size_t(length) * 2) == 0;
  }

  QKString text_;
};

}  // namespace

DataItemImpl* NewScalarItem(int32_t type, const ItemTemplate* tmpl, ItemSource* source) {
  switch (type) {
    case kTypeBool: return new DataNumber<bool>(tmpl, source);
    case kTypeInt: return new DataNumber<int32_t>(tmpl, source);
    case kTypeInt64: return new DataNumber<int64_t>(tmpl, source);
    case kTypeDouble: return new DataNumber<double>(tmpl, source);
    default: return nullptr;
  }
}

DataItemImpl* NewStringItem(const ItemTemplate* tmpl, ItemSource* source) { return new DataString(tmpl, source); }

// Codes without a case, such as kTypeNone and kTypeContainer, give null, so a caller has to test
// the result.
DataItemImpl* NewItemOfType(int32_t type, const ItemTemplate* tmpl, ItemSource* source) {
  switch (type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeInt64:
    case kTypeDouble: return NewScalarItem(type, tmpl, source);
    case kTypeString: return NewStringItem(tmpl, source);
    case kTypeStream: return NewStreamItem(tmpl, source);
    case kTypeObject: return NewObjectItem(tmpl, source);
    case kTypeArray: return NewArrayItem(tmpl, source);
    case kTypeDictionary: return NewDictionaryItem(tmpl, source);
    default: return nullptr;
  }
}

}  // namespace qk::settings

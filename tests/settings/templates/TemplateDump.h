// A text form of compiled item templates for tests: one line per record, members indented below their
// dictionary, every array and value specification numbered on first sight so that sharing shows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "settings/items/ItemTemplate.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings::test {

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    if (*text >= 0x20 && *text < 0x7F && *text != '\\') {
      out.push_back(static_cast<char>(*text));
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(*text));
      out += buffer;
    }
  }
  return out;
}

// Seventeen significant digits tell any two different finite doubles apart, so a changed default
// or bound can't hide behind rounding. The price is that 0.1 prints as 0.10000000000000001.
inline std::string Real(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  return buffer;
}

// Copies the bytes because reading a uint64_t through a double pointer would break the aliasing
// rules.
inline double BitsToDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Builds the text in one pass. Use one dumper for one dump: a second call would append to the
// first text and show the same arrays as "(again)".
class TemplateDumper {
 public:
  std::string Dump(const ItemTemplate* root) {
    if (root != nullptr) Record(*root, 0);
    return out_;
  }

 private:
  static const char* TypeWord(int32_t type) {
    switch (type) {
      case kTypeNone: return "None";
      case kTypeBool: return "Bool";
      case kTypeInt: return "Int";
      case kTypeInt64: return "Int64";
      case kTypeDouble: return "Double";
      case kTypeString: return "String";
      case kTypeStream: return "Stream";
      case kTypeObject: return "IUnknown";
      case kTypeContainer: return "Container";
      case kTypeArray: return "Array";
      case kTypeDictionary: return "Dictionary";
      default: return "?";
    }
  }

  // The new number is computed before the insertion, so the first pointer gets 1. For a known
  // pointer emplace changes nothing, and the number stored earlier is returned.
  static int Number(std::map<const void*, int>& seen, const void* p, bool* first) {
    auto [it, inserted] = seen.emplace(p, static_cast<int>(seen.size()) + 1);
    *first = inserted;
    return it->second;
  }

  // Writes one record and whatever hangs on it. The line break comes from Children for
  // dictionaries and arrays, and from here for the other types.
  void Record(const ItemTemplate& r, int depth) {
    out_ += std::string(2 * depth, ' ');
    out_ += r.name ? "\"" + Narrow(r.name) + "\"" : std::string(r.IsInline() ? "<inline>" : "<unnamed>");
    out_ += " ";
    out_ += TypeWord(r.type);
    if (r.IsTemporary()) out_ += " temp";
    if (r.IsInline()) out_ += " inline";
    if (r.IsLoose()) out_ += " loose";
    // Shows flag bits beyond the three known ones, which would otherwise go unnoticed.
    if (r.flags & ~(kTemplateTemporary | kTemplateInline | kTemplateLoose)) out_ += " flags?";
    switch (r.type) {
      case kTypeBool: out_ += (r.value & 0xFF) ? " =true" : " =false"; break;
      // Only the low 32 bits count and they are read as signed, so 0xFFFFFFFF prints as -1.
      case kTypeInt: out_ += " =" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(r.value))); break;
      case kTypeInt64: out_ += " =" + std::to_string(static_cast<int64_t>(r.value)); break;
      case kTypeDouble: out_ += " =" + Real(BitsToDouble(r.value)); break;
      case kTypeString: out_ += " =\"" + Narrow(r.DefaultText()) + "\""; break;
      case kTypeArray: case kTypeDictionary: break;
      default: if (r.value != 0) out_ += " value=" + std::to_string(r.value); break;
    }
    if (r.type == kTypeDictionary) {
      out_ += " count=" + std::to_string(static_cast<int64_t>(r.value));
      Children(r.Children(), static_cast<size_t>(r.value), depth, true);
    } else if (r.type == kTypeArray) {
      // The element template is the first entry of its set, which may have more.
      Children(r.Children(), r.Children() ? 1 : 0, depth, false);
    } else {
      if (r.link != nullptr) Spec(static_cast<const ValueSpecRecord*>(r.link));
      out_ += "\n";
    }
  }

  // Numbering happens before the descent, so an array reached again, even from inside itself, ends
  // in "(again)" and is not walked twice. Arrays pass terminated as false, since the record after
  // their first entry may be another entry and not the end.
  void Children(const ItemTemplate* members, size_t count, int depth, bool terminated) {
    if (members == nullptr) {
      out_ += " no-members\n";
      return;
    }
    bool first;
    const int n = Number(arrays_, members, &first);
    out_ += " members#" + std::to_string(n);
    if (!first) {
      out_ += " (again)\n";
      return;
    }
    out_ += "\n";
    for (size_t i = 0; i < count; ++i) Record(members[i], depth + 1);
    // Every array ends with an all-zero record.
    const ItemTemplate& end = members[count];
    if (terminated && (end.name || end.type || end.flags || end.value || end.link)) out_ += "  !! array not terminated\n";
  }

  void Spec(const ValueSpecRecord* spec) {
    bool first;
    const int n = Number(specs_, spec, &first);
    out_ += " spec#" + std::to_string(n);
    if (!first) return;
    out_ += " kind=" + std::to_string(spec->kind) + " [";
    if (spec->kind != kRangesNone) {
      for (size_t i = 0;; ++i) {
        const RangeEntry& e = spec->entries[i];
        uint64_t a, b;
        std::memcpy(&a, &e.first, 8);
        std::memcpy(&b, &e.second, 8);
        if (i) out_ += " ";
        // Entries are compared as bit patterns, not as numbers. The marker in the first half ends
        // the list; in the second half alone it separates the two groups of ranges. A question
        // mark reports a marker whose other half is not zero.
        if (a == kRangeMarkerBits) {
          out_ += b == 0 ? "end" : "end?";
          break;
        }
        if (b == kRangeMarkerBits)
          out_ += a == 0 ? "sep" : "sep?";
        else
          out_ += "(" + Real(e.first) + "," + Real(e.second) + ")";
      }
    }
    out_ += "]";
    if (spec->cases != nullptr) {
      // Case tables are numbered apart from specifications, so two specifications with one table
      // show the same cases number.
      const int c = Number(cells_, spec->cases, &first);
      out_ += " cases#" + std::to_string(c);
      if (!first) return;
      out_ += "{";
      const CaseTable* table = cell::Table(spec->cases, false);
      for (uint32_t i = 0; table != nullptr && i < table->count; ++i) {
        const CaseEntry& e = table->entries[i];
        out_ += (i ? "," : "") + Narrow(reinterpret_cast<const char16_t*>(e.name)) + "=" + Real(BitsToDouble(e.value));
      }
      out_ += "}";
    }
  }

  std::string out_;
  std::map<const void*, int> arrays_, specs_, cells_;
};

// A fresh dumper starts each numbering at 1, which makes dumps of different templates comparable
// as text.
inline std::string DumpTemplate(const ItemTemplate* root) { return TemplateDumper().Dump(root); }

}  // namespace qk::settings::test

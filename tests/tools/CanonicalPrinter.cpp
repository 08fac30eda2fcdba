/*
 * Turns PDF objects into canonical text so that two readings of a document can be compared as
 * strings. CanonicalLines and ValueText each build a Printer over the object table; its Value
 * method recurses through nested containers and stops at references, which print through the
 * replaceable referenceText. Entries decides which dictionary entries count and in what order, and
 * both the printing and the reference walk go through it. Stream data is not collected but flows
 * from StreamBytes through a sink into a running SHA-256. In graph form the walk must finish
 * before the first line prints, because the new numbers come from it.
 */
#include "tools/CanonicalPrinter.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "crypto/Sha2.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf::canon {
namespace {

using ObjectKey = std::pair<int32_t, uint16_t>;

bool IsReference(PdfObject* value) { return value->IsIndirectObject(); }

std::string HexOf(const uint8_t (&digest)[crypto::Sha256Hash::kDigestSize]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// One of the filters whose decoded bytes print (what qpdf decodes at its specialized level).
bool IsDecodedFilter(PdfObject* filter) {
  static constexpr std::string_view kDecoded[] = {
      "FlateDecode", "Fl", "LZWDecode", "LZW", "ASCIIHexDecode", "AHx", "ASCII85Decode", "A85",
      "RunLengthDecode", "RL"};
  if (filter->IsIndirectObject() || filter->Type() != kPdfName) return false;
  const std::string_view name = filter->NameValue().Bytes();
  return std::find(std::begin(kDecoded), std::end(kDecoded), name) != std::end(kDecoded);
}

class Printer {
 public:
  // Keeps raw pointers and a reference to streams, so the objects and streams must outlive the
  // printer. If a number and generation occur twice in the table, the later entry replaces the
  // earlier one.
  Printer(const std::vector<TableObject>& table, StreamBytes& streams) : streams_(streams) {
    for (const TableObject& t : table) {
      table_[{t.number, t.generation}] = t.object;
      // Keyed by address, so that KeyOf can find the generation of a table object held directly as
      // a value. A null object still enters table_, where Target answers it like a missing key.
      if (t.object) generations_[t.object] = t.generation;
    }
  }

  // A reference to an object of the table takes the generation the table gives it (an object-stream
  // member's own entry holds its index there).
  ObjectKey KeyOf(PdfObject* reference) const {
    // A separate reference object, such as one made for 5 1 R, is not in this map and keeps its
    // own generation, so it stays distinct from 5 0 R.
    auto it = generations_.find(reference);
    return {reference->ObjectNumber(), it != generations_.end() ? it->second : reference->Generation()};
  }

  StreamFilters filters = StreamFilters::kFiltersAsStored;

  // How a reference prints; the plain form unless the graph walk set another.
  std::function<std::string(const ObjectKey&)> referenceText = [](const ObjectKey& key) {
    return std::to_string(key.first) + " " + std::to_string(key.second) + " R";
  };

  PdfObject* Target(const ObjectKey& key) const {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second;
  }

  bool IsNull(PdfObject* value) const {
    // The reference is followed through the table, so a number or generation the table lacks
    // counts as null.
    if (IsReference(value)) value = Target(KeyOf(value));
    if (!value) return true;
    const int32_t type = value->Type();
    return type == kPdfNull || type == kPdfNoValue;
  }

  // The entries of a dictionary that print, in key byte order.
  std::vector<std::pair<std::string_view, PdfObject*>> Entries(PdfObject* dictionary, bool dropLength) const {
    std::vector<std::pair<std::string_view, PdfObject*>> entries;
    const uint32_t count = dictionary->DictCount();
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string_view key = dictionary->KeyAt(i).Bytes();
      PdfObject* value = dictionary->ValueAt(i);
      if (!value || (dropLength && key == "Length") || IsNull(value)) continue;
      entries.emplace_back(key, value);
    }
    // string_view compares bytes as unsigned values, so a key starting with C3 sorts after one
    // starting with b (62), even where char is signed.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
  }

  // A value inside another prints a reference as one; an object of the table prints its own value.
  void Value(PdfObject* value, std::string& out, bool isObject = false) const {
    // Table objects are themselves indirect, so without isObject an object's own line would hold
    // just a reference to itself. Nested calls leave the flag false, which also ends the recursion
    // on cyclic graphs: a reference prints and is not entered.
    if (!isObject && IsReference(value)) {
      out += referenceText(KeyOf(value));
      return;
    }
    switch (value->Type()) {
      case kPdfInteger: out += std::to_string(value->IntValue()); break;
      case kPdfInt64: out += std::to_string(value->Int64Value()); break;
      case kPdfReal: out += RealText(value->RealValue()); break;
      case kPdfBool: out += value->BoolValue() ? "true" : "false"; break;
      case kPdfName: out += NameText(value->NameValue().Bytes()); break;
      case kPdfString: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const PdfStringData* s = value->StringData();
        out += '<';
        // Missing string data prints as <>, the same as an empty string.
        for (int32_t i = 0; s && i < s->length; ++i) {
          out += kHex[s->bytes[i] >> 4];
          out += kHex[s->bytes[i] & 0xF];
        }
        out += '>';
        break;
      }
      case kPdfArray: {
        out += '[';
        for (uint32_t i = 0, n = value->ArrayCount(); i < n; ++i) {
          if (i) out += ' ';
          // Items get no null test, unlike dictionary entries: dropping one would shift the
          // positions of those after it.
          Value(value->ItemAt(i), out);
        }
        out += ']';
        break;
      }
      case kPdfDictionary: Dictionary(value, false, out); break;
      case kPdfStream: Stream(value, out); break;
      default: out += "null"; break;  // null, or an object that did not load
    }
  }

  void Dictionary(PdfObject* dictionary, bool dropLength, std::string& out) const {
    out += "<<";
    bool first = true;
    for (const auto& [key, value] : Entries(dictionary, dropLength)) {
      if (!first) out += ' ';
      first = false;
      out += NameText(key);
      out += ' ';
      Value(value, out);
    }
    out += ">>";
  }

  void Stream(PdfObject* stream, std::string& out) const {
    PdfObject* dictionary = stream->StreamDictionary();
    bool decodes = true;
    if (!dictionary) {
      out += "<<>>";
    } else if (filters == StreamFilters::kFiltersAsRead) {
      decodes = DictionaryAsRead(stream, dictionary, out);
    } else {
      Dictionary(dictionary, true, out);
      // The decision uses the same view of the chain as the printed dictionary: the stored Filter
      // entry here, the paired steps in DictionaryAsRead.
      decodes = DecodesEveryFilter(dictionary);
    }
    out += " stream raw=";
    out += HashOf([&](const ByteSink& sink) { return streams_.Raw(stream, sink); });
    out += " data=";
    // Decoded is not called in this case, so a chain with DCTDecode gives raw and not error. A
    // stream without a dictionary also ends here.
    if (!dictionary || !decodes) {
      out += "raw";
    } else {
      out += HashOf([&](const ByteSink& sink) { return streams_.Decoded(stream, sink); });
    }
  }

  // The hash of the bytes read gives to its sink, "error" when it fails.
  template <typename Read>
  static std::string HashOf(const Read& read) {
    crypto::Sha256Hash hash;
    // A failure discards what was hashed so far, so a partial read cannot pass for a complete one.
    if (!read([&](std::string_view piece) { hash.Update(piece.data(), piece.size()); })) return "error";
    uint8_t digest[crypto::Sha256Hash::kDigestSize];
    hash.Final(digest);
    return HexOf(digest);
  }

  // A stream dictionary with its filter chain as the reader pairs it: one name or an array of names under
  // Filter, the parameters under DecodeParms unless every step has none, F and DP left out unless F is a
  // file specification. Returns whether every step is one of the decoded filters.
  bool DictionaryAsRead(PdfObject* stream, PdfObject* dictionary, std::string& out) const {
    const bool external = IsExternalStream(stream);
    std::vector<std::pair<std::string_view, std::string>> entries;
    for (const auto& [key, value] : Entries(dictionary, true)) {
      // Filter and DecodeParms are built again from the pairing below; keeping them here would
      // print those keys twice.
      if (key == "Filter" || key == "DecodeParms" || (!external && (key == "F" || key == "DP"))) continue;
      std::string text;
      // Values become text at once because a rebuilt filter list has no single object that could
      // stand for it in entries.
      Value(value, text);
      entries.emplace_back(key, std::move(text));
    }
    PdfObject* filter = nullptr;
    PdfObject* decodeParms = nullptr;
    GetFilterEntries(dictionary, &filter, &decodeParms, 0);
    FilterPairing pairing;
    PairFilterEntries(&pairing, filter, decodeParms);
    std::vector<PdfObject*> names, parms;
    bool anyParms = false;
    for (uint32_t i = 0; i < pairing.Steps(); ++i) {
      PdfObject* name = nullptr;
      PdfObject* stepParms = nullptr;
      // A skipped step adds to neither list, so names and parms keep matching indexes.
      if (!pairing.Step(i, &name, &stepParms)) continue;
      names.push_back(name);
      // Parameters that refer to a null or missing object count as none, so they cannot by
      // themselves cause a DecodeParms entry.
      parms.push_back(stepParms && !IsNull(stepParms) ? stepParms : nullptr);
      anyParms |= parms.back() != nullptr;
    }
    const auto list = [this](const std::vector<PdfObject*>& items) {
      // One item prints bare and several print in brackets. A step without parameters holds its
      // place: two filters with parameters on the second alone give [null <<...>>].
      std::string text = items.size() == 1 ? "" : "[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += ' ';
        if (items[i]) Value(items[i], text);
        else text += "null";
      }
      return items.size() == 1 ? text : text + "]";
    };
    if (!names.empty()) entries.emplace_back("Filter", list(names));
    if (anyParms) entries.emplace_back("DecodeParms", list(parms));
    // The rebuilt keys were added at the end, so a second sort is needed to put them back in byte
    // order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "<<";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ' ';
      out += NameText(entries[i].first);
      out += ' ';
      out += entries[i].second;
    }
    out += ">>";
    // An empty list gives true, so a stream without filters has its data hashed, as with
    // DecodesEveryFilter.
    return std::all_of(names.begin(), names.end(), [](PdfObject* name) { return IsDecodedFilter(name); });
  }

  // Calls visit for every reference the value prints, in printed order.
  void References(PdfObject* value, const std::function<void(const ObjectKey&)>& visit, bool isObject = false) const {
    if (!isObject && IsReference(value)) {
      visit(KeyOf(value));
      return;
    }
    switch (value->Type()) {
      case kPdfArray:
        for (uint32_t i = 0, n = value->ArrayCount(); i < n; ++i) References(value->ItemAt(i), visit);
        break;
      case kPdfDictionary:
        for (const auto& entry : Entries(value, false)) References(entry.second, visit);
        break;
      case kPdfStream:
        // Length is left out as in Stream; otherwise an object holding nothing but a stream's
        // length would be reached and take a number.
        if (PdfObject* dictionary = value->StreamDictionary())
          for (const auto& entry : Entries(dictionary, true)) References(entry.second, visit);
        break;
      default: break;
    }
  }

  const std::map<ObjectKey, PdfObject*>& Table() const { return table_; }

 private:
  std::map<ObjectKey, PdfObject*> table_;
  std::map<PdfObject*, uint16_t> generations_;
  StreamBytes& streams_;
};

}  // namespace

std::string NameText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : bytes) {
    // Where char is signed, a byte from 80 up would be negative and b >> 4 would index before
    // kHex.
    const auto b = static_cast<unsigned char>(c);
    // strchr also matches the terminating zero, but the first test has already caught a zero byte.
    // Space (20) becomes #20, while ! (21) and ~ (7E) stay.
    if (b < 0x21 || b > 0x7E || std::strchr("()<>[]{}/%#", b)) {
      out += '#';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string RealText(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point and the
  // smallest ones need over 320 after it.
  char buffer[400];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, r.ec == std::errc() ? r.ptr : buffer);
  // A real keeps a fraction so that it never reads as an integer.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  uint8_t digest[crypto::Sha256Hash::kDigestSize];
  crypto::Sha256Digest(digest, bytes.data(), bytes.size());
  return HexOf(digest);
}

bool DecodesEveryFilter(PdfObject* streamDictionary) {
  // Only the key Filter is looked up, so a filter named under F does not affect the result.
  PdfObject* filter = streamDictionary->FindEntry(PdfAtoms::Filter);
  if (!filter) return true;
  if (filter->IsIndirectObject()) return false;
  switch (filter->Type()) {
    case kPdfNull: return true;
    case kPdfName: return IsDecodedFilter(filter);
    case kPdfArray:
      // An empty array passes, and an item given by reference fails in IsDecodedFilter.
      for (uint32_t i = 0, n = filter->ArrayCount(); i < n; ++i)
        if (!IsDecodedFilter(filter->ItemAt(i))) return false;
      return true;
    default: return false;
  }
}

std::string ValueText(PdfObject* value, const std::vector<TableObject>& table, StreamBytes& streams) {
  Printer printer(table, streams);
  std::string out;
  // isObject stays false, so a value that is itself an indirect object prints as N G R.
  printer.Value(value, out);
  return out;
}

std::vector<std::string> CanonicalLines(const std::vector<TableObject>& table, PdfObject* trailer, bool graph,
                                        StreamBytes& streams, StreamFilters filters) {
  Printer printer(table, streams);
  printer.filters = filters;
  std::vector<std::string> lines;
  const auto line = [&](const std::string& head, PdfObject* object) {
    std::string text = head;
    printer.Value(object, text, true);
    lines.push_back(std::move(text));
  };
  const auto trailerLine = [&] {
    std::string text = "trailer ";
    if (trailer && trailer->Type() == kPdfDictionary) printer.Dictionary(trailer, false, text);
    else text += "<<>>";
    lines.push_back(std::move(text));
  };

  if (!graph) {
    // The map orders by number and then generation, so the order of the caller's table does not
    // matter.
    for (const auto& [key, object] : printer.Table())
      line(std::to_string(key.first) + " " + std::to_string(key.second) + " ", object);
    trailerLine();
    return lines;
  }

  std::map<ObjectKey, int32_t> order;
  std::vector<ObjectKey> reached;
  const auto reach = [&](const ObjectKey& key) {
    // The number is the size before the push plus one, so reached[i] has number i + 1, which the
    // printing loop below relies on. emplace refuses a key already seen, which ends the walk on
    // cycles.
    if (printer.Target(key) && order.emplace(key, static_cast<int32_t>(reached.size()) + 1).second)
      reached.push_back(key);
  };
  if (trailer && trailer->Type() == kPdfDictionary)
    printer.References(trailer, reach, true);
  // reached is both queue and result and grows while this loop runs. Indexes stay valid when
  // push_back moves the elements; iterators would not.
  for (size_t i = 0; i < reached.size(); ++i) printer.References(printer.Target(reached[i]), reach, true);

  // Set after the walk, once the numbers are complete. A reference without a number prints null,
  // which keeps array positions.
  printer.referenceText = [&order](const ObjectKey& key) {
    auto it = order.find(key);
    return it == order.end() ? std::string("null") : std::to_string(it->second) + " 0 R";
  };
  for (size_t i = 0; i < reached.size(); ++i) line(std::to_string(i + 1) + " 0 ", printer.Target(reached[i]));
  trailerLine();
  return lines;
}

}  // namespace qk::pdf::canon

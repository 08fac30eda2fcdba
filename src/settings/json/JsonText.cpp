/*
 * Parses JSON text into nodes on demand and writes values back as text. JsonParse first runs the
 * input through StripInto, which drops whitespace, turns comments into #...# segments and marks
 * escaped quotes; the scanners after it rely on that cleaned form. At first there is just a root
 * node holding its raw text. JsonNode::Fetch later decodes a string or number, or splits one
 * container level into children made by FromText, whose own text may stay raw in turn. Nodes
 * borrow text from the shared document, so they retain it. JsonWrite and JsonEscape go the other
 * way, guided by each value's escape flags.
 */
#include "settings/json/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "qkcrt/QKMemory.h"

namespace qk::settings::json {
namespace {

constexpr char16_t kQuoteMark = 0x0001;  // stands for an escaped double quote in cleaned text
constexpr size_t kNone = std::u16string_view::npos;

bool IsHex(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Needs a character that passed IsHex. Setting bit 0x20 folds upper case to lower, so 'F' gives
// 'f' - 'a' + 10 = 15.
int HexValue(char16_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool IsOctal(char16_t c) { return c >= '0' && c <= '7'; }
bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }

// Decodes the escapes of s into out (which is cleared first).
void Unescape(std::u16string_view s, JsonString& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char16_t c = s[i];
    if (c != u'\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash with nothing after it is dropped and ends the decoding.
    if (i + 1 >= n) break;
    char16_t d = s[i + 1];
    switch (d) {
      // StripInto put the mark in place of the escaped quote; here it becomes a quote again.
      case kQuoteMark: out += u'"'; i += 2; continue;
      case u'b': out += u'\b'; i += 2; continue;
      case u'f': out += u'\f'; i += 2; continue;
      case u'n': out += u'\n'; i += 2; continue;
      case u'r': out += u'\r'; i += 2; continue;
      case u't': out += u'\t'; i += 2; continue;
      case u'v': out += u'\v'; i += 2; continue;
      default: break;
    }
    if (d == u'u') {
      if (i + 6 > n) break;  // too short: the escape is dropped
      if (IsHex(s[i + 2]) && IsHex(s[i + 3]) && IsHex(s[i + 4]) && IsHex(s[i + 5])) {
        out += char16_t((HexValue(s[i + 2]) << 12) | (HexValue(s[i + 3]) << 8) | (HexValue(s[i + 4]) << 4) |
                        HexValue(s[i + 5]));
        i += 6;
        continue;
      }
    } else if (d == u'x') {
      if (i + 4 > n) {
        out += char16_t(0);
        break;
      }
      if (IsHex(s[i + 2]) && IsHex(s[i + 3])) {
        out += char16_t((HexValue(s[i + 2]) << 4) | HexValue(s[i + 3]));
        i += 4;
        continue;
      }
    } else if (IsOctal(d)) {
      // With fewer than four units left the escape gives a NUL and decoding ends, so \0 at the end
      // of a string is one NUL.
      if (i + 4 > n) {
        out += char16_t(0);
        break;
      }
      if (IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
        // Three octal digits: \101 gives 1 * 64 + 0 * 8 + 1 = 65, which is 'A'.
        out += char16_t((d - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 4;
        continue;
      }
    }
    out += d;
    i += 2;
  }
}

// Sets `target` to the decoded `raw` text, left in the document when it holds no escape; returns
// true when a backslash was seen.
bool TakeUnescaped(std::u16string_view raw, JsonNodeText& target) {
  if (raw.find(u'\\') == kNone) {
    target.Borrow(raw);
    return false;
  }
  JsonString decoded;
  Unescape(raw, decoded);
  target.Assign(decoded);
  return true;
}

// Position of the first `target` at the top level of [from, to), or kNone.
size_t FindTopLevel(std::u16string_view t, size_t from, size_t to, char16_t target) {
  size_t i = from;
  while (i < to) {
    char16_t c = t[i];
    if (c == u'"') {
      // Escaped quotes are kQuoteMark by now, so the next quote is the closing one. Searching a
      // prefix of t, and not a slice from i, keeps the result a position in t.
      size_t close = t.substr(0, to).find(u'"', i + 1);
      if (close == kNone) return kNone;
      i = close + 1;
      continue;
    }
    if (c == u'[' || c == u'{') {
      const char16_t open = c;
      const char16_t shut = c == u'[' ? u']' : u'}';
      // Counts brackets of the opening kind alone, starting with the one at i. In [[1],2],3 the
      // level goes 1, 2, 1, 0, the scan resumes at position 7, and a search for a comma finds that
      // one and not those inside.
      size_t level = 0;
      size_t k = i;
      for (; k < to; ++k) {
        char16_t ch = t[k];
        if (ch == u'"') {
          size_t close = t.substr(0, to).find(u'"', k + 1);
          if (close == kNone) return kNone;
          k = close;
        } else if (ch == open) {
          ++level;
        } else if (ch == shut && --level == 0) {
          break;
        }
      }
      if (k >= to) return kNone;
      i = k + 1;
      continue;
    }
    // A closing bracket without its opening one means the range is malformed, so the search gives
    // up.
    if (c == u']' || c == u'}') return kNone;
    if (c == target) return i;
    ++i;
  }
  return kNone;
}

// Moves `pos` past the leading #...# segments of [pos, to), collecting them joined by line feeds.
void TakeComments(std::u16string_view t, size_t& pos, size_t to, JsonString& comment) {
  // From #a##b#1 this collects "a" and "b" on two lines and leaves pos at the 1. A segment without
  // its closing mark is left where it is. The caller must pass an empty comment to get this
  // child's alone.
  while (pos < to && t[pos] == u'#') {
    size_t close = t.substr(0, to).find(u'#', pos + 1);
    if (close == kNone) break;
    if (!comment.empty()) comment += u'\n';
    comment.append(t.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
}

// Splits the children out of a container's raw text; false when the text cannot be split.
bool SplitChildren(JsonNode* node, std::u16string_view raw) {
  const bool isObject = node->type == JsonType::kObject;
  // Just the two brackets: an empty container, with nothing to split.
  if (raw.size() < 3) return true;
  const size_t end = raw.size() - 1;
  size_t pos = 1;
  JsonString comment;
  for (;;) {
    comment.clear();
    JsonNode* child;
    size_t comma;
    // A member is name, colon, value. In {"a":1} the colon is at 4, so the name runs from 2 to 3
    // once both quotes are cut off, and the value is at 5.
    if (isObject) {
      size_t colon = FindTopLevel(raw, pos, end, u':');
      // A piece without a colon fails the whole object, so {"a":1,} with its trailing comma is
      // refused.
      if (colon == kNone) return false;
      size_t nameFrom = pos;
      // Stops before the closing quote. A colon right at pos means there is no name, and the range
      // is then empty.
      size_t nameTo = colon > pos ? colon - 1 : pos;
      TakeComments(raw, nameFrom, nameTo, comment);
      if (nameFrom < nameTo) ++nameFrom;  // the opening quote
      comma = FindTopLevel(raw, colon + 1, end, u',');
      size_t valueTo = comma == kNone ? end : comma;
      child = JsonNode::FromText(node->document, raw.substr(nameFrom, nameTo - nameFrom),
                                 raw.substr(colon + 1, valueTo - colon - 1), node->depth + 1);
    } else {
      comma = FindTopLevel(raw, pos, end, u',');
      size_t pieceTo = comma == kNone ? end : comma;
      // An element may not look like a member: ["a":1] fails as a whole.
      if (FindTopLevel(raw, pos, pieceTo, u':') != kNone) return false;
      TakeComments(raw, pos, pieceTo, comment);
      // An empty piece becomes a null element, so [1,] has two children.
      child = JsonNode::FromText(node->document, std::u16string_view(), raw.substr(pos, pieceTo - pos),
                                 node->depth + 1);
    }
    // Until AppendHandle succeeds the child belongs to this loop, so it must be released here if
    // either call throws.
    try {
      child->SetComment(comment);
      node->AppendHandle(child);
    } catch (...) {
      JsonNode::Release(child);
      throw;
    }
    if (comma == kNone) return true;
    // The search continues after the comma; without one, the last child has been made.
    pos = comma + 1;
  }
}

// Writes the cleaned text of `text` to out (room for text.size() + 1 units); returns its length.
size_t StripInto(std::u16string_view text, char16_t* out) {
  // Writes at most one unit more than it reads. A string left open, or one that breaks off after a
  // backslash, ends the output without a closing quote, and that is for the caller to notice.
  char16_t* const start = out;
  const size_t n = text.size();
  const char16_t* in = text.data();
  size_t i = 0;
  while (i < n) {
    char16_t c = in[i];
    if (c == u'"') {
      // A backslash escapes exactly the next character, so "C:\\" closes where it should.
      *out++ = c;
      ++i;
      bool closed = false;
      while (i < n) {
        char16_t s = in[i];
        if (s == u'\\') {
          if (i + 1 >= n) return static_cast<size_t>(out - start);
          *out++ = s;
          *out++ = in[i + 1] == u'"' ? kQuoteMark : in[i + 1];
          i += 2;
          continue;
        }
        *out++ = s;
        ++i;
        if (s == u'"') {
          closed = true;
          break;
        }
      }
      if (!closed) return static_cast<size_t>(out - start);
    } else if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      ++i;
    } else if (c == u'/' && i + 1 < n && in[i + 1] == u'*') {
      size_t close = text.find(u"*/", i + 2);
      size_t to = close == kNone ? n : close;
      *out++ = u'#';
      out = std::copy(in + i + 2, in + to, out);
      *out++ = u'#';
      i = close == kNone ? n : close + 2;
    } else if ((c == u'/' && i + 1 < n && in[i + 1] == u'/') || c == u'#') {
      // A # comment that runs to the end of the text grows by its closing mark: #ab has 3 units
      // and #ab# has 4. It ends the text, so this can happen just once, and the extra unit of room
      // covers it.
      size_t from = i + (c == u'#' ? 1 : 2);
      size_t lf = text.find(u'\n', from);
      size_t to = lf == kNone ? n : lf;
      *out++ = u'#';
      out = std::copy(in + from, in + to, out);
      *out++ = u'#';
      i = lf == kNone ? n : lf + 1;
    } else if (c < 32 || c > 126 || c == u'/') {
      // Outside strings and comments, any other control or non-ASCII character or a single slash
      // cuts the text off here. What came before is kept, so [1] followed by such a character
      // still reads as [1].
      break;
    } else {
      *out++ = c;
      ++i;
    }
  }
  return static_cast<size_t>(out - start);
}

}  // namespace

JsonString JsonStripText(std::u16string_view text) {
  JsonString out(text.size() + 1, u'\0');
  out.resize(StripInto(text, out.data()));
  return out;
}

JsonValue JsonParse(std::u16string_view text) {
  // The extra unit is the room StripInto needs for a comment closed at the end of the text.
  JsonDocument* doc = JsonDocument::Create(text.size() + 1);
  doc->size = StripInto(text, doc->Text());
  std::u16string_view t(doc->Text(), doc->size);
  JsonValue value;
  try {
    JsonString comment;
    size_t pos = 0;
    TakeComments(t, pos, t.size(), comment);
    std::u16string_view rest = t.substr(pos);
    JsonType type = JsonType::kNull;
    // Only the outer brackets are looked at now; what is between them is checked when the node is
    // fetched. Text whose root is neither an array nor an object, such as a bare 5, gives null.
    if (rest.size() >= 2 && rest.front() == u'[' && rest.back() == u']') type = JsonType::kArray;
    if (rest.size() >= 2 && rest.front() == u'{' && rest.back() == u'}') type = JsonType::kObject;
    value = JsonValue::Make(type);
    if (type != JsonType::kNull) {
      JsonNode* node = const_cast<JsonNode*>(value.Node());
      node->SetComment(comment);
      node->document = doc;
      // The root's own hold on the document, which its borrowed text points into. The release at
      // the end gives up the one from Create, after which the nodes keep the document alive.
      JsonDocument::Retain(doc);
      node->text.Borrow(rest);
      // Marks the text as still raw, so that Fetch splits it.
      node->fetched = false;
      // Children count on from here, and FromText compares the count with kMaxJsonDepth.
      node->depth = 1;
    }
  } catch (...) {
    JsonDocument::Release(doc);
    throw;
  }
  JsonDocument::Release(doc);
  return value;
}

JsonNode* JsonNode::FromText(JsonDocument* document, std::u16string_view name, std::u16string_view value,
                             uint32_t depth) {
  // Null is the answer for whatever fits no other form: empty text, a misspelt word such as True,
  // an invalid number or a container without its closing bracket.
  JsonType type = JsonType::kNull;
  bool raw = false;
  if (!value.empty()) {
    char16_t c = value.front();
    if (c == u'"') {
      if (value.back() == u'"') type = JsonType::kString, raw = true;
    } else if (c == u'f' || c == u'F') {
      if (value == u"false") type = JsonType::kBool;
    } else if (c == u't' || c == u'T') {
      if (value == u"true") type = JsonType::kBool;
    } else if (c == u'n' || c == u'N') {
      // "null" and any other word starting so are both null
    } else if (c == u'[' || c == u'{') {
      // A container nested past the limit also becomes null, which bounds how deep later recursion
      // over the tree can go.
      if (value.back() == (c == u'[' ? u']' : u'}') && depth <= kMaxJsonDepth) {
        type = c == u'[' ? JsonType::kArray : JsonType::kObject;
        raw = true;
      }
    } else if (IsValidNumber(value)) {
      type = JsonType::kNumber;
      raw = true;
    }
  }
  // The node sits in room taken from the document, so it must hold on to the document as well.
  // That is done before the steps that can throw, so the handler can release a node that is
  // already set up.
  JsonNode* node = new (document->TakeNodeRoom()) JsonNode();
  node->type = type;
  node->inDocument = true;
  node->document = document;
  JsonDocument::Retain(document);
  try {
    if (type == JsonType::kNull) node->text.Borrow(u"null");
    node->depth = static_cast<uint16_t>(depth);
    node->nameEscaped = TakeUnescaped(name, node->name);
    if (type == JsonType::kBool) {
      // The word was matched in lower case above, so its first letter is enough to tell true from
      // false.
      node->number = value.front() == u't' ? 1 : 0;
      node->text.Borrow(value);
    } else if (raw) {
      node->text.Borrow(value);
      // Strings, numbers and containers wait for Fetch; null and the two booleans are complete
      // here.
      node->fetched = false;
    }
  } catch (...) {
    Release(node);
    throw;
  }
  return node;
}

void JsonNode::Fetch() {
  if (fetched) return;
  // For an unfetched node this is a view into the document, so it stays valid while text is
  // overwritten below.
  std::u16string_view raw = text.View();
  switch (type) {
    case JsonType::kString: {
      // A single quote mark is both first and last character of its text, so it passes FromText as
      // a string and is caught here.
      if (raw.size() < 2) throw std::length_error("JSON string without its closing quote");
      textEscaped = TakeUnescaped(raw.substr(1, raw.size() - 2), text);
      break;
    }
    case JsonType::kNumber:
      // The text is kept beside the number, so the number can be written again as it was spelled.
      number = ParseNumberText(raw);
      break;
    case JsonType::kArray:
    case JsonType::kObject: {
      bool ok;
      try {
        ok = SplitChildren(this, raw);
      } catch (...) {
        // fetched is still false and the raw text still there, so a later call splits from the
        // start. Children left over from this attempt would then appear twice.
        ReleaseChildren();
        throw;
      }
      text.Clear();
      // One piece that cannot be split makes the whole container null; the children before it are
      // not kept.
      if (!ok) {
        ReleaseChildren();
        MakeNull();
      }
      break;
    }
    default:
      MakeNull();
      break;
  }
  // Set last, so a call that threw can be repeated.
  fetched = true;
}

// Accepts more than standard JSON does, such as a leading plus, .5, 5. and hexadecimal like 0x1F.
// The first character picks the form, and the loop at the end checks the rest of a decimal number.
bool IsValidNumber(std::u16string_view t) {
  const size_t n = t.size();
  if (n == 0) return false;
  bool point = false;
  bool exponent = false;
  size_t i;
  char16_t c = t[0];
  if (c == u'+' || c == u'-') {
    if (n == 1 || t[1] == u'.' || t[1] == u'E' || t[1] == u'e') return false;
    i = 1;
  } else if (c >= u'1' && c <= u'9') {
    i = 1;
  } else if (c == u'.') {
    point = true;
    i = 1;
  } else if (c == u'0') {
    if (n == 1) return true;
    char16_t d = t[1];
    if (d == u'.') {
      point = true;
      i = 2;
    } else if (d >= u'1' && d <= u'7') {
      // A zero followed by 1 to 7 calls for octal digits to the end, so 017 passes and 018 does
      // not.
      for (size_t k = 1; k < n; ++k)
        if (!IsOctal(t[k])) return false;
      return true;
    } else if (d == u'E' || d == u'e') {
      if (n < 3 || !(t[2] == u'+' || t[2] == u'-' || IsDigit(t[2]))) return false;
      exponent = true;
      i = 3;
    } else if (d == u'x') {
      for (size_t k = 2; k < n; ++k)
        if (!IsHex(t[k])) return false;
      return true;
    } else {
      return false;
    }
  } else {
    return false;
  }
  for (; i < n; ++i) {
    c = t[i];
    if (IsDigit(c)) continue;
    // One point at most, and none after the exponent.
    if (c == u'.' && !point && !exponent) {
      point = true;
      continue;
    }
    if ((c == u'E' || c == u'e') && !exponent) {
      // Steps over a sign and then insists on a digit. In 1e+5 i moves from 1 to 2 and the digit
      // is found at 3; 1e and 1e+ fail.
      if (i + 1 < n && (t[i + 1] == u'+' || t[i + 1] == u'-')) ++i;
      if (i + 1 >= n || !IsDigit(t[i + 1])) return false;
      exponent = true;
      continue;
    }
    return false;
  }
  return true;
}

double ParseNumberText(std::u16string_view text) {
  char ascii[128];
  JsonString wide;
  std::string narrow;
  const char* s;
  size_t n = text.size();
  // Short numbers are narrowed on the stack; longer ones need the heap. Either way s points at
  // plain characters, without a terminator, so end marks where to stop.
  if (n < sizeof ascii) {
    for (size_t i = 0; i < n; ++i) {
      if (text[i] > 127) return 0;
      ascii[i] = static_cast<char>(text[i]);
    }
    s = ascii;
  } else {
    narrow.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (text[i] > 127) return 0;
      narrow[i] = static_cast<char>(text[i]);
    }
    s = narrow.data();
  }
  const char* end = s + n;
  bool negative = false;
  // The sign is taken off first because std::from_chars does not accept a leading plus.
  if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
  double value = 0;
  if (end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Adds up in a double, so a long hexadecimal number loses low digits and does not wrap around.
    // 0x1F gives 1 * 16 + 15 = 31.
    for (const char* p = s + 2; p < end && IsHex(char16_t(*p)); ++p) value = value * 16 + HexValue(char16_t(*p));
  } else {
    auto [ptr, ec] = std::from_chars(s, end, value);
    if (ec == std::errc::result_out_of_range) {
      // Too large gives infinity, too small gives zero, as the C library's conversion does.
      const char* e = s;
      while (e < ptr && *e != 'e' && *e != 'E') ++e;
      // std::from_chars leaves value unchanged when out of range and does not say which way, so
      // the sign of the exponent decides: 1e-999 gives 0 and 1e999 infinity.
      bool tiny = e + 1 < ptr && e[1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      value = 0;
    }
  }
  return negative ? -value : value;
}

void JsonEscape(std::u16string_view text, bool escape, JsonString& out) {
  // A parsed string that held no backslash goes out exactly as it came in. It cannot contain a
  // quote, since that would have ended it.
  if (!escape) {
    out.append(text);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of characters that stand for themselves go out in one piece.
    size_t run = i;
    // Slash, quote and backslash break a run, as do control characters and everything above 126.
    while (run < n && text[run] >= 32 && text[run] <= 126 && text[run] != u'"' && text[run] != u'/' &&
           text[run] != u'\\')
      ++run;
    out.append(text.data() + i, run - i);
    if (run == n) break;
    i = run + 1;
    const char16_t c = text[run];
    switch (c) {
      case u'\b': out.append(u"\\b"); continue;
      case u'\t': out.append(u"\\t"); continue;
      case u'\n': out.append(u"\\n"); continue;
      case u'\f': out.append(u"\\f"); continue;
      case u'\r': out.append(u"\\r"); continue;
      case u'"': out.append(u"\\\""); continue;
      case u'/': out.append(u"\\/"); continue;
      case u'\\': out.append(u"\\\\"); continue;
      default: break;
    }
    const char16_t esc[6] = {u'\\', u'u', char16_t(kHex[c >> 12]), char16_t(kHex[(c >> 8) & 15]),
                             char16_t(kHex[(c >> 4) & 15]), char16_t(kHex[c & 15])};
    out.append(esc, 6);
  }
}

// Appends the value to out without any whitespace, calling itself for children. An array element
// is written without its name; for other values the name and a colon come first, so a root that
// should stand alone must be passed as an array element.
void JsonWrite(const JsonValue& value, bool arrayElement, JsonString& out) {
  JsonType type = value.Type();
  if (!arrayElement) {
    out += u'"';
    JsonEscape(value.Name(), value.NameEscaped(), out);
    out.append(u"\":");
  }
  switch (type) {
    case JsonType::kString:
      out += u'"';
      JsonEscape(value.Text(), value.TextEscaped(), out);
      out += u'"';
      break;
    case JsonType::kArray:
    case JsonType::kObject: {
      out += type == JsonType::kArray ? u'[' : u'{';
      uint32_t count = value.ChildCount();
      for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) out += u',';
        JsonWrite(*value.ChildAt(i), type == JsonType::kArray, out);
      }
      out += type == JsonType::kArray ? u']' : u'}';
      break;
    }
    default:
      // Null, booleans and numbers are written by their text, with no quotes around it.
      out.append(value.Text());
      break;
  }
}

}  // namespace qk::settings::json

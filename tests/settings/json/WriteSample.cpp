// Writes code-built JSON trees, one per line pair: the text, then the canonical dump of the tree the
// text must decode to (check_writer.py has Python's json module and jq read every text).
#include <cstdio>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "JsonDump.h"
#include "settings/json/JsonText.h"

using namespace qk::settings::json;

namespace {

// The fixed seed makes each run print the same trees. Every draw comes from this one generator, so
// adding, removing or reordering a call changes all the output after it.
std::mt19937_64 rng(26);
using qk::settings::json::jsondump::Hex16;
using qk::settings::json::jsondump::NumberDump;

JsonString RandomText() {
  static const char16_t kUnits[] = u"aZ \"\\/\b\f\n\r\t\x01\x1f\x7f\u00e9\u20ac\xd83d\xde00\xd800\xdfff\xffff:,[}#";
  JsonString s;
  // Gives 0 to 6 units; the - 1 leaves out the literal's terminating zero. Surrogate halves are
  // drawn one at a time, so lone ones occur as well as pairs.
  for (int n = int(rng() % 7); n > 0; --n) s += kUnits[rng() % (sizeof kUnits / 2 - 1)];
  return s;
}

JsonValue Build(int depth, std::string& dump) {
  JsonValue v;
  // Below depth 5 the draws 6 and 7 reach the default case and make containers; from depth 5 on
  // only scalars remain, which ends the recursion.
  switch (rng() % (depth < 5 ? 8 : 6)) {
    case 0: dump += "n"; break;
    case 1: {
      bool b = rng() & 1;
      v.SetBool(b);
      dump += b ? "t" : "f";
      break;
    }
    case 2: {
      // The random shift spreads the values over all magnitudes, from a full 64 bits down to 0 or
      // -1.
      int64_t i = int64_t(rng()) >> (rng() % 64);
      if (rng() & 1) {
        v.SetInt(int32_t(i));
        dump += NumberDump(int32_t(i));
      } else {
        v.SetInt64(i);
        // The dump holds the nearest double, because that is what a reader keeps of an integer
        // beyond 2^53.
        dump += NumberDump(double(i));
      }
      break;
    }
    case 3: {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) d = 1.0 / double(1 + rng() % 1000);
      v.SetDouble(d);
      dump += NumberDump(d);
      break;
    }
    case 4:
    case 5: {
      JsonString s = RandomText();
      v.SetString(s);
      dump += "s:" + Hex16(s);
      break;
    }
    default: {
      bool object = rng() & 1;
      v = JsonValue::Make(object ? JsonType::kObject : JsonType::kArray);
      dump += object ? '{' : '[';
      for (int n = int(rng() % 5), i = 0; i < n; ++i) {
        if (i > 0) dump += ',';
        // Drawn for arrays too, where it goes unused. The name must enter the dump before Build
        // appends the child's own part.
        JsonString name = RandomText();
        if (object) dump += Hex16(name) + ":";
        JsonValue child = Build(depth + 1, dump);
        if (object) child.SetName(name);
        v.AppendChild(child);
      }
      dump += object ? '}' : ']';
    }
  }
  return v;
}

}  // namespace

int main() {
  // Even rounds give an array at the root and odd rounds an object.
  for (int i = 0; i < 500; ++i) {
    std::string dump;
    JsonValue root = JsonValue::Make(i % 2 ? JsonType::kObject : JsonType::kArray);
    dump += i % 2 ? '{' : '[';
    for (int n = int(rng() % 6), k = 0; k < n; ++k) {
      if (k > 0) dump += ',';
      JsonString name = RandomText();
      if (i % 2) dump += Hex16(name) + ":";
      JsonValue child = Build(1, dump);
      if (i % 2) child.SetName(name);
      root.AppendChild(child);
    }
    dump += i % 2 ? '}' : ']';
    JsonString text;
    JsonWrite(root, true, text);
    for (char16_t c : text) {
      if (c > 126) return 1;  // the writer escapes everything outside ASCII
      std::putchar(int(c));
    }
    std::printf("\n%s\n", dump.c_str());
  }
  return 0;
}

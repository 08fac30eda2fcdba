// The JSON form of a large settings tree (about 50 MB of text): our write (tree -> JSON values ->
// text) and read (text -> values -> tree), and the text part alone (text -> decoded values, values
// made from the tree -> text), beside python's json (loads, dumps) and jq (parse and print) on the
// same text, in one run. Best of three runs each, in CPU seconds so that other work on a busy
// machine skews the figures less; ratios are theirs over ours.
// Usage: settings_json_bench [megabytes]       Needs python3 and jq.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "settings/items/Containers.h"
#include "settings/json/JsonForm.h"
#include "settings/json/JsonText.h"

namespace {

using qk::settings::CreateItem;
using qk::settings::DataItemT;
using qk::settings::ResolvePath;
using qk::settings::WideTextBuffer;
namespace json = qk::settings::json;

double Now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

template <class F>
double BestOf3(F f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double start = Now();
    f();
    best = std::min(best, Now() - start);
  }
  return best;
}

DataItemT* Put(DataItemT* dict, const std::u16string& path, int32_t type) {
  return ResolvePath(dict, WideTextBuffer{path.c_str(), static_cast<uint32_t>(path.size())}, type, false);
}

// Records of mixed values, as a preferences tree grows them.
DataItemT* MakeTree(double megabytes) {
  DataItemT* root = CreateItem(nullptr, nullptr, nullptr, nullptr, qk::settings::kTypeDictionary);
  const int records = static_cast<int>(megabytes * 1e6 / 290);
  for (int i = 0; i < records; ++i) {
    std::u16string base = u"r";
    for (char c : std::to_string(i)) base += static_cast<char16_t>(c);
    const int32_t n = i * 7;
    const int64_t big = int64_t(i) * 3000000011LL;
    const double d = i / 7.0;
    const bool b = i & 1;
    Put(root, base + u".count", qk::settings::kTypeInt)->SetInt(&n);
    Put(root, base + u".offset", qk::settings::kTypeInt64)->SetInt64(&big);
    Put(root, base + u".scale", qk::settings::kTypeDouble)->SetDouble(&d);
    Put(root, base + u".visible", qk::settings::kTypeBool)->SetBool(&b);
    qk::QKString text;
    text.Assign(u"a recent file name with some length to it, \"quoted\" and C:\\path\\to\\file.pdf");
    Put(root, base + u".name", qk::settings::kTypeString)->SetString(&text, false);
    for (int k = 0; k < 8; ++k) {
      std::u16string element = base + u".list[";
      element += static_cast<char16_t>(u'0' + k);
      element += u']';
      const int32_t v = k * i;
      Put(root, element, qk::settings::kTypeInt)->SetInt(&v);
    }
  }
  return root;
}

// Decodes every value, as python's loads does.
size_t Touch(const json::JsonValue& v) {
  size_t n = v.Text().size() + v.Name().size();
  for (uint32_t i = 0; i < v.ChildCount(); ++i) n += Touch(*v.ChildAt(i));
  return n + static_cast<size_t>(v.AsDouble() != 0);
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 50;
  DataItemT* tree = MakeTree(megabytes);

  json::JsonString text;
  const double write = BestOf3([&] {
    json::JsonValue value;
    qk::settings::ItemToJson(tree, value, qk::settings::kJsonTyped);
    text.clear();
    json::JsonWrite(value, true, text);
  });
  const double read = BestOf3([&] {
    DataItemT* back = CreateItem(nullptr, nullptr, nullptr, nullptr, qk::settings::kTypeDictionary);
    qk::settings::JsonToRootItem(back, json::JsonParse(text));
    back->Destroy(qk::settings::kDestroyFree);
  });
  json::JsonValue built;
  qk::settings::ItemToJson(tree, built, qk::settings::kJsonTyped);
  tree->Destroy(qk::settings::kDestroyFree);
  size_t touched = 0;
  const double textRead = BestOf3([&] { touched += Touch(json::JsonParse(text)); });
  json::JsonString again;
  const double textWrite = BestOf3([&] {
    again.clear();
    json::JsonWrite(built, true, again);
  });
  if (again != text || touched == 0) std::printf("the second write gave another text\n");

  const std::string file = "settings_json_bench.json";
  {
    std::ofstream out(file, std::ios::binary);
    std::string bytes(text.begin(), text.end());  // the tree's texts are ASCII
    out << bytes;
  }
  const double mb = static_cast<double>(text.size()) / 1e6;

  // python: best of three loads and dumps (compact) of the same text.
  const std::string python = Capture(
      "python3 -c \"import json,time\ns=open('" + file +
      "').read()\nr=w=1e30\nfor _ in range(3):\n t=time.process_time(); v=json.loads(s); "
      "r=min(r,time.process_time()-t)\n t=time.process_time(); json.dumps(v,separators=(',',':')); "
      "w=min(w,time.process_time()-t)\nprint(r,w)\"");
  double pyRead = 0, pyWrite = 0;
  std::sscanf(python.c_str(), "%lf %lf", &pyRead, &pyWrite);
  // The shell's `times` gives jq's CPU time: its second line is the children's user and system time.
  double jq = 1e30;
  for (int i = 0; i < 3; ++i) {
    const std::string times = Capture("sh -c 'jq -c . " + file + " > /dev/null; times'");
    int um = 0, sm = 0;
    double us = 0, ss = 0;
    const size_t line = times.find('\n');
    if (line != std::string::npos &&
        std::sscanf(times.c_str() + line + 1, "%dm%lfs %dm%lfs", &um, &us, &sm, &ss) == 4)
      jq = std::min(jq, um * 60 + us + sm * 60 + ss);
  }

  std::printf("JSON text: %.1f MB\n", mb);
  std::printf("%-22s %11s %11s\n", "", "read cpu s", "write cpu s");
  std::printf("%-22s %11.3f %11.3f\n", "ours, settings tree", read, write);
  std::printf("%-22s %11.3f %11.3f\n", "ours, text only", textRead, textWrite);
  std::printf("%-22s %11.3f %11.3f\n", "python json", pyRead, pyWrite);
  std::printf("%-22s %23.3f (parse and print)\n", "jq -c .", jq);
  std::printf("ratios: python/ours read %.2f, write %.2f; text only %.2f, %.2f; jq/ours (read + write) %.2f\n",
              pyRead / read, pyWrite / write, pyRead / textRead, pyWrite / textWrite, jq / (read + write));
  std::remove(file.c_str());
  return 0;
}

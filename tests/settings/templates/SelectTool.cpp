// Reads a template file and answers, for each "<element>\t<id>" line on standard input, the position of
// the element the library would select among the CabTemplate element's child elements (-1: none). An
// empty id for Root means the first Root.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "qkcrt/QKString.h"
#include "settings/templates/TemplateCompiler.h"
#include "settings/templates/XmlTree.h"

namespace {

std::u16string FromUtf8(const std::string& s) {
  std::u16string out(s.size(), u'\0');
  const int n = qk::Utf8ToUtf16(s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()), false);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s template.xml < queries\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  qk::settings::XmlDocument doc;
  if (doc.ParseBytes(bytes.data(), bytes.size()) < 0 || doc.Root() == nullptr) {
    std::fprintf(stderr, "%s does not parse\n", argv[1]);
    return 1;
  }
  qk::settings::QKVector<const qk::settings::XmlElement*> parents{doc.Root()};
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    const std::u16string name = FromUtf8(line.substr(0, tab));
    const std::u16string id = tab == std::string::npos ? std::u16string() : FromUtf8(line.substr(tab + 1));
    const auto* found = qk::settings::SelectChild(parents, name, id, name == u"Root" && id.empty());
    int index = -1;
    for (size_t i = 0; found && i < doc.Root()->children.size(); ++i)
      if (doc.Root()->children[i] == found) index = static_cast<int>(i);
    std::printf("%d\n", index);
  }
  return 0;
}

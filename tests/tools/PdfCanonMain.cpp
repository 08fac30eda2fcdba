// pdfcanon FILE [--password PW] [--graph]: opens FILE with the library, loads every object of its
// cross-reference table and prints them in the canonical form of CanonicalPrinter.h, to be compared with
// qpdf_canon.py's reading of the same file. Exit 0 when it opened, 1 with one error line when not.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/CanonDocument.h"

using namespace qk::pdf::canon;

int main(int argc, char** argv) {
  std::string path;
  std::string password;
  bool hasPassword = false;
  bool graph = false;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--graph") == 0) {
      graph = true;
    } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
      password = argv[++i];
      hasPassword = true;
    } else if (std::strncmp(argv[i], "--password=", 11) == 0) {
      password = argv[i] + 11;
      hasPassword = true;
    } else if (path.empty() && argv[i][0] != '-') {
      path = argv[i];
    } else {
      usage = true;
    }
  }
  if (usage || path.empty()) {
    std::fprintf(stderr, "usage: pdfcanon FILE [--password PW] [--graph]\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<CanonDocument> document = OpenCanonDocument(path, hasPassword ? &password : nullptr, error);
  if (!document) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  for (const std::string& line : CanonicalLines(document->Objects(), document->Trailer(), graph, document->Streams())) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

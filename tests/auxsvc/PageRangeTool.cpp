// Prints the 1-based pages a range text selects in a document of N pages, one line per request:
//   <N> <filter> <range text>
// for the comparison with qpdf in page_ranges_qpdf.py.
#include <cstdio>
#include <cstring>
#include <string>

#include "auxsvc/pagerange/PageRangeSet.h"

int main() {
  int pages = 0, filter = 1;
  char text[512];
  while (std::scanf("%d %d %511[^\n]", &pages, &filter, text) == 3) {
    qk::auxsvc::PageRangeSet s;
    s.SetPageCount(pages);
    s.SetKind(qk::auxsvc::PageRangeSet::kRanges);
    s.SetFilter(filter);
    std::u16string wide(text, text + std::strlen(text));
    s.ParseText(wide.c_str());
    const char* sep = "";
    for (int32_t p = s.NextPage(nullptr, true); p >= 0; p = s.NextPage(nullptr, false)) {
      std::printf("%s%d", sep, p + 1);
      sep = " ";
    }
    std::printf("\n");
  }
  return 0;
}

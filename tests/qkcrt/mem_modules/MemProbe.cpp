// Reports how this process attached: exit code 1 when attached, 0 when it runs unattached and
// still serves and frees blocks through the large-block path, 2 when something is wrong.
#include "qkcrt/Mks.h"
#include "qkcrt/QKMemory.h"

int main() {
  void* p = qk_malloc(100);
  if (!p) return 2;
  const bool large = qk::mks::BlockMarker(p) == qk::mks::kLargeMarker;
  void* q = qk_realloc(p, 300);
  if (!q) return 2;
  qk_free(q);
  if (qk::mks::State()) return large ? 2 : 1;
  return large ? 0 : 2;
}

// Opens the input with the passwords "user" and "owner" (the seeds are encrypted with them at every
// revision), loads and decrypts every object and stream, and saves it encrypted (in full with a table and
// with object streams, and as an update; fewer than the plain round trip, since every open derives keys):
// each saved file must open with the same password to the same objects, or the save must fail.
#include <cstdint>

#include "../SaveRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qk::pdf::fuzz::CheckSaveRoundTrip(data, size, {u"user", u"owner"}, {{false, 0, 0}, {false, 1, 1}, {true, 0, 0}});
  return 0;
}

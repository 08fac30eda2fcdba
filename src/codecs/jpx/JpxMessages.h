// The message receivers of the codestream library: a warning receiver that only lets work go on and
// an error receiver that marks the running operation failed, one pair for decoding and one for
// encoding. They are process-wide tables, set up at start-up and reset at exit; a codec made before
// start-up or after the reset gets them set up again.
#pragma once

#include <openjpeg.h>

namespace qk::codecs {

enum class JpxMessageUser { kDecoder = 0, kEncoder = 1 };

struct JpxMessageSink {
  bool failsOperation = false;  // an error receiver
};

// What a codec's operations heard: whether an error receiver was called. Kept in place (the codec
// holds pointers into it) for as long as the codec lives.
struct JpxMessageSession {
  struct Receiver {
    const JpxMessageSink* sink = nullptr;
    JpxMessageSession* session = nullptr;
  };
  Receiver warning, error;
  bool errorSeen = false;
};

void PrepareJpxMessageSinks();
void ResetJpxMessageSinks();
// The user's two receivers, installed on a codec; they report into `session`.
void InstallJpxMessageSinks(opj_codec_t* codec, JpxMessageUser user, JpxMessageSession* session);

}  // namespace qk::codecs

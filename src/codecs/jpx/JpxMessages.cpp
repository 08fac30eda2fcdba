/*
 * Routes the codec library's warnings and errors into a session: InstallJpxMessageSinks hands the
 * library one Receiver per kind, and Receive sets errorSeen when that receiver's sink fails the
 * operation. The message text is dropped.
 */
#include "codecs/jpx/JpxMessages.h"

#include <atomic>

namespace qk::codecs {
namespace {

// Warning and error receivers of the decoder, then of the encoder.
JpxMessageSink g_sinks[4];
std::atomic<bool> g_prepared{false};

void Receive(const char*, void* user) {
  auto* receiver = static_cast<JpxMessageSession::Receiver*>(user);
  if (receiver->sink->failsOperation) receiver->session->errorSeen = true;
}

}  // namespace

void PrepareJpxMessageSinks() {
  for (int i = 0; i < 4; ++i) g_sinks[i].failsOperation = (i % 2) == 1;
  g_prepared.store(true, std::memory_order_release);
}

void ResetJpxMessageSinks() {
  g_prepared.store(false, std::memory_order_release);
  for (JpxMessageSink& sink : g_sinks) sink = JpxMessageSink();
}

void InstallJpxMessageSinks(opj_codec_t* codec, JpxMessageUser user, JpxMessageSession* session) {
  if (!g_prepared.load(std::memory_order_acquire)) PrepareJpxMessageSinks();
  // The encoder (1) gets base 2: slot 2 for warnings, slot 3 for errors, matching the odd slots
  // that PrepareJpxMessageSinks marks as failing.
  const int base = static_cast<int>(user) * 2;
  session->warning = {&g_sinks[base], session};
  session->error = {&g_sinks[base + 1], session};
  opj_set_warning_handler(codec, Receive, &session->warning);
  opj_set_error_handler(codec, Receive, &session->error);
  opj_set_info_handler(codec, nullptr, nullptr);
}

}  // namespace qk::codecs

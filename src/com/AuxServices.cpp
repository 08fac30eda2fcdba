/*
 * Sets up and tears down one process-wide service object, made on first use; teardown nulls each
 * pointer it releases, so a later setup makes a new log.
 */
#include "com/AuxServices.h"

namespace qk::AuxServices {

ProcessServices& Services() {
  static ProcessServices services;
  return services;
}

bool SetUpServices() {
  ProcessServices& s = Services();
  if (!s.lock.IsCreated() && s.lock.Create(4000) != 0) return false;
  s.textProvider = nullptr;
  if (s.messageLog == nullptr) s.messageLog = com::QKCreate<com::MessageLog>();
  return s.messageLog != nullptr;
}

void TearDownServices() {
  ProcessServices& s = Services();
  if (s.held != nullptr) {
    s.held->Release();
    s.held = nullptr;
  }
  if (s.messageLog != nullptr) {
    s.messageLog->Release();
    s.messageLog = nullptr;
  }
  s.lock.Delete();
}

}  // namespace qk::AuxServices

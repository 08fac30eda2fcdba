// The process-wide auxiliary-services object: the fields that start-up sets up and exit takes down.
#pragma once

#include "com/MessageLog.h"
#include "qkcrt/QKCriticalSection.h"

namespace qk::AuxServices {

struct ProcessServices {
  QKCriticalSection lock;
  const void* textProvider = nullptr;  // a hook for texts; nothing installs one
  com::MessageLog* messageLog = nullptr;  // the process's message log, one reference held here
  IUnknown* held = nullptr;               // an interface the services may hold until exit
};

ProcessServices& Services();

// The lock (spin count 4000), no text provider, and a new MessageLog with one reference; false when the
// log cannot be had. Nothing is done twice.
bool SetUpServices();
// Releases the held interface and the MessageLog and deletes the lock.
void TearDownServices();

}  // namespace qk::AuxServices

/*
 * Takes the calling thread's pending COM error object, but only when the failing object vouches
 * for that interface; else answers null. The caller must release the result.
 */
#include "platform/ComBase.h"

namespace qk::platform {

IUnknown* TakeErrorInfo(IUnknown* object, const IID& interfaceId) {
  IUnknown* info = nullptr;
  ISupportErrorInfo* support = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
    if (support->InterfaceSupportsErrorInfo(interfaceId) == S_OK) {
      IErrorInfo* errorInfo = nullptr;
      if (GetErrorInfo(0, &errorInfo) == S_OK) info = errorInfo;
    }
    support->Release();
  }
  return info;
}

}  // namespace qk::platform

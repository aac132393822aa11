// The C entry points of libpdulink.so. Each one is a thin shell over the
// C++ inside and catches everything, so no exception crosses into the
// caller (the only one that can arise here is std::bad_alloc).
#include "pdulink/debug_log.h"
#include "pdulink/errors.h"
#include "pdulink/pdulink.h"

extern "C" {

PDULINK_API const char* SMPPErrorText(int32_t code) {
  try {
    return kel::smpp::ErrorText(code);
  } catch (...) {
    return "Unknown Error";
  }
}

PDULINK_API int32_t SMPPSetDebugMode(int32_t flag) {
  try {
    kel::smpp::GlobalDebugLog().SetEnabled(flag != 0);
  } catch (...) {
  }
  return flag;
}

}  // extern "C"

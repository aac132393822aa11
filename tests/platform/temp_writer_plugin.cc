// A loadable object with its own copy of the platform code, as the SMPP and
// user-store libraries have: the temp-name test loads two of them and lets
// both write into one folder at once.
#include <string>

#include "platform/files.h"

// Replaces `count` files "<dir><tag><n>" one after the other; returns how
// many writes failed and copies the first failure's text to `error`.
extern "C" __attribute__((visibility("default"))) int TempWriterReplace(const char* dir,
                                                                        const char* tag, int count,
                                                                        char* error,
                                                                        int error_size) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(dir) + tag + std::to_string(i);
    kel::Status st = kel::fs::ReplaceFile(name, name);
    if (st.ok()) continue;
    if (failures++ == 0 && error_size > 0) {
      std::string text = st.message();
      text.resize(std::min<size_t>(text.size(), static_cast<size_t>(error_size) - 1));
      text.copy(error, text.size());
      error[text.size()] = '\0';
    }
  }
  return failures;
}

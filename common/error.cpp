#include "common/error.h"

namespace vesk {

std::string FirstMessage(const std::function<std::string(unsigned language)>& fetch) {
  for (const unsigned language : kMessageLanguages) {
    std::string text = fetch(language);
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace vesk

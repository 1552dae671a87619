#include "common/error.h"

#include <new>
#include <stdexcept>

namespace vesk {

std::string FirstMessage(const std::function<std::string(unsigned language)>& fetch) {
  for (const unsigned language : kMessageLanguages) {
    std::string text = fetch(language);
    if (!text.empty()) return text;
  }
  return "";
}

const char* ExceptionText(const std::exception_ptr& e) noexcept {
  if (!e) return "internal error";
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::length_error&) {
    return "out of memory";
  } catch (const std::exception& x) {
    return x.what();  // the object lives as long as e
  } catch (...) {
    return "unexpected exception";
  }
}

Error ExceptionError(const std::exception_ptr& e) noexcept {
  try {
    return Error{ExceptionText(e)};
  } catch (...) {
    return Error{"out of memory"};  // short enough to need no memory of its own
  }
}

}  // namespace vesk

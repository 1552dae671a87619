#include "common/error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <map>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vesk {
namespace {

TEST(FirstMessage, EnglishFirstThenTheSystemsOwnLanguage) {
  struct Case {
    const char* name;
    std::map<unsigned, std::string> installed;  // language -> text the system has
    std::string want;
    std::vector<unsigned> asked;
  } cases[] = {
      {"English present", {{0x0409, "Access is denied."}, {0, "Zugriff verweigert"}}, "Access is denied.", {0x0409}},
      {"no English resources", {{0, "Zugriff verweigert"}}, "Zugriff verweigert", {0x0409, 0}},
      {"no text at all", {}, "", {0x0409, 0}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> asked;
    const std::string got = FirstMessage([&](unsigned language) {
      asked.push_back(language);
      auto it = c.installed.find(language);
      return it == c.installed.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

// Every boundary (the updater's entry and terminate handler, the extractor's workers, the
// console's entry and terminate handler) words an exception through these.
TEST(ExceptionText, OneTextPerKindOfException) {
  struct NotStd {};
  struct Case {
    const char* name;
    std::exception_ptr e;
    std::string want;
  } cases[] = {
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"bad_array_new_length", std::make_exception_ptr(std::bad_array_new_length()), "out of memory"},
      {"length_error", std::make_exception_ptr(std::length_error("vector::_M_realloc_insert")), "out of memory"},
      {"system_error",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                 "thread")),
       std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread").what()},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("sha256: update failed")), "sha256: update failed"},
      {"logic_error", std::make_exception_ptr(std::out_of_range("at")), "at"},
      {"not a std::exception", std::make_exception_ptr(NotStd{}), "unexpected exception"},
      {"an int", std::make_exception_ptr(42), "unexpected exception"},
      {"no exception", std::exception_ptr(), "internal error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(ExceptionText(c.e)), c.want) << c.name;
    const Error err = ExceptionError(c.e);
    EXPECT_EQ(err.message, c.want) << c.name;
    EXPECT_EQ(err.code, 0) << c.name;
  }
}

// An OS error carries its kind from where it is made, so that callers ask the kind: the
// codes of "nothing is there" (the walk's wider reading), of "the name is taken", and any
// other code a plain failure.
TEST(OsError, KindFromTheCode) {
  using Kind = Error::Kind;
  struct Case {
    int code;
    Kind kind;
  };
#ifdef _WIN32
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, Kind::kNotFound}, {ERROR_PATH_NOT_FOUND, Kind::kNotFound},
      {ERROR_BAD_NETPATH, Kind::kNotFound},    {ERROR_DIRECTORY, Kind::kNotFound},
      {ERROR_INVALID_NAME, Kind::kNotFound},   {ERROR_ALREADY_EXISTS, Kind::kExists},
      {ERROR_FILE_EXISTS, Kind::kExists},      {ERROR_ACCESS_DENIED, Kind::kFailure},
      {ERROR_SHARING_VIOLATION, Kind::kFailure}, {0, Kind::kFailure},
  };
#else
  const Case cases[] = {
      {ENOENT, Kind::kNotFound}, {ENOTDIR, Kind::kNotFound}, {EEXIST, Kind::kExists},
      {EACCES, Kind::kFailure},  {EISDIR, Kind::kFailure},   {0, Kind::kFailure},
  };
#endif
  for (const auto& c : cases) {
    const Error e = OsError("open", "p", c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
  }
}

}  // namespace
}  // namespace vesk

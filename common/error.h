// Error values that travel beside results. Failures are data, not exceptions: the
// caller decides whether an error is fatal. The message is what gets printed.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <type_traits>
#include <variant>
#endif

namespace vesk {

struct Error {
  // What the error tells its caller besides its text, set where the error is made (an OS
  // error's kind from its code, by OsError), so that callers ask the kind and never the
  // code. kStopped is never reported; kChanged is reported only after the rewrite's last
  // attempt.
  enum class Kind : unsigned char {
    kFailure,   // a failure to report
    kNotFound,  // the system's: nothing is at the path (it, or a directory on the way, does not
                // exist, or the path cannot lead to anything: a file where a directory must
                // be; on Windows also a name no file can have)
    kExists,    // the system's: the name is taken
    kStopped,  // the extractor: a worker stopped because the run stopped; never reported
    kChanged,  // the console's rewrite: the file changed since it was read; read it again
    kLocked,   // the console's rewrite: another writer held the lock past the wait
    kKeptAside,  // the console's rewrite: a document it displaced is kept under another name
  };

  std::string message;
  // The operating system's code when the failure came from it (errno on POSIX,
  // GetLastError() on Windows), else 0: for the record and for tests; decisions go by kind.
  int code = 0;
  Kind kind = Kind::kFailure;
};

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
using Unexpected = std::unexpected<Error>;
#else
// The subset of std::expected<T, Error> the programs use, for compilers whose standard
// library lacks it (clang-14 with libstdc++ 12, used by the fuzzing build).
struct Unexpected {
  explicit Unexpected(Error e) : err(std::move(e)) {}
  const Error& error() const { return err; }
  Error err;
};

template <class T>
class Result {
 public:
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.err)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error& error() { return std::get<1>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& def) const { return has_value() ? value() : static_cast<T>(std::forward<U>(def)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.err)), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  void operator*() const {}
  Error& error() { return err_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};
using Status = Result<void>;
#endif

inline Unexpected Fail(std::string message, int code = 0) { return Unexpected(Error{std::move(message), code}); }
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }

// "<op> <path>: <system reason>" for an OS error code, of the code's kind (KindOfCode).
Error OsError(const std::string& op, const std::string& path, int code);
// The kind of an OS error code: kNotFound for the codes IsNotFoundOnPath takes, kExists
// for "the name is taken", else kFailure.
Error::Kind KindOfCode(int code);
// The same with the calling thread's last OS error (errno / GetLastError()).
Error LastOsError(const std::string& op, const std::string& path);
// The system's text for an OS error code, trimmed of trailing white space and dots' line ends.
std::string SystemReason(int code);

// The text of an exception that reached a boundary (a program's entry, the top of a
// thread): "out of memory" for std::bad_alloc and std::length_error (a size beyond what the
// address space can hold), what() for any other std::exception, "unexpected exception"
// for anything else, and "internal error" for no exception at all (std::terminate called
// without one). Allocates nothing; the text lives as long as the exception does.
const char* ExceptionText(const std::exception_ptr& e) noexcept;
// That text as an error value; "out of memory" when there is no memory to copy it.
Error ExceptionError(const std::exception_ptr& e) noexcept;

// Two readings of "not found" for an OS error code (errno / GetLastError()), for the code a
// system call just gave (an Error carries its reading as its kind). They differ only on
// Windows; error_windows.cpp gives each code's reason.
//
// The file, or a directory of its path, does not exist: what a status query answers
// before the updater decides to download the package. Any other failure is not this.
bool IsNotExist(int code);
// The same, or the path cannot lead to anything: a component that must be a directory is
// a file, or (Windows) a name the file system cannot hold. The extractor's file layer
// asks this on its walk: such a path holds nothing, so the walk goes on to the creation,
// whose error is the one reported.
bool IsNotFoundOnPath(int code);

// The languages a Windows system message is asked for, in this order: US English, then
// language id 0, the system's own choice (neutral, then the thread's, the user's and the
// system's language), for an installation that carries no English message resources.
inline constexpr unsigned kMessageLanguages[] = {0x0409, 0};
// The first non-empty text fetch returns for those languages, in that order; empty when
// none gives one.
std::string FirstMessage(const std::function<std::string(unsigned language)>& fetch);

}  // namespace vesk

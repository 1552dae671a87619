// The flags of the command tree: declaring text and boolean flags bound to variables, and
// parsing command-line words into them (long "--name[=value]", one-letter "-n" and groups
// of one-letter forms, "--" ending the flags).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cli {

struct Flag {
  enum class Kind { kText, kBool };
  std::string name;       // without dashes
  std::string shorthand;  // one ASCII letter, or empty
  std::string usage;      // help text
  Kind kind = Kind::kText;
  std::string* text = nullptr;  // bound value of a text flag
  bool* boolean = nullptr;      // bound value of a boolean flag
  bool required = false;
  bool changed = false;  // set on this run's command line
};

// The flags declared at one place (a command's local or persistent flags). Declaring a
// flag stores its default (empty text, false) in the bound variable.
class FlagSet {
 public:
  Flag& Text(std::string name, std::string* target, std::string usage);
  Flag& TextP(std::string name, std::string shorthand, std::string* target, std::string usage);
  Flag& Bool(std::string name, bool* target, std::string usage);
  Flag& BoolP(std::string name, std::string shorthand, bool* target, std::string usage);

  Flag* Lookup(std::string_view name) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& Add(Flag f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The flag with this name / this one-letter form among flags, or nullptr.
Flag* FindFlag(const std::vector<Flag*>& flags, std::string_view name);
Flag* FindShorthand(const std::vector<Flag*>& flags, std::string_view letter);
// Whether f is a flag that takes no value.
inline bool IsBool(const Flag* f) { return f && f->kind == Flag::Kind::kBool; }

// Parses flag words into the given flags; everything else is positional, in order.
vesk::Status ParseFlags(const std::vector<Flag*>& flags, const std::vector<std::string>& args,
                        std::vector<std::string>* positional);
// Index of the first word that is not a flag or a flag's value, stopping at "--".
std::optional<size_t> FirstCommandWord(const std::vector<Flag*>& flags, const std::vector<std::string>& args);

}  // namespace cli

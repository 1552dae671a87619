// The updater's command-line flag set: one or two dashes, "=" values, switches, "--",
// parsing stops at the first word that is not a flag; a generated flag listing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::flags {

class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  // name is the program name shown in "Usage of <name>:". Messages and the listing go to
  // out (standard error by default).
  explicit FlagSet(std::string name, std::function<void(std::string_view)> out = {});

  // Defines a text flag / a switch; the returned pointer stays valid for the set's life.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Parses the arguments after the program name. On a parse error writes the message,
  // a newline, "Usage of <name>:\n" and the listing; on a help request only the last two.
  Result Parse(const std::vector<std::string>& args);

  // The flag listing, flags in byte order of their names.
  std::string Defaults() const;
  // Writes the listing to the output.
  void PrintDefaults() const;
  // The words left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name, usage, def;
    bool isBool = false;
    std::string* text = nullptr;
    bool* on = nullptr;
  };
  Result Fail(const std::string& message);
  void Usage() const;

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::map<std::string, Flag> flags_;  // ordered by name for the listing
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<bool>> switches_;
  std::vector<std::string> rest_;
};

}  // namespace vesk::flags

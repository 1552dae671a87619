// A small command tree for console programs: commands with a usage line, short and long
// descriptions and a handler; local and persistent flags (flags.h: text or boolean,
// optionally required); generated help screens and usage blocks, an automatic help command
// and help flag (help.cpp); suggestions for mistyped command words (suggest.cpp). This
// file's command and dispatch are in command.cpp.
//
// A tree serves one run: build it, call Execute on the root with the words after the
// program name, throw it away. Execute never ends the process; it writes help and errors
// to the Output it is given and returns the outcome, so the caller decides the exit
// status and tests can run it in-process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vesk-adm-cli/cli/flags.h"

namespace cli {

// Where a run writes: Out for help screens and handler output, Err for error reports.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Out(std::string_view bytes) = 0;
  virtual void Err(std::string_view bytes) = 0;
};

// The process's standard output and standard error.
class StdOutput final : public Output {
 public:
  void Out(std::string_view bytes) override;
  void Err(std::string_view bytes) override;
};

// Collects both streams in memory.
class BufferOutput final : public Output {
 public:
  void Out(std::string_view bytes) override { out.append(bytes); }
  void Err(std::string_view bytes) override { err.append(bytes); }
  std::string out, err;
};

class Command;

// What a handler receives: its command, the positional words left after flag parsing,
// and the run's output.
struct Call {
  Command& command;
  const std::vector<std::string>& args;
  Output& out;
};
// A handler's error is reported like a command-line error, with the command's usage.
using Handler = std::function<vesk::Status(const Call&)>;

class Command {
 public:
  // use: the name, optionally followed by a blank and an argument synopsis.
  Command(std::string use, std::string shortDesc, std::string longDesc = {}, Handler run = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand; children keep the order in which they were added.
  Command& AddCommand(std::unique_ptr<Command> child);
  FlagSet& Flags() { return local_; }                 // this command's own flags
  FlagSet& PersistentFlags() { return persistent_; }  // also accepted by every descendant
  // Marks a flag of Flags() or PersistentFlags() as required; false when there is none.
  bool MarkFlagRequired(std::string_view name);

  std::string use;
  std::string shortDesc;
  std::string longDesc;
  Handler run;

  std::string Name() const;
  std::string CommandPath() const;
  // The command path with the argument synopsis, plus " [flags]" when it has flags.
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  bool IsHelpCommand() const { return parent_ && parent_->helpCommand_ == this; }
  // Listed, suggested and counted as a subcommand (the automatic help command is not).
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;

  // Every flag this command accepts: its own, its persistent ones, and its ancestors'
  // persistent ones that it does not shadow.
  std::vector<Flag*> AllFlags() const;
  std::vector<Flag*> LocalFlags() const;      // own + own persistent, by name
  std::vector<Flag*> InheritedFlags() const;  // ancestors' persistent, by name

  // Adds -h/--help ("help for <name>") unless the command already has a "help" flag.
  void InitHelpFlag();
  std::string UsageString() const;
  std::string HelpString() const;

  // Runs the tree on the words after the program name (on the root). Errors have been
  // reported on out.Err() when this returns one; the error's message is the bare text.
  vesk::Status Execute(const std::vector<std::string>& args, Output& out);

  // Resolves a command path from this command, as the dispatcher does: flags are set
  // aside, the first remaining word must name a subcommand. Gives the command reached and
  // the words left for it (the command words removed); error is set when a remaining word
  // names no subcommand of a command that has subcommands.
  struct Found {
    Command* command;
    std::vector<std::string> args;
    std::optional<vesk::Error> error;
  };
  Found Find(const std::vector<std::string>& args);

  // Names of available subcommands close to a mistyped word, in the order they were added.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

 private:
  // "unknown command ..." for a word that names no subcommand, with the suggestions.
  std::string UnknownCommandMessage(const std::string& word) const;
  void InitHelpCommand();
  vesk::Status Run(std::vector<std::string> args, Output& out);
  vesk::Status FailWithUsage(vesk::Error e, Output& out);
  Command* Child(std::string_view name) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  Command* helpCommand_ = nullptr;
  FlagSet local_;
  FlagSet persistent_;
  bool helpRequested_ = false;
};

}  // namespace cli

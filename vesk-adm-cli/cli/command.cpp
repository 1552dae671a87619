// Commands and dispatch: the tree, the flags each command accepts, finding the command a
// command line names, and running it.
#include "vesk-adm-cli/cli/command.h"

#include <algorithm>

#include "common/stdio.h"

namespace cli {

void StdOutput::Out(std::string_view bytes) { vesk::WriteStdout(bytes); }
void StdOutput::Err(std::string_view bytes) { vesk::WriteStderr(bytes); }

namespace {

std::vector<Flag*> SortedByName(std::vector<Flag*> flags) {
  std::stable_sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

}  // namespace

Command::Command(std::string useLine, std::string shortText, std::string longText, Handler handler)
    : use(std::move(useLine)), shortDesc(std::move(shortText)), longDesc(std::move(longText)),
      run(std::move(handler)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

bool Command::MarkFlagRequired(std::string_view name) {
  Flag* f = local_.Lookup(name);
  if (!f) f = persistent_.Lookup(name);
  if (!f) return false;
  f->required = true;
  return true;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (!AllFlags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

bool Command::IsAvailable() const { return !IsHelpCommand() && (run || HasAvailableSubCommands()); }

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out;
  auto add = [&out](const FlagSet& set) {
    for (const auto& f : set.All())
      if (!FindFlag(out, f->name)) out.push_back(f.get());
  };
  add(local_);
  add(persistent_);
  for (const Command* p = parent_; p; p = p->parent_) add(p->persistent_);
  return out;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (const FlagSet* set : {&local_, &persistent_})
    for (const auto& f : set->All())
      if (!FindFlag(out, f->name)) out.push_back(f.get());
  return SortedByName(std::move(out));
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> local = LocalFlags();
  std::vector<Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->persistent_.All())
      if (!FindFlag(local, f->name) && !FindFlag(out, f->name)) out.push_back(f.get());
  return SortedByName(std::move(out));
}

Command::Found Command::Find(const std::vector<std::string>& args) {
  Found found{this, args, std::nullopt};
  for (;;) {
    Command* c = found.command;
    std::optional<size_t> i = FirstCommandWord(c->AllFlags(), found.args);
    if (!i) return found;
    const std::string& word = found.args[*i];
    Command* next = c->Child(word);
    if (!next) {
      if (!c->children_.empty()) {
        found.error = vesk::Error{c->UnknownCommandMessage(word)};
      }
      return found;
    }
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(*i));
    found.command = next;
  }
}

vesk::Status Command::Execute(const std::vector<std::string>& args, Output& out) {
  if (parent_) return Root().Execute(args, out);
  InitHelpCommand();
  Found found = Find(args);
  if (found.error) {
    out.Err("Error: " + found.error->message + "\n");
    out.Err("Run '" + found.command->CommandPath() + " --help' for usage.\n");
    return vesk::Fail(std::move(*found.error));
  }
  return found.command->Run(std::move(found.args), out);
}

vesk::Status Command::FailWithUsage(vesk::Error e, Output& out) {
  out.Err("Error: " + e.message + "\n");
  out.Err(UsageString() + "\n");
  return vesk::Fail(std::move(e));
}

vesk::Status Command::Run(std::vector<std::string> args, Output& out) {
  InitHelpFlag();
  std::vector<Flag*> flags = AllFlags();
  std::vector<std::string> positional;
  if (auto st = ParseFlags(flags, args, &positional); !st) return FailWithUsage(std::move(st.error()), out);

  Flag* help = FindFlag(flags, "help");
  if ((IsBool(help) && help->boolean && *help->boolean) || !run) {
    out.Out(HelpString());
    return {};
  }

  std::vector<std::string> missing;
  for (const Flag* f : SortedByName(flags))
    if (f->required && !f->changed) missing.push_back(f->name);
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i];
    return FailWithUsage(vesk::Error{"required flag(s) \"" + names + "\" not set"}, out);
  }

  if (auto st = run(Call{*this, positional, out}); !st) return FailWithUsage(std::move(st.error()), out);
  return {};
}

}  // namespace cli

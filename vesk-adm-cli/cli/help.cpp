// The command tree's help: the help flag and help command every tree gets, and the help
// screens and usage blocks.
#include "vesk-adm-cli/cli/help.h"

#include <algorithm>

#include "common/text.h"
#include "vesk-adm-cli/cli/command.h"

namespace cli {

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string l = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (f->kind == Flag::Kind::kText) l += " string";
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    out += left[i];
    out.append(width - left[i].size() + 3, ' ');
    out += flags[i]->usage;
    out += '\n';
  }
  return out;
}

std::string TrimRightSpace(std::string_view s) {
  size_t n = s.find_last_not_of(" \t\n\v\f\r");
  return std::string(n == std::string_view::npos ? std::string_view() : s.substr(0, n + 1));
}

void Command::InitHelpFlag() {
  std::vector<Flag*> all = AllFlags();
  if (FindFlag(all, "help")) return;
  std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
  local_.BoolP("help", FindShorthand(all, "h") ? "" : "h", &helpRequested_, std::move(usage));
}

void Command::InitHelpCommand() {
  if (children_.empty()) return;
  if (!helpCommand_) {
    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + Name() +
            " help [path to command] for full details.",
        [](const Call& call) -> vesk::Status {
          Command& root = call.command.Root();
          Found topic = root.Find(call.args);
          if (topic.error) {
            call.out.Err("Unknown help topic " + vesk::QuoteList(call.args) + "\n");
            call.out.Err(root.UsageString());
          } else {
            topic.command->InitHelpFlag();
            call.out.Out(topic.command->HelpString());
          }
          return {};
        });
    helpCommand_ = help.get();
    AddCommand(std::move(help));
    return;
  }
  // Keep the help command last, after commands added since it was attached.
  auto it = std::find_if(children_.begin(), children_.end(), [this](const auto& c) { return c.get() == helpCommand_; });
  if (it != children_.end()) std::rotate(it, it + 1, children_.end());
}

std::string Command::UsageString() const {
  std::string s = "Usage:";
  if (run) s += "\n  " + UseLine();
  const bool subcommands = HasAvailableSubCommands();
  if (subcommands) {
    s += "\n  " + CommandPath() + " [command]";
    std::vector<const Command*> listed;
    size_t width = 11;
    for (const auto& c : children_) {
      width = std::max(width, c->Name().size());
      if (c->IsAvailable() || c->IsHelpCommand()) listed.push_back(c.get());
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      std::string name = c->Name();
      name.append(width - name.size(), ' ');
      s += TrimRightSpace("\n  " + name + " " + c->shortDesc);
    }
  }
  if (auto flags = LocalFlags(); !flags.empty()) s += "\n\nFlags:\n" + TrimRightSpace(FlagUsages(flags));
  if (auto flags = InheritedFlags(); !flags.empty()) s += "\n\nGlobal Flags:\n" + TrimRightSpace(FlagUsages(flags));
  if (subcommands) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string Command::HelpString() const {
  std::string desc = TrimRightSpace(longDesc.empty() ? shortDesc : longDesc);
  return (desc.empty() ? std::string() : desc + "\n\n") + UsageString();
}

}  // namespace cli

#include "vesk-adm-cli/cmd/cli.h"

#include <algorithm>
#include <cstdio>

#include "common/process.h"
#include "common/text.h"

namespace cli {

void StdOutput::Out(std::string_view bytes) { vesk::WriteStdout(bytes); }
void StdOutput::Err(std::string_view bytes) { vesk::WriteStderr(bytes); }

// ---- Flags -----------------------------------------------------------------------------

Flag& FlagSet::Add(Flag f) {
  if (f.text) f.text->clear();
  if (f.boolean) *f.boolean = false;
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

Flag& FlagSet::Text(std::string name, std::string* target, std::string usage) {
  return TextP(std::move(name), {}, target, std::move(usage));
}

Flag& FlagSet::TextP(std::string name, std::string shorthand, std::string* target, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::move(shorthand);
  f.usage = std::move(usage);
  f.kind = Flag::Kind::kText;
  f.text = target;
  return Add(std::move(f));
}

Flag& FlagSet::Bool(std::string name, bool* target, std::string usage) {
  return BoolP(std::move(name), {}, target, std::move(usage));
}

Flag& FlagSet::BoolP(std::string name, std::string shorthand, bool* target, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::move(shorthand);
  f.usage = std::move(usage);
  f.kind = Flag::Kind::kBool;
  f.boolean = target;
  return Add(std::move(f));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

namespace {

Flag* ByName(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* f : flags)
    if (f->name == name) return f;
  return nullptr;
}

Flag* ByShorthand(const std::vector<Flag*>& flags, std::string_view letter) {
  if (letter.empty()) return nullptr;
  for (Flag* f : flags)
    if (f->shorthand == letter) return f;
  return nullptr;
}

bool IsBool(const Flag* f) { return f && f->kind == Flag::Kind::kBool; }

// The first character of s: one UTF-8 sequence, or one byte that is not valid UTF-8.
std::string_view FirstChar(std::string_view s) {
  size_t len = 1;
  vesk::DecodeUtf8(s, 0, &len);
  return s.substr(0, std::max<size_t>(len, 1));
}

// A character in single quotes with the same escapes as a double-quoted text, except that
// the single quote is escaped and the double quote is not.
std::string QuoteLetter(std::string_view ch) {
  if (ch == "'") return "'\\''";
  if (ch == "\"") return "'\"'";
  size_t len = 0;
  if (vesk::DecodeUtf8(ch, 0, &len) < 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(ch[0]));
    return buf;
  }
  std::string q = vesk::Quote(ch);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string FlagNames(const Flag& f) {
  if (!f.shorthand.empty()) return "-" + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

vesk::Status SetFlag(Flag& f, const std::string& value) {
  if (f.kind == Flag::Kind::kBool) {
    auto b = ParseBoolWord(value);
    if (!b) {
      return vesk::Fail("invalid argument " + vesk::Quote(value) + " for " + vesk::Quote(FlagNames(f)) +
                        " flag: parsing " + vesk::Quote(value) + ": invalid syntax");
    }
    if (f.boolean) *f.boolean = *b;
  } else if (f.text) {
    *f.text = value;
  }
  f.changed = true;
  return {};
}

std::vector<Flag*> SortedByName(std::vector<Flag*> flags) {
  std::stable_sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

}  // namespace

std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

vesk::Status ParseFlags(const std::vector<Flag*>& flags, const std::vector<std::string>& args,
                        std::vector<std::string>* positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {  // "", "-" and words without a dash
      positional->push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--": the rest is positional
        positional->insert(positional->end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
      std::string_view body = std::string_view(s).substr(2);
      if (body[0] == '-' || body[0] == '=') return vesk::Fail("bad flag syntax: " + s);
      size_t eq = body.find('=');
      std::string name(body.substr(0, eq));
      Flag* f = ByName(flags, name);
      if (!f) return vesk::Fail("unknown flag: --" + name);
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (IsBool(f)) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return vesk::Fail("flag needs an argument: " + s);
      }
      if (auto st = SetFlag(*f, value); !st) return st;
      continue;
    }
    // One dash: a run of one-letter forms, e.g. -h, -vf value, -fvalue, -f=value.
    std::string_view rest = std::string_view(s).substr(1);
    while (!rest.empty()) {
      std::string_view letter = FirstChar(rest);
      Flag* f = ByShorthand(flags, letter);
      if (!f) return vesk::Fail("unknown shorthand flag: " + QuoteLetter(letter) + " in -" + s.substr(1));
      rest.remove_prefix(letter.size());
      std::string value;
      if (!rest.empty() && rest[0] == '=') {
        value = rest.substr(1);
        rest = {};
      } else if (IsBool(f)) {
        value = "true";
      } else if (!rest.empty()) {
        value = rest;
        rest = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return vesk::Fail("flag needs an argument: " + s);
      }
      if (auto st = SetFlag(*f, value); !st) return st;
    }
  }
  return {};
}

std::optional<size_t> FirstCommandWord(const std::vector<Flag*>& flags, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return std::nullopt;
    if (s.empty() || s[0] != '-') return i;
    if (s.find('=') != std::string::npos) continue;
    if (s.size() > 2 && s[1] == '-') {
      // "--name value" unless the flag is boolean; an unknown name takes a value too.
      if (!IsBool(ByName(flags, std::string_view(s).substr(2)))) ++i;
      continue;
    }
    std::string_view rest = std::string_view(s).substr(1);
    if (rest.size() > 0 && FirstChar(rest).size() == rest.size() && !IsBool(ByShorthand(flags, rest))) ++i;
  }
  return std::nullopt;
}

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

size_t EditDistanceFold(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = vesk::AsciiLower(a[i - 1]) == vesk::AsciiLower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string TrimRightSpace(std::string_view s) {
  size_t n = s.find_last_not_of(" \t\n\v\f\r");
  return std::string(n == std::string_view::npos ? std::string_view() : s.substr(0, n + 1));
}

// ---- Commands --------------------------------------------------------------------------

Command::Command(std::string use_line, std::string short_text, std::string long_text, Handler handler)
    : use(std::move(use_line)), short_desc(std::move(short_text)), long_desc(std::move(long_text)),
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
      if (!ByName(out, f->name)) out.push_back(f.get());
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
      if (!ByName(out, f->name)) out.push_back(f.get());
  return SortedByName(std::move(out));
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> local = LocalFlags();
  std::vector<Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->persistent_.All())
      if (!ByName(local, f->name) && !ByName(out, f->name)) out.push_back(f.get());
  return SortedByName(std::move(out));
}

void Command::InitHelpFlag() {
  std::vector<Flag*> all = AllFlags();
  if (ByName(all, "help")) return;
  std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
  local_.BoolP("help", ByShorthand(all, "h") ? "" : "h", &help_requested_, std::move(usage));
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
      s += TrimRightSpace("\n  " + name + " " + c->short_desc);
    }
  }
  if (auto flags = LocalFlags(); !flags.empty()) s += "\n\nFlags:\n" + TrimRightSpace(FlagUsages(flags));
  if (auto flags = InheritedFlags(); !flags.empty()) s += "\n\nGlobal Flags:\n" + TrimRightSpace(FlagUsages(flags));
  if (subcommands) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string Command::HelpString() const {
  std::string desc = TrimRightSpace(long_desc.empty() ? short_desc : long_desc);
  return (desc.empty() ? std::string() : desc + "\n\n") + UsageString();
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string lower_typed = vesk::AsciiLower(typed);
  for (const auto& c : children_) {
    if (!c->IsAvailable()) continue;
    std::string name = c->Name();
    if (EditDistanceFold(typed, name) <= 2 || vesk::AsciiLower(name).starts_with(lower_typed)) out.push_back(name);
  }
  return out;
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
        std::string msg = "unknown command " + vesk::Quote(word) + " for " + vesk::Quote(c->CommandPath());
        std::vector<std::string> suggestions = c->SuggestionsFor(word);
        if (!suggestions.empty()) {
          msg += "\n\nDid you mean this?\n";
          for (const auto& n : suggestions) msg += "\t" + n + "\n";
        }
        found.error = vesk::Error{std::move(msg)};
      }
      return found;
    }
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(*i));
    found.command = next;
  }
}

void Command::InitHelpCommand() {
  if (children_.empty()) return;
  if (!help_command_) {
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
    help_command_ = help.get();
    AddCommand(std::move(help));
    return;
  }
  // Keep the help command last, after commands added since it was attached.
  auto it = std::find_if(children_.begin(), children_.end(), [this](const auto& c) { return c.get() == help_command_; });
  if (it != children_.end()) std::rotate(it, it + 1, children_.end());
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

  Flag* help = ByName(flags, "help");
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

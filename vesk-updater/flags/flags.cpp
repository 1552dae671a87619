#include "vesk-updater/flags/flags.h"

#include "common/stdio.h"
#include "common/text.h"

namespace vesk::flags {

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> out)
    : name_(std::move(name)), out_(std::move(out)) {
  if (!out_) out_ = [](std::string_view s) { vesk::WriteStderr(s); };
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  texts_.push_back(std::make_unique<std::string>(def));
  flags_[name] = Flag{name, usage, def, false, texts_.back().get(), nullptr};
  return texts_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  switches_.push_back(std::make_unique<bool>(def));
  flags_[name] = Flag{name, usage, def ? "true" : "false", true, nullptr, switches_.back().get()};
  return switches_.back().get();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    out += "\n    \t";
    for (char c : f.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // A default is shown when it is not the zero value of the flag's kind.
    if (!f.isBool && !f.def.empty()) out += " (default " + vesk::Quote(f.def) + ")";
    if (f.isBool && f.def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { out_(Defaults()); }

void FlagSet::Usage() const { out_("Usage of " + name_ + ":\n" + Defaults()); }

FlagSet::Result FlagSet::Fail(const std::string& message) {
  out_(message + "\n");
  Usage();
  return Result::kError;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a word that is no flag, or a lone "-"
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Usage();
        return Result::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        std::optional<bool> v = vesk::ParseBoolWord(value);
        if (!v) return Fail("invalid boolean value " + vesk::Quote(value) + " for -" + name + ": parse error");
        *f.on = *v;
      } else {
        *f.on = true;
      }
    } else {
      if (!hasValue && i + 1 < args.size()) {
        value = args[++i];
        hasValue = true;
      }
      if (!hasValue) return Fail("flag needs an argument: -" + name);
      *f.text = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

}  // namespace vesk::flags

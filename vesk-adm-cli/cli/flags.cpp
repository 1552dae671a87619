// Declaring flags and parsing command-line words into them.
#include "vesk-adm-cli/cli/flags.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"

namespace cli {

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

Flag* FindFlag(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* f : flags)
    if (f->name == name) return f;
  return nullptr;
}

Flag* FindShorthand(const std::vector<Flag*>& flags, std::string_view letter) {
  if (letter.empty()) return nullptr;
  for (Flag* f : flags)
    if (f->shorthand == letter) return f;
  return nullptr;
}

namespace {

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
    auto b = vesk::ParseBoolWord(value);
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

}  // namespace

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
      Flag* f = FindFlag(flags, name);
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
      Flag* f = FindShorthand(flags, letter);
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
      if (!IsBool(FindFlag(flags, std::string_view(s).substr(2)))) ++i;
      continue;
    }
    std::string_view rest = std::string_view(s).substr(1);
    if (rest.size() > 0 && FirstChar(rest).size() == rest.size() && !IsBool(FindShorthand(flags, rest))) ++i;
  }
  return std::nullopt;
}

}  // namespace cli

// Suggestions for a mistyped command word: the available subcommands within two edits of
// it (ASCII case aside) or beginning with it.
#include "vesk-adm-cli/cli/suggest.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "vesk-adm-cli/cli/command.h"

namespace cli {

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

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string lowerTyped = vesk::AsciiLower(typed);
  for (const auto& c : children_) {
    if (!c->IsAvailable()) continue;
    std::string name = c->Name();
    if (EditDistanceFold(typed, name) <= 2 || vesk::AsciiLower(name).starts_with(lowerTyped)) out.push_back(name);
  }
  return out;
}

std::string Command::UnknownCommandMessage(const std::string& word) const {
  std::string msg = "unknown command " + vesk::Quote(word) + " for " + vesk::Quote(CommandPath());
  std::vector<std::string> suggestions = SuggestionsFor(word);
  if (!suggestions.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const auto& n : suggestions) msg += "\t" + n + "\n";
  }
  return msg;
}

}  // namespace cli

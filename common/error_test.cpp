#include "common/error.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vesk {
namespace {

TEST(FirstMessage, EnglishFirstThenTheSystemsOwnLanguage) {
  struct Case {
    const char* name;
    std::map<unsigned, std::string> installed;  // language -> text the system has
    std::string want;
    std::vector<unsigned> asked;
  } cases[] = {
      {"English present", {{0x0409, "Access is denied."}, {0, "Zugriff verweigert"}}, "Access is denied.", {0x0409}},
      {"no English resources", {{0, "Zugriff verweigert"}}, "Zugriff verweigert", {0x0409, 0}},
      {"no text at all", {}, "", {0x0409, 0}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> asked;
    const std::string got = FirstMessage([&](unsigned language) {
      asked.push_back(language);
      auto it = c.installed.find(language);
      return it == c.installed.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace vesk

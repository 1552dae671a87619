#include "vesk-updater/download/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace download {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReadProxyEnv, UpperCaseFirstAndEmptyMeansUnset) {
  ProxyEnv e = ReadProxyEnv(Env({{"HTTP_PROXY", "up:1"},
                                 {"http_proxy", "low:1"},
                                 {"HTTPS_PROXY", ""},
                                 {"https_proxy", "low:2"},
                                 {"no_proxy", "a.example"}}));
  EXPECT_EQ(e.httpProxy, "up:1");
  EXPECT_EQ(e.httpsProxy, "low:2");
  EXPECT_EQ(e.noProxy, "a.example");
  EXPECT_FALSE(e.cgi);
  EXPECT_TRUE(ReadProxyEnv(Env({{"REQUEST_METHOD", "GET"}})).cgi);
  EXPECT_FALSE(ReadProxyEnv(Env({{"REQUEST_METHOD", ""}})).cgi);
}

// The proxy chosen for a URL, as its string, "" for direct, or "error: <text>".
std::string Choice(const ProxyEnv& env, const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return "bad url";
  auto p = ChooseProxy(env, *u);
  if (!p) return "error: " + p.error().message;
  return *p ? (*p)->String() : "";
}

TEST(ChooseProxy, SchemeSelectsTheSetting) {
  ProxyEnv env;
  env.httpProxy = "hp:3128";
  env.httpsProxy = "https://user:pw@sp";
  EXPECT_EQ(Choice(env, "http://example.com/x"), "http://hp:3128");
  EXPECT_EQ(Choice(env, "https://example.com/x"), "https://user:pw@sp:443");
  env.httpsProxy.clear();
  EXPECT_EQ(Choice(env, "https://example.com/x"), "");  // no fallback to HTTP_PROXY
}

TEST(ChooseProxy, DefaultPortsAndSchemes) {
  struct Case {
    const char* setting;
    const char* chosen;
  } cases[] = {
      {"proxy", "http://proxy:80"},
      {"proxy:8080", "http://proxy:8080"},
      {"http://proxy", "http://proxy:80"},
      {"https://proxy", "https://proxy:443"},
      {"socks5://proxy", "socks5://proxy:1080"},
      {"socks5h://u@proxy:9", "socks5h://u@proxy:9"},
      {"http://proxy:3128/ignored/path", "http://proxy:3128"},
      {"gopher://proxy", "error: invalid proxy address \"gopher://proxy\": unsupported proxy scheme \"gopher\""},
      {"ftp://u:pw@proxy", "error: invalid proxy address \"ftp://u:xxxxx@proxy\": unsupported proxy scheme \"ftp\""},
      // Without a scheme the setting is read as http://, its password masked all the same.
      {"u:pw@proxy:bad", "error: invalid proxy address \"u:xxxxx@proxy:bad\": no host"},
      {"u:pw\x01@proxy",
       "error: invalid proxy address \"u:xxxxx@proxy\": parse \"u:xxxxx@proxy\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.httpProxy = c.setting;
    EXPECT_EQ(Choice(env, "http://example.com/"), c.chosen) << c.setting;
  }
}

TEST(ChooseProxy, NoProxyAndLoopback) {
  struct Case {
    const char* noProxy;
    const char* url;
    bool proxied;
  } cases[] = {
      {"", "http://example.com/", true},
      {"", "http://localhost/", false},
      {"", "http://127.0.0.1:8080/", false},
      {"", "http://127.9.9.9/", false},
      {"", "http://[::1]/", false},
      {"", "http://LOCALHOST/", false},
      {"*", "http://example.com/", false},
      {"example.com", "http://example.com/", false},
      {"example.com", "http://www.example.com/", false},
      {"example.com", "http://notexample.com/", true},
      {".example.com", "http://example.com/", true},
      {".example.com", "http://www.example.com/", false},
      {"*.example.com", "http://example.com/", true},
      {"*.example.com", "http://a.b.example.com/", false},
      {" Other.org , EXAMPLE.com ", "http://Example.Com/", false},
      {"example.com:8080", "http://example.com/", true},
      {"example.com:8080", "http://example.com:8080/", false},
      {"example.com:80", "http://example.com/", false},
      {"10.0.0.1", "http://10.0.0.1/", false},
      {"10.0.0.1", "http://10.0.0.2/", true},
      {"10.0.0.1:81", "http://10.0.0.1/", true},
      {"10.0.0.0/8", "http://10.20.30.40/", false},
      {"10.0.0.0/8", "http://11.0.0.1/", true},
      {"fd00::/8", "http://[fd12::1]/", false},
      {"[2001:db8::1]:80", "http://[2001:db8::1]/", false},
      {"2001:db8::1", "http://[2001:db8::1]:9/", false},
      {",,", "http://example.com/", true},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.httpProxy = "proxy:1";
    env.noProxy = c.noProxy;
    EXPECT_EQ(Choice(env, c.url), c.proxied ? "http://proxy:1" : "") << "NO_PROXY=" << c.noProxy << " " << c.url;
  }
}

TEST(ChooseProxy, RefusesHttpProxyUnderCgi) {
  ProxyEnv env;
  env.httpProxy = "proxy:1";
  env.httpsProxy = "sproxy:1";
  env.cgi = true;
  EXPECT_EQ(Choice(env, "http://example.com/").rfind("error: refusing to use HTTP_PROXY", 0), 0u);
  EXPECT_EQ(Choice(env, "https://example.com/"), "http://sproxy:1");
}

TEST(ParseIP, Forms) {
  struct Case {
    const char* text;
    bool ok;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},   {"127.255.0.9", true, true}, {"10.1.2.3", true, false},
      {"::1", true, true},         {"::", true, false},         {"::ffff:127.0.0.1", true, true},
      {"2001:db8::8:800:200c:417a", true, false},               {"1:2:3:4:5:6:7:8", true, false},
      {"1.2.3", false, false},     {"1.2.3.256", false, false}, {"01.2.3.4", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},                      {"1::2::3", false, false},
      {"example.com", false, false}, {"", false, false},        {"1.2.3.4 ", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    if (ip) {
      EXPECT_EQ(IsLoopback(*ip), c.loopback) << c.text;
    }
  }
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
  EXPECT_EQ(ParseIP("0:0:0:0:0:0:0:1"), ParseIP("::1"));
}

}  // namespace
}  // namespace download

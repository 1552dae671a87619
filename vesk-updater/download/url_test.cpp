#include "vesk-updater/download/url.h"

#include <gtest/gtest.h>

namespace download {
namespace {

TEST(Redact, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@host/p", "http://user:xxxxx@host/p"},
      {"https://user:@host", "https://user:xxxxx@host"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://host/p?a=b:c@d", "http://host/p?a=b:c@d"},
      {"http://a:b:c@host:8080/x#f", "http://a:xxxxx@host:8080/x#f"},
      {"http://u:p@q@host/", "http://u:xxxxx@host/"},  // the last "@" ends the user-info
      {"//user:secret@host/p", "//user:xxxxx@host/p"},  // no scheme: still an authority
      {"//user:secret@host:8080", "//user:xxxxx@host:8080"},
      {"no url here", "no url here"},
      {"", ""},
      // Separators as a Windows user may type them, or none at all.
      {"http:\\\\user:secret@host\\p.zip", "http:\\\\user:xxxxx@host\\p.zip"},
      {"http:/\\user:secret@host/p.zip", "http:/\\user:xxxxx@host/p.zip"},
      {"http:\\user:secret@host", "http:\\user:xxxxx@host"},
      {"https:///user:secret@host/p", "https:///user:xxxxx@host/p"},
      {"\\\\user:secret@host\\p.zip", "\\\\user:xxxxx@host\\p.zip"},
      {"user:secret@host/p.zip", "user:xxxxx@host/p.zip"},
      {"user:secret@host:8080", "user:xxxxx@host:8080"},
      {"http:user:secret@host/p", "http:xxxxx@host/p"},  // masks more rather than less
      {"mailto:x@y", "mailto:xxxxx@y"},  // the same shape: masked too
      {"user@host/p:q", "user@host/p:q"},
      {"host/dir/a:b@c.zip", "host/dir/a:b@c.zip"},  // "@" in the path: no user-info
      {"http://user:pa\\ss@host/p", "http://user:xxxxx@host/p"},  // a backslash in the password
      {"http://user:pa ss@host/p", "http://user:xxxxx@host/p"},  // a blank in the password
      // A URL inside a message, after a blank or a double quote; every one is masked.
      {"Get \"user:secret@host/p.zip\": unsupported protocol scheme \"user\"",
       "Get \"user:xxxxx@host/p.zip\": unsupported protocol scheme \"user\""},
      {"proxy http://a:secret@h:1 refused", "proxy http://a:xxxxx@h:1 refused"},
      // Blanks do not end an authority (a password may hold one): from the first ":" to the
      // last "@" before a "/" is masked, however much that is.
      {"from http:\\\\a:secret@h\\p => a:secret@h", "from http:xxxxx@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(ParseURL, Parts) {
  auto u = ParseURL("HTTPS://Us%41r:p%40ss@Example.COM:8443/a/b?x=1&y#frag");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "Us%41r");
  EXPECT_EQ(PercentDecode(u->user), "UsAr");
  EXPECT_EQ(PercentDecode(u->password), "p@ss");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->RequestTarget(), "/a/b?x=1&y");
  EXPECT_EQ(u->String(), "https://Us%41r:p%40ss@Example.COM:8443/a/b?x=1&y");

  auto v6 = ParseURL("http://[::1]/p");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:80");
  EXPECT_EQ(v6->PortOrDefault(), "80");

  auto bare = ParseURL("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->RequestTarget(), "/");
  EXPECT_EQ(bare->PortOrDefault(), "80");
}

TEST(ParseURL, Errors) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"http://h/a\nb", "parse \"http://h/a\\nb\": invalid control character in URL"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1]:8x/", "parse \"http://[::1]:8x/\": invalid port \":8x\" after host"},
      {"http://h%zz/", "parse \"http://h%zz/\": invalid URL escape \"%zz\""},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid userinfo"},
      {"://h/", "parse \"://h/\": missing protocol scheme"},
      {"http://u:se\x01t@h/", "parse \"http://u:xxxxx@h/\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message, c.message);
  }
}

TEST(ResolveReference, RFC3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x", "https://other:8443/x"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.out) << c.ref;
  }
  // The base's user-info goes along with a relative redirect.
  auto withUser = ParseURL("http://u:p@h/dir/f");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(ResolveReference(*withUser, "g")->String(), "http://u:p@h/dir/g");
  EXPECT_FALSE(ResolveReference(*base, "/bad%zz"));
}

}  // namespace
}  // namespace download

#include "internal/setup/hostname.h"

#include <string>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

std::string label(char c, size_t n) {
  return std::string(n, c);
}

// Four labels joined by dots, the last one sized so the whole name is n bytes.
std::string nameOfLength(size_t n) {
  std::string head = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + ".";
  return head + label('d', n - head.size());
}

TEST(NormalizeHostname, AcceptsAndRejects) {
  struct Case {
    std::string in;
    std::string want;     // the normalised name when err is empty
    std::string wantErr;  // the exact message otherwise
  } cases[] = {
      {" Quelto.EXAMPLE.com. ", "quelto.example.com", ""},
      {"example.com/", "example.com", ""},
      {"example.com/path", "", R"(invalid hostname "example.com/path")"},
      {"example.com//", "", R"(invalid hostname "example.com//")"},
      {"example.com:8443", "", R"(invalid hostname "example.com:8443")"},
      {" example.com:80 ", "", R"(invalid hostname " example.com:80 ")"},
      {"https://example.com", "example.com", ""},
      {"https://example.com/", "example.com", ""},
      {"HTTPS://Example.COM", "example.com", ""},
      {"https://example.com:8443/some/path?q=1#frag", "example.com", ""},
      {"https://user:secret@example.com/", "example.com", ""},
      {"https://example.com:", "example.com", ""},
      {"https://example.com.:443", "example.com", ""},
      {"https://example.com//", "example.com", ""},
      {"http://example.com", "", "Dedicated public URL must use https"},
      {"ftp://example.com", "", "Dedicated public URL must use https"},
      {"https://example.com:abc", "", "hostname must be a DNS name or https URL"},
      // The trailing slash goes first, and "https:/" is no URL.
      {"https://", "", R"(invalid hostname "https://")"},
      {"https://?q", "", "hostname must be a DNS name or https URL"},
      {"https:///path", "", "hostname must be a DNS name or https URL"},
      {"https://user@/path", "", "hostname must be a DNS name or https URL"},
      {"://example.com", "", "hostname must be a DNS name or https URL"},
      {"https://exa mple.com", "", "hostname must be a DNS name or https URL"},
      {std::string("https://example.com\0.evil.test", 30), "",
       "hostname must be a DNS name or https URL"},
      {std::string("example.com\0", 12), "",
       "hostname may only contain letters, digits, dots, and hyphens"},
      {"https://[2001:db8::1]/", "", R"(invalid hostname "https://[2001:db8::1]/")"},
      {"https://[::1]:8443", "", R"(invalid hostname "https://[::1]:8443")"},
      {"", "", "hostname is required"},
      {"   ", "", "hostname is required"},
      {"/", "", "hostname is required"},
      {".", "", R"(invalid hostname ".")"},
      {"localhost", "", "hostname must be a fully qualified DNS name"},
      {"https://localhost/", "", "hostname must be a fully qualified DNS name"},
      {".example.com", "", "invalid hostname label"},
      {"a..example.com", "", R"(invalid hostname "a..example.com")"},
      {"a\\b.example.com", "", R"(invalid hostname "a\\b.example.com")"},
      {"exa mple.com", "", R"(invalid hostname "exa mple.com")"},
      {"-www.example.com", "", R"(invalid hostname label "-www")"},
      {"www-.example.com", "", R"(invalid hostname label "www-")"},
      {"w-w.example.com", "w-w.example.com", ""},
      {"my_host.example.com", "", "hostname may only contain letters, digits, dots, and hyphens"},
      {"caf\xc3\xa9.example.com", "",
       "hostname may only contain letters, digits, dots, and hyphens"},
      {"https://caf\xc3\xa9.example.com", "",
       "hostname may only contain letters, digits, dots, and hyphens"},
      {"192.168.1.10", "192.168.1.10", ""},
      // The host of a URL is taken as written: no numeric forms read as IPv4,
      // no percent escapes decoded.
      {"https://010.1.1.1/", "010.1.1.1", ""},
      {"https://10.1", "10.1", ""},
      {"https://0x7f.0.0.1", "0x7f.0.0.1", ""},
      {"https://4294967295", "", "hostname must be a fully qualified DNS name"},
      {"https://ex%41mple.com", "", "hostname may only contain letters, digits, dots, and hyphens"},
      // The port is dropped whatever its size; user information that is not
      // URL syntax does not get to pick the host.
      {"https://example.com:99999/", "example.com", ""},
      {"https://example.com:+80", "", "hostname must be a DNS name or https URL"},
      {"https://example.com\\@other.example/", "", "hostname must be a DNS name or https URL"},
      {"https://ops:p%40ss@example.com", "example.com", ""},
      {"1a://example.com", "", "hostname must be a DNS name or https URL"},
      {"https:example.com://x", "", "hostname must be a DNS name or https URL"},
      {"https://[::1", "", "hostname must be a DNS name or https URL"},
      {label('x', 63) + ".example.com", label('x', 63) + ".example.com", ""},
      {label('x', 64) + ".example.com", "", "invalid hostname label"},
      {nameOfLength(253), nameOfLength(253), ""},
      {nameOfLength(253) + ".", nameOfLength(253), ""},
      {nameOfLength(254), "", "hostname is too long"},
      {nameOfLength(254) + ".", "", "hostname is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeHostname(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.wantErr);
      EXPECT_FALSE(got.error().component()) << "callers label host name errors";
    }
  }
}

TEST(NormalizeHostname, ResultIsAFixedPoint) {
  for (const char* in : {"https://Q.Example.com:443/x", " q.example.COM. ", "q.example.com/"}) {
    SCOPED_TRACE(in);
    auto once = NormalizeHostname(in);
    ASSERT_TRUE(once);
    auto twice = NormalizeHostname(*once);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
    auto fromURL = NormalizeHostname(PublicURL(*once));
    ASSERT_TRUE(fromURL);
    EXPECT_EQ(*fromURL, *once);
  }
}

TEST(Addresses, PublicAndCallbackURLs) {
  EXPECT_EQ(PublicURL("q.example.com"), "https://q.example.com");
  EXPECT_EQ(PublicURL(""), "https://");
  EXPECT_EQ(GoogleDriveCallbackURL("q.example.com"),
            "https://q.example.com/auth/google-drive/callback");
  EXPECT_EQ(GoogleDriveCallbackURL("q.example.com//"),
            "https://q.example.com/auth/google-drive/callback");
}

}  // namespace
}  // namespace quelto::setup

#include "internal/setup/hostname.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/curl_url_host.h"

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

// The URL reader agrees with libcurl's parser, given the same split of the
// authority, on whether a text is a URL and on the host it names.
void expectSameAsCurl(const std::string& in) {
  URLHost ours, curls;
  const bool gotOurs = parseURLHost(in, ours);
  const bool gotCurls = testing::curlParseURLHost(in, curls);
  ASSERT_EQ(gotOurs, gotCurls) << "input " << ::testing::PrintToString(in);
  if (gotOurs) {
    EXPECT_EQ(ours.scheme, curls.scheme) << ::testing::PrintToString(in);
    EXPECT_EQ(ours.host, curls.host) << ::testing::PrintToString(in);
  }
}

std::string byte(int b) {
  return std::string(1, static_cast<char>(b));
}

TEST(ParseURLHost, AgreesWithLibcurlOnTrickyInputs) {
  const std::vector<std::string> cases = {
      "https://example.com",
      "https://example.com/",
      "HTTPS://Example.COM:8443/p?q=1#f",
      "https://user:pw@example.com/",
      "https://ops:p%40ss@example.com",
      "https://@example.com",
      "https://:@example.com",
      "https://a@b@example.com",
      "https://example.com\\@other.example/",
      "https://example.com:",
      "https://example.com:0",
      "https://example.com:99999",
      "https://example.com:+80",
      "https://example.com:80:80",
      "https://example.com:abc",
      "https://[::1]/",
      "https://[::1]:8443",
      "https://[::1]x",
      "https://[::1",
      "https://[]",
      "https://[:]",
      "https://[::]",
      "https://[2001:db8::1]",
      "https://[2001:db8::g]",
      "https://[1:2:3:4:5:6:7:8]",
      "https://[1:2:3:4:5:6:7:8:9]",
      "https://[::ffff:1.2.3.4]",
      "https://[::ffff:1.2.3.04]",
      "https://[::ffff:1.2.3.256]",
      "https://[fe80::1%eth0]",
      "https://[fe80::1%25eth0]",
      "https://[fe80::1%25]",
      "https://[fe80::1%]",
      "https://[fe80::1%2]",
      "https://[fe80::1%123456789012345]",
      "https://[fe80::1%1234567890123456]",
      "https://[fe80::1%25123456789012345]",
      "https://[fe80::1%251234567890123456]",
      "https://[v1.x]",
      "https://[example.com]",
      "https://a[b.example.com",
      "https://a]b.example.com",
      "https://example.com.",
      "https://example.com..",
      "https://.example.com",
      "https://010.1.1.1/",
      "https://10.1",
      "https://0x7f.0.0.1",
      "https://4294967295",
      "https://4294967296",
      "https://1.2.3.4.",
      "https://1.2.3.4.5",
      "https://0x",
      "https://99999999999999999999999",
      "https://ex%41mple.com",
      "https://ex%4",
      "https://ex%",
      "https://ex%zzmple.com",
      "https://ex%25mple.com",
      "https://ex%00mple.com",
      "https://ex%1fmple.com",
      "https://ex%20mple.com",
      "https://ex%7fmple.com",
      "https://ex%c3%a9mple.com",
      "https://ex%2Fmple.com",
      "https://caf\xc3\xa9.example.com",
      "https://\xff.example.com",
      "https://xn--caf-dma.example.com",
      "https://exa mple.com",
      "https://exa\tmple.com",
      "https://example.com/a b",
      "https://example.com/\x7f",
      "https://example.com#\x01",
      "https:example.com://x",
      "https:///path",
      "https:////path",
      "https://?q",
      "https://#f",
      "https://user@/path",
      "://example.com",
      "1a://example.com",
      "a+b-c.d://example.com",
      "file://example.com/",
      "FILE://localhost/x",
      "file:///etc/passwd",
      "fil://example.com",
      "files://example.com",
      "http://example.com",
      "imap://user;auth=x@example.com/",
      "https://example.com\\",
      "https://exa\\mple.com",
      "https://example.com?",
      "https://x.y#",
      "https://example.com/..",
      "https://example.com/../../x",
      "https://ex$mple.com",
      "https://ex'mple.com",
      "https://ex&mple.com",
      "https://ex=mple.com",
      "https://ex~mple.com",
      "https://ex_mple.com",
      "https://ex!mple.com",
      "https://ex*mple.com",
      "https://ex\"mple.com",
      std::string(39, 'a') + "://example.com",
      std::string(40, 'a') + "://example.com",
      std::string(41, 'a') + "://example.com",
      std::string(1000, 'h') + "://example.com",
      std::string("https://example.com\0.evil.test", 30),
      "https://" + std::string(70000, 'a') + ".example.com",
      "https://example.com/" + std::string(8000000 - 20, 'p'),
      "https://example.com/" + std::string(8000000 - 19, 'p'),
      "https://example.com:443/" + std::string(8000000 - 20, 'p'),
  };
  for (const std::string& in : cases)
    expectSameAsCurl(in);
}

// Every byte, and every escaped byte, in each part of a URL.
TEST(ParseURLHost, AgreesWithLibcurlOnEveryByteInEveryPart) {
  const std::vector<std::pair<std::string, std::string>> around = {
      {"h", "tps://example.com/"},    {"https://", "example.com/"},
      {"https://ex", "ample.com/"},   {"https://example.com", "/"},
      {"https://u", "@example.com/"}, {"https://u:", "p@example.com/"},
      {"https://example.com:", "/"},  {"https://example.com:8", "/"},
      {"https://example.com/", ""},   {"https://example.com?", ""},
      {"https://example.com#", ""},   {"https://[::1", "]/"},
      {"https://[", "::1]/"},         {"https://[fe80::1%", "]/"},
      {"https://[fe80::1%e", "]/"},   {"https://[fe80::1%25", "x]/"},
      {"https://1.2.3.", "/"},        {"https://", "/"},
  };
  for (const auto& [before, after] : around) {
    for (int b = 0; b < 256; ++b) {
      expectSameAsCurl(before + byte(b) + after);
      expectSameAsCurl(before + fmt::format("%{:02x}", b) + after);
      expectSameAsCurl(before + fmt::format("%{:02X}", b) + after);
    }
  }
}

TEST(ParseURLHost, AgreesWithLibcurlOnTheFuzzCorpus) {
  const std::filesystem::path dir =
      std::filesystem::path(QUELTO_SOURCE_DIR) / "fuzz/corpus/hostname_fuzz";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    for (const std::string& variant : {text, "https://" + text, "https://u@" + text,
                                       "https://" + text + ":1/", "https://[" + text + "]"})
      expectSameAsCurl(variant);
  }
  EXPECT_GE(files, 8u);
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

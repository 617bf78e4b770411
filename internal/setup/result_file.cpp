/*
 * Turns the outcome of a setup run into one indented JSON object and puts it on disk as a whole
 * file. A Document gathers the text: a field call adds one key and its value, and finish closes
 * the object and hands the buffer over, so it comes last. resultJSON fixes the order of the keys,
 * WriteResultFile checks the path before sys::replaceFile gets the text, and
 * writeResultFileFromEnv takes that path from the environment.
 */
#include "internal/setup/result_file.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/errors.h"
#include "internal/sys/atomic_file.h"

namespace quelto::setup {

namespace {

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // Unsigned, because as a negative char a byte such as 0xe9 would pass the test against 0x20
    // and index kHex before its start.
    const unsigned char c = static_cast<unsigned char>(s.front());
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (base::DecodedRune d = base::decodeRune(s); d.valid) {
          const auto n = static_cast<size_t>(d.width);
          out.append(s.substr(0, n));
          s.remove_prefix(n);
          // The whole sequence is already consumed, two bytes for é, so the one-byte step below
          // must be skipped.
          continue;
        } else {
          // Only one byte is dropped here, so three bad bytes in a row give three replacements and
          // decoding resumes at the very next byte.
          out += "\\ufffd";
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

// "2027-03-18T14:00:00Z".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // The text takes 20 characters for a four-digit year, and n leaves out the closing NUL.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The first key writes the opening brace, so at least one field call must come before finish.
class Document {
 public:
  // A char pointer would pick this overload, as its conversion to bool ranks before the one to
  // std::string; pass text as a std::string.
  void field(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  // An empty text is written as null: the fact is absent.
  void field(std::string_view name, const std::string& value) {
    key(name);
    if (value.empty()) {
      out_ += "null";
    } else {
      appendQuoted(out_, value);
    }
  }
  // Unlike a lone text, an empty list stays a list, and an empty element is written as "" and not
  // as null.
  void field(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    if (values.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      out_ += i == 0 ? "\n    " : ",\n    ";
      appendQuoted(out_, values[i]);
    }
    out_ += "\n  ]";
  }
  std::string finish() && {
    out_ += "\n}\n";
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    out_ += first_ ? "{\n  " : ",\n  ";
    first_ = false;
    appendQuoted(out_, name);
    out_ += ": ";
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string resultJSON(const Result& r) {
  Document d;
  d.field("existing_installation", r.Existing);
  d.field("container_mode", r.Container);
  d.field("url", r.URL);
  d.field("started", r.Started);
  d.field("gdal_version", r.GDAL);
  d.field("qgis_started", r.QGISStarted);
  d.field("raster_preview", r.RasterPreview);
  d.field("apache_configured", r.ApacheConfigured);
  d.field("tls_state", r.TLSState);
  // Without an expiry the empty string makes field write null.
  d.field("tls_certificate_expires",
          r.TLSCertificateExpires ? rfc3339(*r.TLSCertificateExpires) : std::string());
  d.field("smtp_configured", r.SMTPConfigured);
  d.field("google_drive_configured", r.GoogleConfigured);
  d.field("admin_username", r.AdminUsername);
  d.field("secret_key_generated", r.SecretGenerated);
  d.field("bootstrap_stripped", r.BootstrapStripped);
  d.field("remaining_actions", r.RemainingActions);
  d.field("warnings", r.Warnings);
  return std::move(d).finish();
}

base::Status WriteResultFile(const std::string& path, const Result& result) {
  const size_t slash = path.find_last_of('/');
  // A path without a slash is itself the name; one that ends in a slash leaves an empty name and
  // is refused before anything is written.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return base::fail(base::errorf("{} does not name a file", path));
  // The facts may name the administrator: 0600 whatever the umask.
  return sys::replaceFile(path, resultJSON(result), {.mode = 0600});
}

base::Status writeResultFileFromEnv(const Environment& env, const Result& result) {
  const std::string path(env.value(kResultFileVariable));
  if (path.empty()) return {};
  if (auto st = WriteResultFile(path, result); !st)
    return base::fail(Fail(kResultFileNotWritten, st.error()));
  return {};
}

}  // namespace quelto::setup

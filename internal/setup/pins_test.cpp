/*
 * Checks which manifest LoadPins obeys, how its values merge with the compiled defaults, and which
 * pins Validate refuses with which message. The fixture gives each of its tests a temporary
 * directory, where write creates a manifest and missing merely names one that is not there. Many
 * expected values come from DefaultPins, because the registry and digests are set by the build.
 * The tables at the end need no files: they edit pins in memory and look at the outcome.
 */
#include "internal/setup/pins.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;

// Has the shape of a real digest, 64 hexadecimal digits, but need not belong to an image because
// nothing is pulled. The leading "@" lets it be appended straight to a tag.
constexpr const char* kDigest =
    "@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "pins-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so the directory is still
  // removed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before LoadPins opens it.
    std::ofstream(p) << content;
    return p;
  }
  std::string missing(const std::string& name) { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(PinsTest, CompiledDefaultsWhenNoManifestExists) {
  // Three ways to have no manifest: no candidates, missing files, and blank entries, which
  // LoadPins skips without opening anything.
  for (const auto& candidates :
       {std::vector<std::string>{}, std::vector<std::string>{missing("a.env"), missing("b.env")},
        std::vector<std::string>{"", "   ", missing("c.env")}}) {
    auto got = LoadPins(candidates);
    // This must be an ASSERT, because the lines after it dereference the result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Source, "compiled defaults");
    EXPECT_EQ(got->GDALImage, DefaultPins().GDALImage);
    EXPECT_EQ(got->QGISContainer, "quelto-qgis");
    EXPECT_EQ(got->GDALVersion, "3.13.3");
  }
}

// The CMake cache values the build was configured with make sound pins.
TEST_F(PinsTest, CompiledDefaultsValidate) {
  Pins p = DefaultPins();
  EXPECT_TRUE(p.Validate().has_value()) << p.Validate().error().message();
  EXPECT_TRUE(p.GDALImage.find("/quelto/quelto-gdal:3.13.3-1@sha256:") != std::string::npos);
  EXPECT_TRUE(p.QGISImage.starts_with("qgis/qgis-server:ltr@sha256:"));
  // The digest is what follows the last colon; the tag and the "sha256" marker bring colons of
  // their own before it.
  const std::string gdalDigest = p.GDALImage.substr(p.GDALImage.rfind(':') + 1);
  const std::string qgisDigest = p.QGISImage.substr(p.QGISImage.rfind(':') + 1);
  for (const std::string& digest : {gdalDigest, qgisDigest}) {
    // SHA-256 gives 32 bytes, hence 64 hexadecimal digits. Validate does not look at the digits,
    // so a cut-off or mistyped build value would show up here.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
  EXPECT_EQ(p.QGISHostPort, "8090");
  EXPECT_EQ(p.QGISMemory, "2g");
  EXPECT_EQ(p.QGISCPUs, "1");
}

TEST_F(PinsTest, FirstMissingSecondPartial) {
  const std::string second = write("second.env",
                                   "# partial manifest\n"
                                   "GDAL_IMAGE=mirror.example/quelto/quelto-gdal:3.13.3-2" +
                                       std::string(kDigest) + "\nOTHER_KEY=ignored\n");
  // The missing first candidate is passed over. The spaces around the second are trimmed before it
  // is opened, which is why Source equals the bare path.
  auto got = LoadPins({missing("first.env"), "  " + second + " "});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Source, second);
  EXPECT_EQ(got->GDALImage, "mirror.example/quelto/quelto-gdal:3.13.3-2" + std::string(kDigest));
  // The manifest sets GDAL_IMAGE and an unknown key, so the other pins stay at their defaults.
  // That includes GDALVersion, which is not derived from the image tag.
  Pins defaults = DefaultPins();
  EXPECT_EQ(got->QGISImage, defaults.QGISImage);
  EXPECT_EQ(got->QGISContainer, defaults.QGISContainer);
  EXPECT_EQ(got->QGISHostPort, defaults.QGISHostPort);
  EXPECT_EQ(got->GDALVersion, defaults.GDALVersion);
}

TEST_F(PinsTest, EveryKeyTrimmedAndBlankValuesKeepDefaults) {
  // GDAL_IMAGE holds only spaces and QGIS_CONTAINER nothing, and both must keep their defaults.
  // The two quoted values have spaces inside the quotes, which must go along with the quotes.
  const std::string path = write("runtime.env",
                                 "GDAL_IMAGE=   \n"
                                 "GDAL_VERSION=' 3.14.0 '\n"
                                 "QGIS_IMAGE=\"  qgis/qgis-server:3.34 \"\n"
                                 "QGIS_CONTAINER=\n"
                                 "QGIS_HOST_PORT=18090\n"
                                 "QGIS_MEMORY=4g\n"
                                 "QGIS_CPUS=2.5\n");
  auto got = LoadPins({path, missing("later.env")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  Pins defaults = DefaultPins();
  EXPECT_EQ(got->GDALImage, defaults.GDALImage);
  EXPECT_EQ(got->GDALVersion, "3.14.0");
  EXPECT_EQ(got->QGISImage, "qgis/qgis-server:3.34");
  EXPECT_EQ(got->QGISContainer, "quelto-qgis");
  EXPECT_EQ(got->QGISHostPort, "18090");
  EXPECT_EQ(got->QGISListen(), "127.0.0.1:18090");
  EXPECT_EQ(got->QGISMemory, "4g");
  EXPECT_EQ(got->QGISCPUs, "2.5");
  EXPECT_EQ(got->Source, path);
}

TEST_F(PinsTest, TheFirstReadableManifestDecides) {
  // This manifest parses but breaks a pin rule, whereas the broken one below fails while being
  // parsed.
  const std::string invalid =
      write("osgeo.env", "GDAL_IMAGE=ghcr.io/osgeo/gdal:3.8" + std::string(kDigest) + "\n");
  const std::string valid = write("valid.env", "QGIS_MEMORY=3g\n");
  const std::string broken = write("broken.env", "# one\n# two\n\nGDAL_IMAGE\n");

  auto first = LoadPins({valid, broken});  // the broken one is never read
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Source, valid);
  EXPECT_EQ(first->QGISMemory, "3g");

  // In each case the valid manifest stands last and would load by itself, so a success would mean
  // that a bad one had been passed over. The directory dir_ plays the unreadable file: it exists,
  // but reading it as a file fails.
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string err;
  } cases[] = {
      {"malformed before a valid one",
       {missing("gone.env"), broken, valid},
       "Runtime pins: " + broken + ":4: expected KEY=VALUE"},
      {"unreadable before a valid one",
       {dir_, valid},
       "Runtime pins: read env file: read " + dir_ + ": Is a directory"},
      {"invalid pins before a valid one",
       {invalid, valid},
       "Runtime pins: Dedicated uses the Quelto GDAL image, not the official OSGeo image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadPins(c.candidates);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    // The message carries the component name as a prefix; component() must give it alone.
    EXPECT_EQ(got.error().component(), "Runtime pins");
  }
}

TEST_F(PinsTest, PackagedManifestOfTheStandInApplication) {
  // The manifest comes from the source tree and not from the temporary directory, so editing that
  // file can make this test fail.
  const std::string path = std::string(QUELTO_SOURCE_DIR) + "/tests/app/runtime.env";
  auto got = LoadPins({path});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Source, path);
  EXPECT_EQ(got->QGISListen(), "127.0.0.1:8090");
}

TEST(PinsValidate, Rules) {
  using Edit = std::function<void(Pins&)>;
  // The reference is captured by value because the returned Edit runs long after this parameter is
  // gone.
  auto gdal = [](std::string ref) { return Edit([ref](Pins& p) { p.GDALImage = ref; }); };
  auto qgis = [](std::string ref) { return Edit([ref](Pins& p) { p.QGISImage = ref; }); };
  // The first eight characters are "@sha256:", so d.substr(8) in the upper-case row leaves the
  // bare digits.
  const std::string d = kDigest;
  // Several rows break more than one rule, so the expected message also fixes the order of the
  // checks in Validate.
  struct Case {
    std::string name;
    Edit edit;
    std::string err;  // empty: valid
  } cases[] = {
      {"gdal blank", gdal("  \t"), "GDAL_IMAGE is missing"},
      {"gdal latest", gdal("r.example/quelto/quelto-gdal:latest"),
       "GDAL_IMAGE must be pinned to an exact version, not latest"},
      {"gdal latest any case", gdal(" R.EXAMPLE/QUELTO/QUELTO-GDAL:LATEST "),
       "GDAL_IMAGE must be pinned to an exact version, not latest"},
      {"latest rule before osgeo", gdal("ghcr.io/osgeo/gdal:ubuntu-full-latest" + d),
       "GDAL_IMAGE must be pinned to an exact version, not latest"},
      {"osgeo", gdal("ghcr.io/osgeo/gdal:ubuntu-full-3.8.0" + d),
       "Dedicated uses the Quelto GDAL image, not the official OSGeo image"},
      {"osgeo any case", gdal("OSGeo/GDAL:3.8" + d),
       "Dedicated uses the Quelto GDAL image, not the official OSGeo image"},
      {"another image", gdal("r.example/other/gdal:3.8" + d),
       "Dedicated uses the Quelto GDAL image"},
      {"gdal tag without digest", gdal("r.example/quelto/quelto-gdal:3.13.3-1"),
       "GDAL_IMAGE must be pinned to a digest"},
      {"gdal digest marker is case-sensitive",
       gdal("r.example/quelto/quelto-gdal:3.13.3-1@SHA256:" + d.substr(8)),
       "GDAL_IMAGE must be pinned to a digest"},
      {"gdal trimmed and pinned", gdal("  r.example/Quelto/Quelto-GDAL:3.13.3-1" + d + "\n"), ""},
      {"gdal latest tag with a digest", gdal("r.example/quelto/quelto-gdal:latest" + d), ""},
      {"qgis blank", qgis(""), "QGIS_IMAGE is missing"},
      {"qgis latest", qgis("qgis/qgis-server:latest"),
       "QGIS_IMAGE must be pinned to an exact version, not latest"},
      {"qgis ltr", qgis("qgis/qgis-server:ltr"),
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {"qgis ltr any case", qgis(" QGIS/QGIS-Server:LTR "),
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {"mirrored ltr", qgis("mirror.example/qgis/qgis-server:ltr"),
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {"qgis version tag", qgis("qgis/qgis-server:3.34"), ""},
      {"qgis ltr with digest", qgis("mirror.example/qgis/qgis-server:ltr" + d), ""},
      {"qgis digest only", qgis("qgis/qgis-server" + d), ""},
      {"container blank", [](Pins& p) { p.QGISContainer = " "; }, "QGIS_CONTAINER is missing"},
      {"gdal decides first",
       [](Pins& p) {
         // All three checked fields are wrong at once, and the GDAL message must win.
         p.GDALImage = "";
         p.QGISImage = "qgis/qgis-server:ltr";
         p.QGISContainer = "";
       },
       "GDAL_IMAGE is missing"},
      {"qgis before container",
       [](Pins& p) {
         // The GDAL image stays valid here, so the QGIS image is the first to fail, ahead of the
         // blank container.
         p.QGISImage = "qgis/qgis-server:ltr";
         p.QGISContainer = "";
       },
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {"other fields are not checked",
       [](Pins& p) { p.GDALVersion = p.QGISHostPort = p.QGISMemory = p.QGISCPUs = p.Source = ""; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from fresh, valid pins means that only the edit can cause a failure.
    // CompiledDefaultsValidate guards that premise.
    Pins p = DefaultPins();
    c.edit(p);
    auto st = p.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // A valid case must stop here, since the lines below read an error that exists only on
      // failure.
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "Runtime pins: " + c.err);
    EXPECT_EQ(st.error().component(), "Runtime pins");
  }
}

TEST(PinsQGISListen, Port) {
  struct Case {
    std::string port;
    std::string want;
  } cases[] = {
      {"", "127.0.0.1:8090"},
      {" \t", "127.0.0.1:8090"},
      {"18090", "127.0.0.1:18090"},
      {" 18090\n", "127.0.0.1:18090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The other fields may stay unset: QGISListen reads just the port and supplies 8090 itself
    // when that is blank.
    Pins p;
    p.QGISHostPort = c.port;
    EXPECT_EQ(p.QGISListen(), c.want);
  }
}

}  // namespace
}  // namespace quelto::setup

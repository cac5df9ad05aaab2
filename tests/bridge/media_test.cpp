// The media directory's names, types and whole-file writes, and the pieces of link previews and
// uploads that need no network.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bridge/media.h"

namespace brimsel::bridge {
namespace {

namespace fs = std::filesystem;

// Uses a directory name unique per process and object address. The directory is created in the
// constructor and removed with all its content in the destructor.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("media-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Copies the characters of s byte for byte.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MediaNames, HashNamesAreTheSha256OfTheKeyAfterSg) {
  // Worked out apart: the first 12 bytes of SHA-256("sg:" + key) in hex.
  EXPECT_EQ(hashName(""), "bbab21a40c789f1e1b61093c");
  EXPECT_EQ(hashName("sg:abc"), "f0458b81f22cd5630f6e626e");  // the prefix is added again
  EXPECT_EQ(hashName("local:x"), "42b789a4abf4a8f93555ad24");
}

TEST(MediaNames, ExtensionsFromTypeAndContent) {
  // Content that extension() recognises as PNG when no type is given.
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  struct Case {
    std::string mime;
    Bytes content;
    std::string ext;
  } cases[] = {
      {"", png, ".png"},
      {"application/octet-stream", bytesOf("%PDF-1.7"), ".pdf"},
      {"image/jpeg", {}, ".jpg"},
      {"image/gif", {}, ".gif"},
      {"image/webp", {}, ".webp"},
      {"video/mp4", {}, ".mp4"},
      {"audio/aac", {}, ".aac"},
      {"audio/ogg; codecs=opus", {}, ".ogg"},
      {"audio/mpeg", {}, ".mp3"},
      {"video/mpeg", {}, extensionOfMime("video/mpeg").empty() ? ".bin" : extensionOfMime("video/mpeg")},
      {"application/x-brimsel-inconnu", {}, ".bin"},
      {"", bytesOf("\x01\x02\x03 binary"), ".bin"},
  };
  // The mime is streamed on failure to name the case. The video/mpeg row expects whatever
  // extensionOfMime gives, or ".bin" when it gives nothing, so it checks that extension() agrees
  // with extensionOfMime. The other rows show that content beats a generic type and that
  // parameters after ";" are ignored.
  for (const auto& tc : cases) {
    EXPECT_EQ(extension(tc.mime, tc.content), tc.ext) << tc.mime;
  }
  // Guards against the audio/mpeg mapping being applied to video/mpeg.
  EXPECT_NE(extension("video/mpeg", {}), ".mp3");
}

TEST(MediaNames, TypesOfFilesToSendAndVoiceNotes) {
  // An upper-case extension still gives the lower-case type.
  EXPECT_EQ(mediaType("/x/photo.PNG", "", {}), "image/png");
  // With no extension and no type, the type comes from the content.
  EXPECT_EQ(mediaType("/x/sans-extension", "", bytesOf("GIF89a....")), "image/gif");
  // A given type wins over the ".bin" path and loses its parameters.
  EXPECT_EQ(mediaType("/x/a.bin", "audio/ogg; codecs=opus", {}), "audio/ogg");
  struct Case {
    std::string path, mime;
    bool voice;
  } cases[] = {
      {"/t/vocal-1.m4a", "audio/mp4", true},  {"/t/chanson.m4a", "audio/mp4", false},
      {"/t/x.mp3", "audio/mpeg", false},      {"/t/x.ogg", "audio/ogg", true},
      {"/t/x.opus", "audio/opus", true},      {"/t/vocal-2.txt", "text/plain", false},
      {"/vocal-/x.m4a", "audio/mp4", false},
  };
  // The cases show that .ogg and .opus audio always count as voice notes, .mp3 never does, and
  // .m4a counts only when the file name (not a directory) starts with "vocal-".
  for (const auto& tc : cases) EXPECT_EQ(isVoiceNote(tc.path, tc.mime), tc.voice) << tc.path;
}

TEST(MediaNames, ImageHeaders) {
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,   0, 0, 13, 'I', 'H',
                     'D',  'R', 0,   0,   0x03, 0x20, 0, 0, 0x02, 0x58, 8, 2, 0, 0, 0};
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xF0, 0x00};
  // SOI, an APP0 segment, then a baseline frame header of 1024 x 768.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x03, 0x00, 0x04, 0x00};
  // The expected sizes come from the width and height fields of each header.
  EXPECT_EQ(imageSize(png), std::make_pair(800u, 600u));
  EXPECT_EQ(imageSize(gif), std::make_pair(320u, 240u));
  EXPECT_EQ(imageSize(jpeg), std::make_pair(1024u, 768u));
  EXPECT_FALSE(imageSize(bytesOf("pas une image")));
  // A JPEG cut off before any frame header gives no size.
  EXPECT_FALSE(imageSize(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}));
}

TEST(MediaFiles, WholeWritesLeaveOnlyTheTargetAndStoredMediaSkipsWritesInProgress) {
  TempDir d;
  // The "pieces" directory does not exist yet, so writeWhole must create it.
  const std::string target = (d.path / "pieces" / (hashName("sg:k") + ".png")).string();
  // writeWhole returns an error, so false means success.
  ASSERT_FALSE(writeWhole(target, bytesOf("contenu")));
  ASSERT_FALSE(writeWhole(target, bytesOf("contenu 2")));  // replaces
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contenu 2");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is readable only by its owner (0600), and the directory it created is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.path / "pieces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t files = 0;
  // Counts regular files to show that no temporary file is left beside the target.
  for (const auto& e : fs::directory_iterator(d.path / "pieces")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A write in progress is never a stored file; a discarded one leaves nothing.
  auto other = WholeFile::create((d.path / "pieces" / hashName("sg:autre")).string() + ".jpg");
  ASSERT_TRUE(other);
  // storedMedia looks a key up by its hashed name and does not report the file still being
  // written.
  EXPECT_FALSE(storedMedia(d.path.string(), "sg:autre"));
  EXPECT_EQ(storedMedia(d.path.string(), "sg:k"), target);
  EXPECT_TRUE(fs::exists(other->tempPath()));
  // discard removes the temporary file and clears tempPath.
  other->discard();
  EXPECT_TRUE(other->tempPath().empty());
  files = 0;
  for (const auto& e : fs::directory_iterator(d.path / "pieces")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A target that cannot be replaced (a directory) fails and leaves no temporary file.
  fs::create_directories(d.path / "dossier");
  // A directory as target makes writeWhole return an error.
  EXPECT_TRUE(writeWhole((d.path / "dossier").string(), bytesOf("x")));
  // Checks that no ".tmp" file was left in the top directory.
  for (const auto& e : fs::directory_iterator(d.path)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(LinkPreviews, APreviewNeedsAnAddressAndATitleOrADescription) {
  // Without an address there is no preview, even with a title.
  EXPECT_FALSE(nouvelApercu("", "titre", "", ""));
  // The title is trimmed to nothing and the description is empty, so no preview is made.
  EXPECT_FALSE(nouvelApercu(" https://a.fr ", " ", "", ""));
  // Address and description are trimmed; a description alone is enough.
  auto p = nouvelApercu(" https://a.fr ", "", " une description ", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->URL, "https://a.fr");
  EXPECT_EQ(p->Description, "une description");
  EXPECT_TRUE(p->Title.empty());
}

}  // namespace
}  // namespace brimsel::bridge

// Attachment uploads and downloads of the client against the test network's CDNs. What the client
// uploads is opened by a second implementation (downloadAttachmentApart), and what it downloads
// was made by one (uploadAttachmentApart).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/evp.h>

#include "talvex/attachments.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::testnet::downloadAttachmentApart;
using brimsel::testnet::encryptAttachmentApart;
using brimsel::testnet::paddedSizeApart;
using brimsel::testnet::uploadAttachmentApart;

// Deterministic filler: each byte mixes the seed, index*31 and index/512, wrapped to 8 bits, so
// long buffers vary along their length and different seeds give different data.
Bytes pattern(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

// An empty temporary file, removed at the end.
struct TempFile {
  // fd is initialised from path, and members initialise in declaration order, so path must stay
  // declared first.
  char path[64] = "/tmp/attachment-XXXXXX";
  int fd = ::mkstemp(path);
  ~TempFile() {
    ::close(fd);
    ::unlink(path);
  }
  // Reads with pread from offset 0 in 8 KiB chunks, so the descriptor's current offset does not
  // matter. It stops at end of file or at the first read error.
  Bytes content() const {
    Bytes out;
    uint8_t buf[8192];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      at += n;
    }
    return out;
  }
};

class AttachmentTransfer : public TestNetDevice {
 protected:
  // The plaintext of a download into memory, or into a file (whose content is returned).
  brimsel::Result<Bytes> download(talvex::Client& c, const signalservice::AttachmentPointer& p, bool toFile) {
    // Without a file the plaintext comes back in the result.
    if (!toFile) return talvex::DownloadAttachmentWithPointer(ctx, c, p);
    TempFile f;
    // With a descriptor, the plaintext goes to the file and the returned bytes must be empty.
    auto r = talvex::DownloadAttachmentWithPointer(ctx, c, p, std::nullopt, f.fd);
    if (!r) return r;
    EXPECT_TRUE(r->empty());
    return f.content();
  }

  // Every request except GET is counted as part of an upload on that CDN.
  std::vector<brimsel::fakeservice::HTTPRequestInfo> uploadRequests(uint32_t cdn) {
    std::vector<brimsel::fakeservice::HTTPRequestInfo> out;
    for (auto& r : net.cdn(cdn).httpRequests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }
};

// In the table, CDN 3 takes a single upload request while CDNs 0 and 2 take two, for sizes of 0,
// 541, 70001 and 200000 bytes.
TEST_F(AttachmentTransfer, UploadsOpenApartOnEveryCdnAndTheFormAsksForTheBlobLength) {
  auto [c, statuses] = run(rec);
  struct Case {
    uint32_t cdn;
    size_t size;
    size_t requests;  // upload requests the CDN gets
  } cases[] = {{3, 0, 1}, {3, 200'000, 1}, {2, 541, 2}, {0, 70'001, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "cdn " << tc.cdn << ", " << tc.size << " bytes");
    net.setUploadCdn(tc.cdn);
    const size_t before = uploadRequests(tc.cdn).size();
    const Bytes plain = pattern(tc.size);
    auto p = talvex::UploadAttachment(ctx, *c, plain);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->cdnnumber(), tc.cdn);
    // The pointer carries the 64-byte key and the plaintext size, not the padded size. It names
    // the blob by cdnkey only, never by a numeric cdnid.
    EXPECT_EQ(p->key().size(), 64u);
    EXPECT_EQ(p->size(), tc.size);
    EXPECT_FALSE(p->has_cdnid());
    auto blob = net.attachment(tc.cdn, p->cdnkey());
    ASSERT_TRUE(blob);
    // The blob length follows from the padded size. Size 0 pads to 541, so 16 + 544 + 32 = 592,
    // which is the figure the last check confirms.
    const uint64_t padded = paddedSizeApart(tc.size);
    EXPECT_EQ(blob->size(), 16 + (padded / 16 + 1) * 16 + 32);
    EXPECT_EQ(talvex::AttachmentBlobLength(tc.size), blob->size());
    // The second implementation must download the blob and decrypt it back to the original
    // plaintext.
    EXPECT_EQ(ok(downloadAttachmentApart(net, *p)), plain);
    EXPECT_EQ(uploadRequests(tc.cdn).size() - before, tc.requests);
    // The upload form must be requested with uploadLength set to the exact blob length, not the
    // plaintext length.
    bool asked = false;
    for (const auto& r : net.requests()) {
      asked |= r.path == "/v4/attachments/form/upload?uploadLength=" + std::to_string(blob->size());
    }
    EXPECT_TRUE(asked);
  }
  // An empty plaintext is 541 zero bytes encrypted: 592 bytes on the CDN.
  EXPECT_EQ(talvex::AttachmentBlobLength(0), 592u);
}

TEST_F(AttachmentTransfer, ThePasswordGoesOnlyToTheServiceHosts) {
  auto [c, statuses] = run(rec);
  // The device's Basic credentials: base64 of "username:password".
  const std::string basic = "Basic " + brimsel::base64Encode(brimsel::view(linked.username() + ":" + linked.password));
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "foreign upload host" : "service's own CDN host");
    // With foreign set, the CDN 2 upload goes to a host other than the service's own CDN host.
    // There no request may carry Authorization, while on the own host every request carries the
    // device's Basic header.
    net.setUploadCdn(2, foreign);
    const size_t before = uploadRequests(2).size();
    auto p = talvex::UploadAttachment(ctx, *c, pattern(3000));
    ASSERT_TRUE(p) << p.error().message();
    auto reqs = uploadRequests(2);
    ASSERT_EQ(reqs.size() - before, 2u);
    for (size_t i = before; i < reqs.size(); ++i) {
      auto auth = reqs[i].headers.get("Authorization");
      if (foreign) {
        EXPECT_FALSE(auth) << reqs[i].method << " " << reqs[i].target;
        // The foreign upload host is served on localhost.
        EXPECT_TRUE(reqs[i].headers.get("Host")->starts_with("localhost:"));
      } else {
        ASSERT_TRUE(auth) << reqs[i].method;
        EXPECT_EQ(*auth, basic);
      }
    }
  }
  // The resumable upload never carries the device's credentials, only the form's header.
  net.setUploadCdn(3);
  ASSERT_TRUE(talvex::UploadAttachment(ctx, *c, pattern(10)));
  auto tus = uploadRequests(3).back();
  // The resumable upload on CDN 3 carries an Authorization header, but it is not the device's
  // Basic credentials.
  EXPECT_NE(*tus.headers.get("Authorization"), basic);
  EXPECT_EQ(*tus.headers.get("Tus-Resumable"), "1.0.0");
}

// Each failure names the step that failed: the upload request on CDN 3, the allocate request on
// CDN 2, and decoding the form when the form request gets 429.
TEST_F(AttachmentTransfer, UploadRefusalsAreReported) {
  auto [c, statuses] = run(rec);
  struct Case {
    uint32_t cdn;
    uint32_t status;
    std::string text;
  } cases[] = {
      {3, 500, "upload request returned HTTP 500"},
      {2, 403, "allocate request returned HTTP 403"},
  };
  for (const auto& tc : cases) {
    net.setUploadCdn(tc.cdn);
    net.failNextUpload(tc.status);
    auto p = talvex::UploadAttachment(ctx, *c, pattern(100));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), tc.text);
  }
  net.failNext("GET", "/v4/attachments/form/upload", 429);
  auto p = talvex::UploadAttachment(ctx, *c, pattern(100));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "failed to decode upload attributes: unexpected response status 429");
}

TEST_F(AttachmentTransfer, DownloadsWhatAnotherClientUploadedFromEveryCdn) {
  // A client made apart from the fixture's, since these tests upload only through the second
  // implementation.
  auto c = talvex::NewClient(device(), std::ref(rec), log, ok(talvex::web::Transport::create(net.settings(), clientLimits())));
  for (uint32_t cdn : {0u, 2u, 3u}) {
    for (bool toFile : {false, true}) {
      // Sizes of 0 and 1 bytes, a size just past three 4096-byte pages, and 300000 bytes, each
      // into memory and into a file. The seed changes with CDN and size, so no two blobs hold the
      // same plaintext.
      for (size_t size : {size_t{0}, size_t{1}, size_t{4096 * 3 + 5}, size_t{300'000}}) {
        SCOPED_TRACE(testing::Message() << "cdn " << cdn << (toFile ? " file " : " memory ") << size);
        const Bytes plain = pattern(size, static_cast<uint8_t>(cdn + size));
        auto p = ok(uploadAttachmentApart(net, plain, "image/png", cdn));
        auto got = download(*c, p, toFile);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, plain);
      }
    }
  }
  // A numeric id is fetched from its own path.
  Bytes key(64, 9);
  const Bytes plain = pattern(777);
  auto b = encryptAttachmentApart(key, plain);
  net.putAttachment(2, "1234", std::string(b.blob.begin(), b.blob.end()));
  signalservice::AttachmentPointer p;
  p.set_cdnid(1234);
  p.set_cdnnumber(2);
  p.set_key(std::string(key.begin(), key.end()));
  p.set_digest(std::string(b.digest.begin(), b.digest.end()));
  p.set_size(777);
  EXPECT_EQ(ok(download(*c, p, false)), plain);
  EXPECT_EQ(net.cdn(2).httpRequests().back().target, "/attachments/1234");
  EXPECT_EQ(talvex::getAttachmentPath(0, "abc"), "/attachments/abc");
}

TEST_F(AttachmentTransfer, DownloadRefusals) {
  auto c = talvex::NewClient(device(), std::ref(rec), log, ok(talvex::web::Transport::create(net.settings(), clientLimits())));
  const Bytes plain = pattern(20'000);
  // How each case alters the download before the client fetches it.
  enum Change { None, Status, Cut, Longer, FlipBlob, FlipUnderDigest, BadKey };
  struct Case {
    std::string name;
    uint32_t cdn;
    Change change;
    int status;
    std::string text;
    // Whether the error must match ErrAttachmentNotFound. In the table, 404 on CDN 3 and 403 on
    // CDN 0 do, but 403 on CDNs 2 and 3 does not.
    bool notFound = false;
  } cases[] = {
      {"404", 3, Status, 404, "attachment not found on server", true},
      {"403 on CDN 0", 0, Status, 403, "attachment not found on server", true},
      {"403 on CDN 2", 2, Status, 403, "unexpected status code 403"},
      {"403 on CDN 3", 3, Status, 403, "unexpected status code 403"},
      {"400", 3, Status, 400, "unexpected status code 400"},
      {"cut short", 2, Cut, 0, ""},
      {"longer than announced", 3, Longer, 0, "attachment larger than announced"},
      {"altered blob", 3, FlipBlob, 0, "invalid digest for attachment"},
      {"altered blob with its digest", 0, FlipUnderDigest, 0, "invalid MAC for attachment"},
      {"path-leaving key", 3, BadKey, 0, "invalid attachment CDN key"},
  };
  for (const auto& tc : cases) {
    for (bool toFile : {false, true}) {
      SCOPED_TRACE(tc.name + (toFile ? " (file)" : " (memory)"));
      auto p = ok(uploadAttachmentApart(net, plain, "", tc.cdn));
      std::string blob = *net.attachment(tc.cdn, p.cdnkey());
      brimsel::fakeservice::HTTPReply answer;
      switch (tc.change) {
        case Status:
          answer.status = tc.status;
          answer.body = R"({"error":"nope"})";
          net.failNextDownload(tc.cdn, p.cdnkey(), answer);
          break;
        case Cut:
          answer.body = blob;
          // The CDN sends half the blob and then stops; that case checks only that the download
          // fails.
          answer.cutAfter = blob.size() / 2;
          net.failNextDownload(tc.cdn, p.cdnkey(), answer);
          break;
        case Longer:
          // 64 extra bytes beyond the blob the pointer describes.
          net.putAttachment(tc.cdn, p.cdnkey(), blob + std::string(64, 'x'));
          break;
        case FlipBlob:
          // Flipping byte 100 while keeping the pointer's digest makes the digest check refuse.
          blob[100] ^= 1;
          net.putAttachment(tc.cdn, p.cdnkey(), blob);
          break;
        case FlipUnderDigest: {
          blob[100] ^= 1;
          net.putAttachment(tc.cdn, p.cdnkey(), blob);
          Bytes digest(32);
          unsigned int len = 0;
          // The pointer gets the SHA-256 of the altered blob, so the digest passes and the MAC
          // check is what refuses.
          EVP_Digest(blob.data(), blob.size(), digest.data(), &len, EVP_sha256(), nullptr);
          p.set_digest(std::string(digest.begin(), digest.end()));
          break;
        }
        case BadKey:
          // A key that would leave the attachment path must be refused before any fetch.
          p.set_cdnkey("../../v1/devices");
          break;
        case None:
          break;
      }
      auto got = download(*c, p, toFile);
      ASSERT_FALSE(got);
      if (!tc.text.empty()) {
        // Messages may carry more text after this prefix.
        EXPECT_EQ(got.error().message().substr(0, tc.text.size()), tc.text);
      }
      // Exactly the cases marked notFound must match the not-found sentinel, in both memory and
      // file modes.
      EXPECT_EQ(brimsel::is(got.error(), talvex::ErrAttachmentNotFound), tc.notFound);
      if (tc.change == Longer) {
        // Too much data must also be marked with the too-large sentinel.
        EXPECT_TRUE(brimsel::is(got.error(), talvex::ErrAttachmentTooLarge));
      }
    }
  }
}

TEST_F(AttachmentTransfer, ACappedDownloadFetchesNothingAboveTheCapAndKeepsNoMore) {
  auto c = talvex::NewClient(device(), std::ref(rec), log, ok(talvex::web::Transport::create(net.settings(), clientLimits())));
  constexpr uint64_t kCap = 10'000;
  // Counts GET requests on CDN 3, showing whether the client fetched at all.
  auto gets = [&] {
    size_t n = 0;
    for (const auto& r : net.cdn(3).httpRequests()) n += r.method == "GET";
    return n;
  };
  struct Case {
    std::string name;
    size_t size;
    size_t extra;  // bytes the CDN sends beyond the blob
    std::string text;  // of the error; empty: the download succeeds
    // GET requests the CDN must see for the case.
    size_t requests;
  } cases[] = {
      {"at the cap", kCap, 0, "", 1},
      {"announced above the cap", kCap + 1, 0, "attachment above the size limit (10001 bytes announced, at most 10000 accepted)", 0},
      {"the CDN sends far more", 100, 10 * kCap, "attachment larger than announced", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Bytes plain = pattern(tc.size);
    auto p = ok(uploadAttachmentApart(net, plain, "text/x-signal-plain", 3));
    if (tc.extra) net.putAttachment(3, p.cdnkey(), *net.attachment(3, p.cdnkey()) + std::string(tc.extra, 'z'));
    const size_t before = gets();
    // A descriptor of -1 keeps the plaintext in memory, and kCap is the largest announced size
    // accepted.
    auto got = talvex::DownloadAttachmentWithPointer(ctx, *c, p, std::nullopt, -1, kCap);
    EXPECT_EQ(gets() - before, tc.requests);
    if (tc.text.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, plain);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, tc.text.size()), tc.text);
  }
  // Without a cap the same large pointer is fetched.
  const Bytes large = pattern(kCap + 1);
  auto p = ok(uploadAttachmentApart(net, large, "text/x-signal-plain", 3));
  // The same kind of pointer, one byte over the cap, succeeds when no cap is given.
  EXPECT_EQ(ok(talvex::DownloadAttachmentWithPointer(ctx, *c, p)), large);
}

}  // namespace
}  // namespace clienttest

// Attachments: the upload form on the chat service and the three CDNs (0, 2 and 3).
//
// - "GET /v4/attachments/form/upload?uploadLength=N" (authenticated): a form for one upload of
//   exactly N bytes on the CDN chosen by setUploadCdn (3 by default).
// - CDN 3: "POST /tus/{key}" with "Tus-Resumable: 1.0.0", "Upload-Length", "Upload-Metadata"
//   ("filename " + base64 of the key), the content type "application/offset+octet-stream" and the
//   form's header, carrying the whole blob: 201, the blob is then served.
// - CDN 2 (and 0): "POST /allocate/{key}" answers 201 with a "Location" for "PUT /upload/{key}",
//   which takes the whole blob: 200, the blob is then served.
// - every CDN: "GET /attachments/{key or id}" serves a blob; failNextDownload answers the next
//   GET of one otherwise (any status, or a body cut short).
// Each upload is refused with 400 when a header or the length is wrong, 404 for an unknown key,
// 409 when the key was already used; failNextUpload refuses the next upload step.
#include <random>

#include "testnet_internal.h"

namespace brimsel::testnet {

struct AttachmentArea {
  std::unique_ptr<fakeservice::FakeService> cdn0, cdn2, cdn3;
  mutable std::mutex mu;
  uint32_t uploadCdn = 3;
  bool foreignUploadHost = false;
  std::optional<uint32_t> failUpload;
  struct Form {
    uint32_t cdn = 0;
    uint64_t length = 0;
    std::string token;
    bool used = false;
  };
  std::map<std::string, Form> forms;  // by key
  std::map<std::pair<uint32_t, std::string>, std::string> blobs;
  std::map<std::pair<uint32_t, std::string>, std::deque<fakeservice::HTTPReply>> failures;

  fakeservice::FakeService& cdn(uint32_t n) {
    if (n == 2) return *cdn2;
    if (n == 3) return *cdn3;
    return *cdn0;
  }
  // The host the forms of that CDN name (a foreign one: the same listener by another name).
  std::string uploadHost(uint32_t n) {
    const auto port = cdn(n).port();
    return foreignUploadHost ? "localhost:" + std::to_string(port) : cdn(n).host();
  }
};

namespace {

std::string randomKey() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::lock_guard lock(mu);
  std::string key;
  for (int i = 0; i < 22; ++i) key.push_back(alphabet[rng() % 64]);
  return key;
}

fakeservice::HTTPReply httpReply(int status, std::string body = {}) {
  fakeservice::HTTPReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Serves one blob path of a CDN, with its pending failures first.
void serveBlob(AttachmentArea* area, uint32_t cdn, const std::string& key) {
  area->cdn(cdn).handleHTTP("GET", "/attachments/" + key, [area, cdn, key](const fakeservice::HTTPRequestInfo&) {
    std::lock_guard lock(area->mu);
    auto f = area->failures.find({cdn, key});
    if (f != area->failures.end() && !f->second.empty()) {
      auto r = std::move(f->second.front());
      f->second.pop_front();
      if (r.status < 400 && r.body.empty()) {
        auto b = area->blobs.find({cdn, key});
        if (b != area->blobs.end()) r.body = b->second;
      }
      r.headers.add("Content-Type", "application/octet-stream");
      return r;
    }
    auto b = area->blobs.find({cdn, key});
    if (b == area->blobs.end()) return httpReply(404, "not found");
    auto r = httpReply(200, b->second);
    r.headers.add("Content-Type", "application/octet-stream");
    return r;
  });
}

// Checks the upload of a form's key and keeps its blob; called with area->mu held.
fakeservice::HTTPReply acceptBlob(AttachmentArea* area, const std::string& key, const std::string& body) {
  auto it = area->forms.find(key);
  if (it == area->forms.end()) return httpReply(404, "no such upload");
  if (it->second.used) return httpReply(409, "already uploaded");
  if (body.size() != it->second.length) return httpReply(400, "length differs from the form");
  it->second.used = true;
  area->blobs[{it->second.cdn, key}] = body;
  return httpReply(it->second.cdn == 3 ? 201 : 200);
}

std::optional<fakeservice::HTTPReply> injectedUploadFailure(AttachmentArea* area) {
  if (!area->failUpload) return std::nullopt;
  auto r = httpReply(static_cast<int>(*area->failUpload), "refused");
  area->failUpload.reset();
  return r;
}

std::string header(const fakeservice::HTTPRequestInfo& req, const char* name) {
  auto v = req.headers.get(name);
  return v ? *v : std::string();
}

WSReply uploadForm(TestNet::Impl& net, AttachmentArea* area, const Call& call) {
  if (!call.caller) return reply(401);
  const std::string* length = call.param("uploadLength");
  auto n = length ? parseDecimal(*length, uint64_t{1} << 32) : std::nullopt;
  if (!n) return reply(400);
  (void)net;
  const std::string key = randomKey();
  std::lock_guard lock(area->mu);
  AttachmentArea::Form form;
  form.cdn = area->uploadCdn;
  form.length = *n;
  form.token = randomKey();
  area->forms[key] = form;
  Json headers = Json::object();
  std::string location;
  auto& cdn = area->cdn(form.cdn);
  if (form.cdn == 3) {
    headers["Authorization"] = "Bearer " + form.token;
    location = "https://" + area->uploadHost(3) + "/tus/" + key;
    cdn.handleHTTP("POST", "/tus/" + key, [area, key](const fakeservice::HTTPRequestInfo& req) {
      std::lock_guard lock(area->mu);
      if (auto f = injectedUploadFailure(area)) return *f;
      const auto& form = area->forms[key];
      if (header(req, "Tus-Resumable") != "1.0.0" || header(req, "Upload-Length") != std::to_string(form.length) ||
          header(req, "Upload-Metadata") != "filename " + encodeBase64(view(key)) ||
          header(req, "Content-Type") != "application/offset+octet-stream" ||
          header(req, "Authorization") != "Bearer " + form.token) {
        return httpReply(400, "bad upload headers");
      }
      return acceptBlob(area, key, req.body);
    });
  } else {
    headers["X-Upload-Token"] = form.token;
    location = "https://" + area->uploadHost(form.cdn) + "/allocate/" + key;
    cdn.handleHTTP("POST", "/allocate/" + key, [area, key](const fakeservice::HTTPRequestInfo& req) {
      std::lock_guard lock(area->mu);
      if (auto f = injectedUploadFailure(area)) return *f;
      const auto& form = area->forms[key];
      if (header(req, "X-Upload-Token") != form.token || !req.body.empty() ||
          header(req, "Content-Type") != "application/octet-stream") {
        return httpReply(400, "bad allocation");
      }
      auto r = httpReply(201);
      r.headers.add("Location", "https://" + area->uploadHost(form.cdn) + "/upload/" + key);
      return r;
    });
    cdn.handleHTTP("PUT", "/upload/" + key, [area, key](const fakeservice::HTTPRequestInfo& req) {
      std::lock_guard lock(area->mu);
      if (auto f = injectedUploadFailure(area)) return *f;
      if (header(req, "Content-Type") != "application/octet-stream") return httpReply(400, "bad content type");
      return acceptBlob(area, key, req.body);
    });
  }
  serveBlob(area, form.cdn, key);
  return jsonReply(200, Json{{"cdn", form.cdn}, {"key", key}, {"headers", headers}, {"signedUploadLocation", location}});
}

}  // namespace

void installAttachments(TestNet::Impl& net) {
  net.attachmentArea = std::make_shared<AttachmentArea>();
  AttachmentArea* area = net.attachmentArea.get();
  net.route("GET", "/v4/attachments/form/upload", [&net, area](const Call& c) { return uploadForm(net, area, c); });
}

void listenAttachments(TestNet::Impl& net) {
  auto& area = *net.attachmentArea;
  area.cdn0 = std::make_unique<fakeservice::FakeService>(net.cert);
  area.cdn2 = std::make_unique<fakeservice::FakeService>(net.cert);
  area.cdn3 = std::make_unique<fakeservice::FakeService>(net.cert);
}

void stopAttachments(TestNet::Impl& net) {
  if (!net.attachmentArea) return;
  for (auto* s : {net.attachmentArea->cdn0.get(), net.attachmentArea->cdn2.get(), net.attachmentArea->cdn3.get()}) {
    if (s) s->stop();
  }
}

std::string cdnHost(const TestNet::Impl& net, uint32_t n) { return net.attachmentArea->cdn(n).host(); }

// ---- TestNet -------------------------------------------------------------------------------------

void TestNet::setUploadCdn(uint32_t cdn, bool foreignHost) {
  std::lock_guard lock(impl_->attachmentArea->mu);
  impl_->attachmentArea->uploadCdn = cdn;
  impl_->attachmentArea->foreignUploadHost = foreignHost;
}

void TestNet::failNextUpload(uint32_t status) {
  std::lock_guard lock(impl_->attachmentArea->mu);
  impl_->attachmentArea->failUpload = status;
}

void TestNet::putAttachment(uint32_t cdn, const std::string& keyOrId, std::string blob) {
  AttachmentArea* area = impl_->attachmentArea.get();
  {
    std::lock_guard lock(area->mu);
    area->blobs[{cdn == 1 ? 0 : cdn, keyOrId}] = std::move(blob);
  }
  serveBlob(area, cdn == 1 ? 0 : cdn, keyOrId);
}

std::optional<std::string> TestNet::attachment(uint32_t cdn, const std::string& keyOrId) const {
  std::lock_guard lock(impl_->attachmentArea->mu);
  auto it = impl_->attachmentArea->blobs.find({cdn == 1 ? 0 : cdn, keyOrId});
  if (it == impl_->attachmentArea->blobs.end()) return std::nullopt;
  return it->second;
}

void TestNet::failNextDownload(uint32_t cdn, const std::string& keyOrId, fakeservice::HTTPReply answer) {
  AttachmentArea* area = impl_->attachmentArea.get();
  bool known;
  {
    std::lock_guard lock(area->mu);
    known = area->blobs.contains({cdn, keyOrId});
    area->failures[{cdn, keyOrId}].push_back(std::move(answer));
  }
  if (!known) serveBlob(area, cdn, keyOrId);
}

fakeservice::FakeService& TestNet::cdn(uint32_t number) { return impl_->attachmentArea->cdn(number); }

}  // namespace brimsel::testnet

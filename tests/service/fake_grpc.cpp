#include "fake_grpc.h"

#include <mutex>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "org/signal/chat/account.grpc.pb.h"

namespace brimsel::fakeservice {

namespace account = org::signal::chat::account;

struct FakeGRPCService::Impl final : account::AccountsAnonymous::Service {
  mutable std::mutex mu;
  std::map<Bytes, std::pair<int, Bytes>> accounts;
  int failCode = 0;
  std::string failMessage;
  std::vector<Call> seen;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status LookupUsernameHash(grpc::ServerContext* ctx, const account::LookupUsernameHashRequest* req,
                                  account::LookupUsernameHashResponse* resp) override {
    Call call;
    call.method = "/org.signal.chat.account.AccountsAnonymous/LookupUsernameHash";
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    call.usernameHash.assign(req->username_hash().begin(), req->username_hash().end());
    std::lock_guard lock(mu);
    seen.push_back(call);
    if (failCode != 0) return grpc::Status(static_cast<grpc::StatusCode>(failCode), failMessage);
    auto it = accounts.find(call.usernameHash);
    if (it == accounts.end()) {
      resp->mutable_not_found();
    } else {
      auto* id = resp->mutable_service_identifier();
      id->set_identity_type(static_cast<org::signal::chat::common::IdentityType>(it->second.first));
      id->set_uuid(std::string(it->second.second.begin(), it->second.second.end()));
    }
    return grpc::Status::OK;
  }
};

FakeGRPCService::FakeGRPCService(const TestCertificate& cert) : impl_(std::make_unique<Impl>()) {
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
}

FakeGRPCService::~FakeGRPCService() {
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
}

uint16_t FakeGRPCService::port() const { return static_cast<uint16_t>(impl_->port); }

std::string FakeGRPCService::host() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeGRPCService::setAccount(Bytes usernameHash, int identityType, Bytes uuid) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[std::move(usernameHash)] = {identityType, std::move(uuid)};
}

void FakeGRPCService::failWith(int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->failCode = code;
  impl_->failMessage = std::move(message);
}

std::vector<FakeGRPCService::Call> FakeGRPCService::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace brimsel::fakeservice

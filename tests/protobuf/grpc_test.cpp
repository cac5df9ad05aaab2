// The generated stub of the username lookup against an in-process server.
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "org/signal/chat/account.grpc.pb.h"

namespace {

namespace account = org::signal::chat::account;
namespace common = org::signal::chat::common;

// Answers from the hash alone. A length other than 32 gives INVALID_ARGUMENT. Thirty-two zero
// bytes give the not_found arm. Any other hash gives an ACI identifier whose uuid is the hash's
// first 16 bytes.
class FakeAccounts final : public account::AccountsAnonymous::Service {
 public:
  grpc::Status LookupUsernameHash(grpc::ServerContext*, const account::LookupUsernameHashRequest* request,
                                  account::LookupUsernameHashResponse* response) override {
    // The length is checked first, so a 31-byte all-zero hash is INVALID_ARGUMENT, not not_found.
    if (request->username_hash().size() != 32) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "username hash must be 32 bytes");
    }
    if (request->username_hash() == std::string(32, '\0')) {
      response->mutable_not_found();
      return grpc::Status::OK;
    }
    auto* id = response->mutable_service_identifier();
    id->set_identity_type(common::IDENTITY_TYPE_ACI);
    // For example, 32 bytes of 0x07 give a uuid of 16 bytes of 0x07, which the first case expects.
    id->set_uuid(request->username_hash().substr(0, 16));
    return grpc::Status::OK;
  }
};

TEST(Grpc, UsernameLookupThroughTheStub) {
  FakeAccounts service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  // No listening port is added; the stub reaches the server only through InProcessChannel.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = account::AccountsAnonymous::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  struct Case {
    std::string hash;
    grpc::StatusCode status;
    // On a failed call the response is left empty, so the INVALID_ARGUMENT case expects
    // RESPONSE_NOT_SET.
    account::LookupUsernameHashResponse::ResponseCase arm;
  };
  const Case cases[] = {
      {std::string(32, '\x07'), grpc::StatusCode::OK, account::LookupUsernameHashResponse::kServiceIdentifier},
      {std::string(32, '\0'), grpc::StatusCode::OK, account::LookupUsernameHashResponse::kNotFound},
      {std::string(31, '\x07'), grpc::StatusCode::INVALID_ARGUMENT, account::LookupUsernameHashResponse::RESPONSE_NOT_SET},
  };
  for (const Case& c : cases) {
    // A ClientContext serves a single call, so each case makes its own.
    grpc::ClientContext ctx;
    account::LookupUsernameHashRequest request;
    request.set_username_hash(c.hash);
    account::LookupUsernameHashResponse response;
    grpc::Status status = stub->LookupUsernameHash(&ctx, request, &response);
    EXPECT_EQ(status.error_code(), c.status) << status.error_message();
    EXPECT_EQ(response.response_case(), c.arm);
    if (c.arm == account::LookupUsernameHashResponse::kServiceIdentifier) {
      EXPECT_EQ(response.service_identifier().identity_type(), common::IDENTITY_TYPE_ACI);
      EXPECT_EQ(response.service_identifier().uuid(), std::string(16, '\x07'));
    }
  }
  // Stops the server before it and the service it points to go out of scope.
  server->Shutdown();
}

}  // namespace

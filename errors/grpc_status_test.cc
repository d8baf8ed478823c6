/*
 * Tests the way of a coded error through a gRPC status and back, and the choice of the gateway's
 * HTTP status. Most cases build a status with GRPCStatus or StatusWithDetails, then decode it with
 * FromGRPCStatus, StatusToError or CustomErrorHandler. Decoding goes through the process-wide
 * registry that NewBrevaneError fills, so a code has to be declared before a status naming it is
 * decoded, and each declaration outlives the test that made it.
 */
#include "errors/grpc_status.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "google/rpc/status.pb.h"
#include "internal/core/testing.h"
#include "logger/testutil.h"

namespace ostrel::errors {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Declared once, on first use, and never destroyed. Tests that expect E20002 to resolve call this
// while building their status, which puts the registration ahead of the lookup.
const CodedError& ErrNotFound() {
  static const auto* e = new CodedError(NewBrevaneError("E20002", 5, 404, "not found"));
  return *e;
}

// Copies the protobuf map into a vector of pairs. The map's iteration order is unspecified, so
// callers compare without regard to order.
std::vector<std::pair<std::string, std::string>> Metadata(const google::rpc::ErrorInfo& info) {
  return {info.metadata().begin(), info.metadata().end()};
}

google::rpc::Status Details(const grpc::Status& st) {
  google::rpc::Status out;
  EXPECT_TRUE(out.ParseFromString(st.error_details()));
  return out;
}

TEST(GRPCStatus, ErrorInfo) {
  google::rpc::ErrorInfo info = ErrorInfo(*ErrNotFound().Msg("m"), "id-1");
  EXPECT_EQ(info.reason(), "id-1");
  EXPECT_EQ(info.domain(), "E20002");
  EXPECT_THAT(Metadata(info), UnorderedElementsAre(Pair("msg", "m"), Pair("brevane-http-statuscode", "404")));
}

TEST(GRPCStatus, CarriesDescriptionAndOneDetail) {
  grpc::Status st = GRPCStatus(*ErrNotFound().Msg("object a:b"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  // The object's name must not show up in the message: the status says "not found" and "object
  // a:b" stays in the metadata.
  EXPECT_EQ(st.error_message(), "not found");
  google::rpc::Status d = Details(st);
  EXPECT_EQ(d.code(), 5);
  ASSERT_EQ(d.details_size(), 1);
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(d.details(0).UnpackTo(&info));
  EXPECT_EQ(info.reason(), "");
  EXPECT_EQ(info.domain(), "E20002");
}

TEST(GRPCStatus, RoundTripKeepsDetail) {
  auto back = FromGRPCStatus(GRPCStatus(*ErrNotFound().Msg("object a:b")));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message(), "E20002 not found: object a:b");
  // The HTTP status entry comes back as ordinary data, because decoding copies the whole metadata.
  EXPECT_THAT((*back)->Data(), UnorderedElementsAre(Pair("msg", "object a:b"), Pair("brevane-http-statuscode", "404")));
  EXPECT_FALSE(back->SameAs(ErrNotFound()));
  // Decoding refines a copy, so the sender's data must not leak into the shared declaration.
  EXPECT_TRUE(ErrNotFound()->Data().empty());
}

TEST(FromGRPCStatus, WithoutDetails) {
  auto got = FromGRPCStatus(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "E00000 an unknown error has occurred: boom");
  auto empty = FromGRPCStatus(grpc::Status(grpc::StatusCode::INTERNAL, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->message(), "E00000 an unknown error has occurred");
  // Details that do not parse count as none.
  auto garbage = FromGRPCStatus(grpc::Status(grpc::StatusCode::INTERNAL, "x", "\xff\xff\xff"));
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ((*garbage)->Code(), "E00000");
}

// Two different ways to get none: a detail of another type leaves the loop without a match, and an
// ErrorInfo naming the undeclared E77777 stops at the registry lookup.
TEST(FromGRPCStatus, DetailsWithoutKnownErrorInfoGiveNone) {
  google::rpc::Status other;
  other.set_code(5);
  google::rpc::Status nested;  // some detail that is not an ErrorInfo
  other.add_details()->PackFrom(nested);
  EXPECT_FALSE(FromGRPCStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "x", other.SerializeAsString())).has_value());

  google::rpc::ErrorInfo info;
  info.set_domain("E77777");
  auto st = StatusWithDetails(grpc::StatusCode::NOT_FOUND, "x", info);
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(FromGRPCStatus(*st).has_value());
}

TEST(FromGRPCStatus, DuplicateDeclarationsResolveToTheLast) {
  struct Decl {
    std::string code;
    uint32_t grpc;
    int http;
    std::string text;
  };
  // In declaration order: the first of each pair is replaced by the second.
  const Decl decls[] = {
      {"E20041", 3, 400, "directory table text"},
      {"E20041", 3, 400, "object invalid argument"},
      {"E20052", 6, 409, "directory table text"},
      {"E20052", 6, 409, "key already exists"},
      {"E20050", 9, 412, "database layer text"},
      {"E20050", 9, 412, "relation identifier no complete object identifier"},
  };
  std::vector<CodedError> declared;
  for (const auto& d : decls) declared.push_back(NewBrevaneError(d.code, d.grpc, d.http, d.text));
  // Visits the second of each pair and sends the first. For i = 1 the status carries "directory
  // table text", yet the decoded error must say "object invalid argument", since only the code is
  // looked up. Both records of a pair share their gRPC and HTTP codes, so the description alone
  // tells which one was found.
  for (size_t i = 1; i < declared.size(); i += 2) {
    auto back = UnwrapBrevaneError(*StatusToError(GRPCStatus(*declared[i - 1])));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->Description(), decls[i].text);
    EXPECT_EQ((*back)->GRPCCode(), decls[i].grpc);
    EXPECT_EQ((*back)->HTTPCode(), decls[i].http);
  }
}

TEST(StatusToError, OnlyFailures) {
  EXPECT_FALSE(StatusToError(grpc::Status::OK).has_value());
  auto e = StatusToError(GRPCStatus(*ErrNotFound().Msg("m")));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "rpc error: code = NotFound desc = not found");
  // The coded error must still be found when the status error sits beneath a wrapper, and its text
  // then leaves out the wrapper's.
  auto coded = UnwrapBrevaneError(Wrap(*e, "calling the directory"));
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(coded->message(), "E20002 not found: m");
}

TEST(CustomErrorHandler, ChoosesTheCodedHTTPStatus) {
  CodedError precondition = NewBrevaneError("E99412", 9, 412, "precondition");
  // gRPC code 9 maps to 400 by the standard table; the coded error asks for 412.
  EXPECT_EQ(CustomErrorHandler(Context::Background(), GRPCStatus(*precondition)), 412);
  EXPECT_EQ(CustomErrorHandler(Context::Background(), grpc::Status(grpc::StatusCode::NOT_FOUND, "plain")),
            std::nullopt);

  auto out = std::make_shared<logger::CaptureWriter>();
  logger::Config cfg;
  cfg.Prod = true;
  Context ctx = logger::WithContext(Context::Background(), logger::NewLogger(out, out, cfg));
  // The first two values hold no digits and "12x" has a trailing letter; "99" and "600" parse but
  // lie just outside 100 to 599; the last overflows int64_t.
  for (std::string bad : {"four hundred", "", "12x", "99", "600", "99999999999999999999"}) {
    // Emptied on each round so that the count of one below covers this value alone.
    out->Clear();
    google::rpc::ErrorInfo info;
    // E99412 is declared with HTTP status 412, yet the expected answer is none: a bad entry does
    // not fall back to the declaration.
    info.set_domain("E99412");
    (*info.mutable_metadata())["brevane-http-statuscode"] = bad;
    auto st = StatusWithDetails(grpc::StatusCode::FAILED_PRECONDITION, "x", info);
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(CustomErrorHandler(ctx, *st), std::nullopt) << bad;
    ASSERT_THAT(out->lines(), SizeIs(1)) << bad;
    EXPECT_THAT(out->lines()[0], HasSubstr(R"("level":"error")"));
    EXPECT_THAT(out->lines()[0], HasSubstr("Failed to detect http status code associated with this BrevaneError"));
  }

  // A later detail with a good value is still used after a bad one.
  google::rpc::Status two;
  two.set_code(9);
  // Neither detail sets a domain, so the 409 can come only from the metadata.
  google::rpc::ErrorInfo bad, good;
  (*bad.mutable_metadata())["brevane-http-statuscode"] = "x";
  (*good.mutable_metadata())["brevane-http-statuscode"] = "409";
  two.add_details()->PackFrom(bad);
  two.add_details()->PackFrom(good);
  EXPECT_EQ(CustomErrorHandler(ctx, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "x", two.SerializeAsString())),
            409);
}

}  // namespace
}  // namespace ostrel::errors

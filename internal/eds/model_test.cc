/*
 * Drives the model service through in-memory message streams and compares the stored manifest with
 * the model held in memory. Uploads go through the streaming call, downloads come back as the list
 * of messages sent, and the etag tells whether the stored manifest changed. The cases cover chunk
 * limits, updates refused because of stored instances, deletion, and concurrent uploads, after
 * which the held model has to match the last commit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/eds/ds.h"
#include "internal/eds/testutil.h"

namespace ostrel::eds::v3 {
namespace {

using namespace ostrel::directory;  // NOLINT
using eds::testing::DirectoryFixture;
using eds::testing::MemoryStream;
using eds::testing::RecordingCall;
using eds::testing::WithMetadata;

std::string CodeOf(const Status& st) {
  if (st) return "ok";
  auto c = errors::UnwrapBrevaneError(st.error());
  return c ? (*c)->Code() : st.error().message();
}

// A body of exactly n bytes that loads: the manifest padded with a YAML comment.
std::string Padded(size_t n) {
  std::string body = eds::testing::kManifest;
  body += "#";
  // The size n has to exceed the manifest's length, or the result is longer than n. The manifest
  // must end in white space, since YAML takes # for a comment only after it.
  if (body.size() < n) body.append(n - body.size(), 'x');
  return body;
}

class EdsModel : public ::testing::Test {
 protected:
  struct Got {
    Status st;
    std::vector<GetManifestResponse> msgs;
  };
  Got GetManifest(const std::string& header) {
    RecordingCall call;
    Context ctx = header.empty() ? Context() : WithMetadata(&call, {{"brevane-manifest-request", header}});
    MemoryStream raw;
    wire::Stream<GetManifestRequest, GetManifestResponse> stream(raw);
    Got g;
    g.st = fx_->model().GetManifest(ctx, GetManifestRequest(), stream);
    // Messages are collected even when the call failed, so a test sees what had gone out before
    // the error.
    for (const auto& m : raw.out) {
      GetManifestResponse r;
      r.ParseFromString(m);
      g.msgs.push_back(r);
    }
    return g;
  }
  Status Upload(const std::vector<std::string>& pieces) {
    MemoryStream raw;
    for (const auto& p : pieces) {
      SetManifestRequest r;
      r.mutable_body()->set_data(p);
      raw.in.push_back(r.SerializeAsString());
    }
    wire::Stream<SetManifestRequest, SetManifestResponse> stream(raw);
    auto st = fx_->model().SetManifest(Context(), stream);
    // The answer goes out only after the manifest was stored.
    EXPECT_EQ(raw.out.size(), st ? 1u : 0u);
    return st;
  }
  std::string StoredEtag() {
    auto g = GetManifest("metadata-only");
    return g.msgs.empty() ? "" : g.msgs[0].metadata().etag();
  }

  std::unique_ptr<DirectoryFixture> fx_ = std::make_unique<DirectoryFixture>(nullptr);
};

TEST_F(EdsModel, NewStoreHasOnlyEmptyMetadata) {
  auto plain = GetManifest("");
  ASSERT_TRUE(plain.st);
  ASSERT_EQ(plain.msgs.size(), 1u);
  EXPECT_TRUE(plain.msgs[0].has_metadata());
  EXPECT_EQ(plain.msgs[0].metadata().etag(), "");
  EXPECT_FALSE(plain.msgs[0].metadata().has_updated_at());
  auto model = GetManifest("model-only");
  EXPECT_EQ(CodeOf(model.st), "E20002");
  // The metadata goes out before the model is looked up, so one message arrives although the call
  // fails.
  EXPECT_EQ(model.msgs.size(), 1u);
}

TEST_F(EdsModel, BodiesTravelInChunksAndEtagsIgnoreThem) {
  const std::string body = Padded(kMaxChunkSize + 1);
  ASSERT_TRUE(Upload({body.substr(0, kMaxChunkSize), body.substr(kMaxChunkSize)}));
  const std::string etag = StoredEtag();
  EXPECT_EQ(etag, ManifestEtag(body));
  auto got = GetManifest("");
  ASSERT_TRUE(got.st);
  // Metadata first, then the 65537 bytes as one chunk of 65536 and one of 1.
  ASSERT_EQ(got.msgs.size(), 3u);
  EXPECT_EQ(got.msgs[1].body().data().size(), kMaxChunkSize);
  EXPECT_EQ(got.msgs[2].body().data().size(), 1u);
  // One piece, many pieces: one etag.
  ASSERT_TRUE(Upload({body.substr(0, 10), body.substr(10, 1000), body.substr(1010)}));
  EXPECT_EQ(StoredEtag(), etag);

  auto exact = Padded(kMaxChunkSize);
  ASSERT_TRUE(Upload({exact}));
  // At exactly the limit one chunk is enough and no empty one follows: metadata and body make 2.
  EXPECT_EQ(GetManifest("").msgs.size(), 2u);
  auto st = Upload({Padded(kMaxChunkSize + 1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "E20015 invalid argument: data size exceeds max chunk size of 65536 bytes");
  EXPECT_EQ(StoredEtag(), ManifestEtag(exact));

  // Header values: the model follows only when asked for; other spellings count as absent.
  auto with = GetManifest("with-model");
  ASSERT_TRUE(with.st);
  ASSERT_EQ(with.msgs.size(), 3u);
  EXPECT_TRUE(with.msgs[2].has_model());
  EXPECT_TRUE(with.msgs[2].model().fields().count("types"));
  // This and the next call give 2 messages for different reasons: the unknown spelling gets
  // metadata and body, the exact one metadata and model.
  EXPECT_EQ(GetManifest("Model-Only").msgs.size(), 2u);
  EXPECT_EQ(GetManifest("model-only").msgs.size(), 2u);
  EXPECT_EQ(GetManifest("metadata-only").msgs.size(), 1u);
}

TEST_F(EdsModel, UpdatesThatOrphanInstancesAreRefused) {
  ASSERT_TRUE(Upload({eds::testing::kManifest}));
  fx_->Rel("doc", "d1", "owner", "user", "ann");
  const std::string before = StoredEtag();
  const std::string withoutOwner = R"(
model:
  version: 3
types:
  user: {}
  doc:
    relations:
      viewer: user
)";
  EXPECT_EQ(CodeOf(Upload({withoutOwner})), "E20005");
  EXPECT_EQ(StoredEtag(), before);
  EXPECT_TRUE(fx_->dir().Store()->MC()->RelationExists("doc", "owner"));
  EXPECT_EQ(CodeOf(Upload({})), "E20005");  // the empty manifest drops every type
  EXPECT_EQ(CodeOf(Upload({"types: [broken"})), "E20015");

  // Deleting the manifest removes every instance, stores the empty model and holds it at once.
  DeleteManifestResponse resp;
  // Deletion skips the test against stored instances that refused the empty upload, because it
  // removes them in the same transaction.
  ASSERT_TRUE(fx_->model().DeleteManifest(Context(), DeleteManifestRequest(), &resp));
  // The start value of the etag hash: an empty body mixes in no byte. It differs from the empty
  // etag of a store that has had no manifest yet.
  EXPECT_EQ(StoredEtag(), "14695981039346656037");
  EXPECT_FALSE(fx_->dir().Store()->MC()->ObjectExists("doc"));
  auto model = GetManifest("model-only");
  // Succeeds, unlike on a new store, because deletion stores an empty model.
  ASSERT_TRUE(model.st);
  ASSERT_EQ(model.msgs.size(), 2u);
  EXPECT_TRUE(model.msgs[1].model().fields().at("types").struct_value().fields().empty());
  ds::Relation r;
  EXPECT_TRUE(fx_->dir().Store()->View([&](vornkv::Tx& tx) -> Status {
    auto rels = bdb::Scan(Context(), tx, bdb::RelationsObjPath(), "");
    EXPECT_TRUE(rels && rels->empty());
    return OkStatus();
  }));
  // Writes now validate against the empty model.
  SetObjectRequest obj;
  obj.mutable_object()->set_type("user");
  obj.mutable_object()->set_id("ann");
  SetObjectResponse oresp;
  EXPECT_EQ(CodeOf(fx_->writer().SetObject(Context(), obj, &oresp)), "E20026");
  // The empty manifest goes through when nothing stands in its way.
  EXPECT_TRUE(Upload({}));
}

TEST_F(EdsModel, HeldModelFollowsTheLastCommittedManifest) {
  // Two manifests uploaded at once: whichever committed last is both stored and held.
  const std::string a = std::string(eds::testing::kManifest) + "#a\n";
  const std::string b = std::string(eds::testing::kManifest) + "#b\n";
  for (int round = 0; round < 10; ++round) {
    // The commit and the update of the held model have to happen under one lock. Otherwise a could
    // commit first, b commit and be held, and a be held last, leaving b's etag in the file and a's
    // in memory. Repeated rounds let the threads interleave differently.
    std::thread t1([&] { EXPECT_TRUE(fx_->model().ApplyManifest(Context(), a)); });
    std::thread t2([&] { EXPECT_TRUE(fx_->model().ApplyManifest(Context(), b)); });
    t1.join();
    t2.join();
    auto held = fx_->dir().Store()->MC()->GetMetadata();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->etag, StoredEtag());
  }
  // And so does a restart: the stored model is loaded with the same metadata.
  const std::string stored = StoredEtag();
  // Replaces the held model with the one read from the database, which was stored with its etag
  // inside.
  ASSERT_TRUE(fx_->dir().Store()->LoadModel());
  EXPECT_EQ(fx_->dir().Store()->MC()->GetMetadata()->etag, stored);
}

}  // namespace
}  // namespace ostrel::eds::v3

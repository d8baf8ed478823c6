// A writer killed in the middle of its writes loses none that it acknowledged.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "internal/eds/testutil.h"

namespace ostrel::eds {
namespace {

using namespace ostrel::directory;  // NOLINT

// Depends on i alone, so the parent can rebuild what the child wrote from the number it received.
// Objects repeat and subjects do not: Rel(9) is user u9 as viewer of doc d2.
SetRelationRequest Rel(int i) {
  SetRelationRequest req;
  auto* r = req.mutable_relation();
  r->set_object_type("doc");
  r->set_object_id("d" + std::to_string(i % 7));
  r->set_relation("viewer");
  r->set_subject_type("user");
  r->set_subject_id("u" + std::to_string(i));
  return req;
}

TEST(EdsCrash, KilledWriterKeepsEveryAcknowledgedWrite) {
  eds::testing::TempDir tmp;
  eds::directory::Config cfg;
  cfg.DBPath = tmp.File("directory.db");
  {
    // Closed again before the fork, because the child opens the same file and would otherwise wait
    // for its lock.
    auto d = eds::directory::Directory::Build(cfg, logger::Logger());
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Model3()->ApplyManifest(Context(), eds::testing::kManifest));
    (*d)->Close();
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves through _exit, so it never runs the test framework's own shutdown. The
    // codes 2, 3 and 4 tell which step failed.
    auto d = eds::directory::Directory::Build(cfg, logger::Logger());
    if (!d) ::_exit(2);
    for (int i = 0;; ++i) {
      SetRelationResponse resp;
      if (!(*d)->Writer3()->SetRelation(Context(), Rel(i), &resp)) ::_exit(3);
      // Sent only after SetRelation has succeeded, so a number in the pipe is an acknowledged
      // write. A write this small to a pipe is not split.
      if (::write(fds[1], &i, sizeof(i)) != sizeof(i)) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // With the parent's write end closed, read reports the end once the child is gone, so neither
  // loop can hang on a dead child.
  std::set<int> acked;
  int i = 0;
  while (acked.size() < 150 && ::read(fds[0], &i, sizeof(i)) == sizeof(i)) acked.insert(i);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  while (::read(fds[0], &i, sizeof(i)) == sizeof(i)) acked.insert(i);
  ::close(fds[0]);
  // Includes the numbers drained after the kill: they were acknowledged before the child died and
  // count as well.
  ASSERT_GE(acked.size(), 150u);

  auto d = eds::directory::Directory::Build(cfg, logger::Logger());
  ASSERT_TRUE(d) << d.error().message();
  for (int a : acked) {
    const SetRelationRequest written = Rel(a);
    const auto& r = written.relation();
    GetRelationRequest req;
    req.set_object_type(r.object_type());
    req.set_object_id(r.object_id());
    req.set_relation(r.relation());
    req.set_subject_type(r.subject_type());
    req.set_subject_id(r.subject_id());
    GetRelationResponse resp;
    EXPECT_TRUE((*d)->Reader3()->GetRelation(Context(), req, &resp)) << a;
    // And its twin under the subject-first key.
    GetRelationsRequest sub;
    sub.set_subject_type("user");
    sub.set_subject_id(r.subject_id());
    GetRelationsResponse rels;
    ASSERT_TRUE((*d)->Reader3()->GetRelations(Context(), sub, &rels));
    // Exactly one, since each subject occurs in one write; for u1 this also shows that u10 is not
    // matched.
    EXPECT_EQ(rels.results_size(), 1) << a;
  }
  (*d)->Close();
}

}  // namespace
}  // namespace ostrel::eds

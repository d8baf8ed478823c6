/*
 * Turns calls to a directory's services away before they reach the implementation, according to
 * whether the directory currently mirrors a remote one. State condenses its lock-protected fields
 * into two atomic flags, which the guard classes consult at the start of the calls they restrict;
 * an OK result passes the call on unchanged, anything else is returned as the answer. The guards
 * hold the same State through shared pointers, so a later Follow, CopyCommitted or Unfollow takes
 * effect on the next call without rebuilding them. The public Guard functions at the end wrap each
 * service in its matching guard.
 */
#include "internal/eds/replica.h"

#include "brevane/directory/pkg/derr/derr.h"

namespace ostrel::eds::replica {

namespace api = ostrel::directory;

const errors::CodedError& ErrReadOnlyCopy() { return directory::derr::ErrReadOnlyCopy(); }

const errors::CodedError& ErrCopyIncomplete() { return directory::derr::ErrCopyIncomplete(); }

// Replaces the source and derives both flags under one lock, so a concurrent CopyCommitted cannot
// have its result overwritten by a value computed from an older complete_.
void State::Follow(std::string source, bool complete) {
  ostrel::MutexLock lock(mu_);
  source_ = std::move(source);
  // Completeness only ever goes from false to true: after CopyCommitted, Follow(source, false)
  // still yields true || false = true and reads stay open. On a fresh State the same call leaves
  // it false, and reads are refused until CopyCommitted.
  complete_ = complete_ || complete;
  // Readers load the flags without the mutex, so a call may run between these two stores. Each
  // check loads just one flag and so never depends on the pair changing together.
  following_.store(true, std::memory_order_release);
  reads_refused_.store(!complete_, std::memory_order_release);
}

// Opens both reads and writes, but keeps complete_ and source_. A later Follow therefore remembers
// a copy that was committed earlier, and a Writable call that is already past its flag check still
// has a name to report.
void State::Unfollow() {
  ostrel::MutexLock lock(mu_);
  following_.store(false, std::memory_order_release);
  reads_refused_.store(false, std::memory_order_release);
}

// Opens reads only; following_ is untouched, so writes stay refused while the copy follows. Called
// while not following, it still records completeness for the next Follow.
void State::CopyCommitted() {
  ostrel::MutexLock lock(mu_);
  complete_ = true;
  reads_refused_.store(false, std::memory_order_release);
}

// The usual case of a directory that follows nothing costs one atomic load and no lock. The mutex
// is taken only to read source_ for the message, and the flag is not checked again: if Unfollow
// runs in between, this one call is still refused.
Status State::Writable() const {
  if (!following_.load(std::memory_order_acquire)) return OkStatus();
  ostrel::MutexLock lock(mu_);
  return Unexpected(ErrReadOnlyCopy().Msgf(
      "this directory is kept in step with the remote directory %s by the directory synchronisation, which "
      "would undo this change: write to %s instead",
      source_, source_));
}

// The slow path of Readable, which has already seen the refusal flag. It does not look at the flag
// again, so it returns an error whatever the state is by now.
Status State::Unreadable() const {
  ostrel::MutexLock lock(mu_);
  return Unexpected(ErrCopyIncomplete().Msgf(
      "no complete copy of the remote directory %s yet: the first synchronisation has not finished", source_));
}

namespace {

// Checks Readable once on entry to each method, permission checks included: without a full copy, a
// missing relation would look like a denial instead of an unavailable service. A call that has
// passed the check runs to its end even if the state changes meanwhile.
class Reader final : public api::ReaderServer {
 public:
  Reader(std::shared_ptr<api::ReaderServer> impl, std::shared_ptr<const State> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  Status GetObject(const Context& ctx, const api::GetObjectRequest& req, api::GetObjectResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->GetObject(ctx, req, resp);
  }
  Status GetObjectMany(const Context& ctx, const api::GetObjectManyRequest& req,
                       api::GetObjectManyResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->GetObjectMany(ctx, req, resp);
  }
  Status GetObjects(const Context& ctx, const api::GetObjectsRequest& req, api::GetObjectsResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->GetObjects(ctx, req, resp);
  }
  Status GetRelation(const Context& ctx, const api::GetRelationRequest& req, api::GetRelationResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->GetRelation(ctx, req, resp);
  }
  Status GetRelations(const Context& ctx, const api::GetRelationsRequest& req,
                      api::GetRelationsResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->GetRelations(ctx, req, resp);
  }
  Status Check(const Context& ctx, const api::CheckRequest& req, api::CheckResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->Check(ctx, req, resp);
  }
  Status Checks(const Context& ctx, const api::ChecksRequest& req, api::ChecksResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->Checks(ctx, req, resp);
  }
  Status CheckPermission(const Context& ctx, const api::CheckPermissionRequest& req,
                         api::CheckPermissionResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->CheckPermission(ctx, req, resp);
  }
  Status CheckRelation(const Context& ctx, const api::CheckRelationRequest& req,
                       api::CheckRelationResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->CheckRelation(ctx, req, resp);
  }
  Status GetGraph(const Context& ctx, const api::GetGraphRequest& req, api::GetGraphResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Readable());
    return impl_->GetGraph(ctx, req, resp);
  }

 private:
  std::shared_ptr<api::ReaderServer> impl_;
  std::shared_ptr<const State> state_;
};

// Deletes are refused just like sets, since the next synchronisation would bring the deleted entry
// back. The implementation is not touched on refusal, so nothing is partly written.
class Writer final : public api::WriterServer {
 public:
  Writer(std::shared_ptr<api::WriterServer> impl, std::shared_ptr<const State> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  Status SetObject(const Context& ctx, const api::SetObjectRequest& req, api::SetObjectResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->SetObject(ctx, req, resp);
  }
  Status DeleteObject(const Context& ctx, const api::DeleteObjectRequest& req,
                      api::DeleteObjectResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->DeleteObject(ctx, req, resp);
  }
  Status SetRelation(const Context& ctx, const api::SetRelationRequest& req, api::SetRelationResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->SetRelation(ctx, req, resp);
  }
  Status DeleteRelation(const Context& ctx, const api::DeleteRelationRequest& req,
                        api::DeleteRelationResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->DeleteRelation(ctx, req, resp);
  }

 private:
  std::shared_ptr<api::WriterServer> impl_;
  std::shared_ptr<const State> state_;
};

class Model final : public api::ModelServer {
 public:
  Model(std::shared_ptr<api::ModelServer> impl, std::shared_ptr<const State> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  // Deliberately asks neither check, so the manifest can be read even before the first complete
  // copy.
  Status GetManifest(const Context& ctx, const api::GetManifestRequest& req,
                     api::wire::Stream<api::GetManifestRequest, api::GetManifestResponse>& stream) override {
    return impl_->GetManifest(ctx, req, stream);
  }
  Status SetManifest(const Context& ctx,
                     api::wire::Stream<api::SetManifestRequest, api::SetManifestResponse>& stream) override {
    // The refusal comes before the stream is handed on, so no part of an uploaded manifest reaches
    // the implementation.
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->SetManifest(ctx, stream);
  }
  Status DeleteManifest(const Context& ctx, const api::DeleteManifestRequest& req,
                        api::DeleteManifestResponse* resp) override {
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->DeleteManifest(ctx, req, resp);
  }

 private:
  std::shared_ptr<api::ModelServer> impl_;
  std::shared_ptr<const State> state_;
};

class Importer final : public api::ImporterServer {
 public:
  Importer(std::shared_ptr<api::ImporterServer> impl, std::shared_ptr<const State> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  Status Import(const Context& ctx, api::wire::Stream<api::ImportRequest, api::ImportResponse>& stream) override {
    // Asked once for the whole import, not per message: an import that has started is not stopped
    // here when Follow is called midway.
    OSTREL_RETURN_IF_ERROR(state_->Writable());
    return impl_->Import(ctx, stream);
  }

 private:
  std::shared_ptr<api::ImporterServer> impl_;
  std::shared_ptr<const State> state_;
};

// Guard is named by the caller and Impl is deduced from the pointer, so the result converts back
// to the service interface. The state must not be null, because the guards dereference it without
// a check.
template <class Guard, class Impl>
std::shared_ptr<Impl> Wrap(std::shared_ptr<Impl> impl, std::shared_ptr<const State> state) {
  // An absent implementation stays absent: the host answers its methods as not implemented.
  if (impl == nullptr) return nullptr;
  return std::make_shared<Guard>(std::move(impl), std::move(state));
}

}  // namespace

std::shared_ptr<api::ReaderServer> GuardReader(std::shared_ptr<api::ReaderServer> impl,
                                               std::shared_ptr<const State> state) {
  return Wrap<Reader>(std::move(impl), std::move(state));
}
std::shared_ptr<api::WriterServer> GuardWriter(std::shared_ptr<api::WriterServer> impl,
                                               std::shared_ptr<const State> state) {
  return Wrap<Writer>(std::move(impl), std::move(state));
}
std::shared_ptr<api::ModelServer> GuardModel(std::shared_ptr<api::ModelServer> impl,
                                             std::shared_ptr<const State> state) {
  return Wrap<Model>(std::move(impl), std::move(state));
}
std::shared_ptr<api::ImporterServer> GuardImporter(std::shared_ptr<api::ImporterServer> impl,
                                                   std::shared_ptr<const State> state) {
  return Wrap<Importer>(std::move(impl), std::move(state));
}

}  // namespace ostrel::eds::replica

/*
 * Walks the records of one bucket whose keys begin with a prefix and yields them as raw pairs,
 * decoded relations, a yes or no, or pooled identifiers. Functions given a path resolve it to a
 * bucket within the caller's transaction, then seek a cursor and stop at the first key without the
 * prefix, which relies on keys coming in order. RawScanIterator leaves the stepping to its caller,
 * while Scan and ScanWithFilter run the loop themselves.
 */
#include <cstring>

#include "internal/core/protowire.h"
#include "internal/eds/bdb.h"

namespace ostrel::eds::bdb {

namespace {

bool HasPrefix(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0;
}

Result<vornkv::Bucket*> ScanBucket(vornkv::Tx& tx, const Path& path) {
  auto b = SetBucket(tx, path);
  if (!b) return Unexpected(Wrap(b.error(), "path [%s]", PathString(path)));
  return *b;
}

}  // namespace

ScanOption WithPageSize(int32_t size) {
  return [size](ScanArgs& a) { a.pageSize = size; };
}
ScanOption WithPageToken(std::string token) {
  return [token = std::move(token)](ScanArgs& a) { a.startToken = token; };
}
ScanOption WithKeyFilter(std::string prefix) {
  return [prefix = std::move(prefix)](ScanArgs& a) { a.keyFilter = prefix; };
}

RawScanIterator::RawScanIterator(vornkv::Tx& tx, vornkv::Cursor c, ScanArgs args)
    : tx_(&tx), c_(std::move(c)), args_(std::move(args)) {}

Result<std::unique_ptr<RawScanIterator>> RawScanIterator::New(const Context&, vornkv::Tx& tx, const Path& path,
                                                              const std::vector<ScanOption>& opts) {
  ScanArgs args;
  for (const auto& o : opts) o(args);
  // Without a start token the walk begins at the filter itself. Starting at the bucket's first key
  // would end it at once: with keys "group:a" and "user:b" and filter "user:", Next would meet
  // "group:a" and return false.
  if (args.startToken.empty() && !args.keyFilter.empty()) args.startToken = args.keyFilter;
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, ScanBucket(tx, path));
  return std::unique_ptr<RawScanIterator>(new RawScanIterator(tx, b->Cursor(), std::move(args)));
}

bool RawScanIterator::Next() {
  vornkv::KeyValue kv;
  // Before the first call key_ says nothing yet, so init_ tells a cursor not yet positioned from
  // one that ran out.
  if (!init_) {
    kv = args_.startToken.empty() ? c_.First() : c_.Seek(args_.startToken);
    init_ = true;
  } else {
    if (key_.empty()) return false;  // already past the end
    kv = c_.Next();
  }
  key_ = kv.key;
  value_ = kv.value.value_or(std::string_view());
  if (key_.empty()) return false;
  return HasPrefix(key_, args_.keyFilter);
}

Status RawScanIterator::Delete() {
  // With no current key there is nothing to delete, and that counts as success.
  if (key_.empty()) return OkStatus();
  return c_.Delete();
}

Result<std::vector<Relation>> Scan(const Context&, vornkv::Tx& tx, const Path& path, std::string_view filter) {
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, ScanBucket(tx, path));
  std::vector<Relation> out;
  vornkv::Cursor c = b->Cursor();
  for (auto kv = c.Seek(filter); kv.ok() && HasPrefix(kv.key, filter); kv = c.Next()) {
    Relation r;
    // One record that fails to parse ends the scan with its error, and the relations gathered so
    // far are dropped.
    OSTREL_RETURN_IF_ERROR(Unmarshal(kv.value.value_or(std::string_view()), &r));
    out.push_back(std::move(r));
  }
  return out;
}

Result<bool> KeyPrefixExists(const Context&, vornkv::Tx& tx, const Path& path, std::string_view prefix) {
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, ScanBucket(tx, path));
  return KeyPrefixExists(*b, prefix);
}

bool KeyPrefixExists(vornkv::Bucket& b, std::string_view prefix) {
  vornkv::Cursor c = b.Cursor();
  auto kv = c.Seek(prefix);
  // One seek is enough: in key order, if the first key at or after the prefix lacks it, no later
  // key has it.
  return kv.ok() && HasPrefix(kv.key, prefix);
}

// Fills msg straight from the wire bytes. Fields absent from the input are left as they were, so
// msg must be clear on entry; after an error it may be partly filled.
Status DecodeRelationIdentifier(std::string_view bytes, RelationIdentifier* msg) {
  protowire::Reader r(bytes);
  auto bad = [] { return Unexpected(Error("proto: cannot parse invalid wire-format data (RelationIdentifier)")); };
  while (!r.done()) {
    uint64_t tag = 0;
    if (r.Varint(&tag) != protowire::Fault::kNone) return bad();
    // The low three bits are the wire type, the rest the field number: tag 18 is field 2 with type
    // 2, a length-delimited object_id.
    const uint64_t field = tag >> 3;
    const int wt = static_cast<int>(tag & 7);
    if (field == 0) return bad();
    if (wt != protowire::kBytes) {
      // Every field of these messages is a string; groups are no part of them.
      protowire::Fault f = protowire::Fault::kNone;
      // An unknown scalar field is skipped, but fields 1 to 6 must be strings: tag 56 (field 7,
      // varint) passes, tag 8 (field 1, varint) is refused.
      if (!r.SkipScalar(wt, &f) || f != protowire::Fault::kNone || (field >= 1 && field <= 6)) return bad();
      continue;
    }
    std::string_view s;
    if (r.Bytes(&s) != protowire::Fault::kNone) return bad();
    switch (field) {
      case 1:
        // assign replaces the old text, so a field that occurs twice keeps its last value.
        msg->mutable_object_type()->assign(s.data(), s.size());
        break;
      case 2:
        msg->mutable_object_id()->assign(s.data(), s.size());
        break;
      case 3:
        msg->mutable_relation()->assign(s.data(), s.size());
        break;
      case 4:
        msg->mutable_subject_type()->assign(s.data(), s.size());
        break;
      case 5:
        msg->mutable_subject_id()->assign(s.data(), s.size());
        break;
      case 6:
        msg->mutable_subject_relation()->assign(s.data(), s.size());
        break;
      default:
        break;
    }
  }
  return OkStatus();
}

Status ScanWithFilter(const Context&, vornkv::Tx& tx, const Path& path, std::string_view keyFilter,
                      const ValueFilter& valueFilter, azm::mempool::MessagePool& pool,
                      azm::mempool::RelationList* out) {
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, ScanBucket(tx, path));
  return ScanWithFilter(*b, keyFilter, valueFilter, pool, out);
}

// Appends matches to out, whose messages then belong to the caller until it puts them back in the
// pool. An empty valueFilter accepts every record under the prefix.
Status ScanWithFilter(vornkv::Bucket& b, std::string_view keyFilter, const ValueFilter& valueFilter,
                      azm::mempool::MessagePool& pool, azm::mempool::RelationList* out) {
  const size_t before = out->size();
  vornkv::Cursor c = b.Cursor();
  RelationIdentifier* spare = nullptr;
  for (auto kv = c.Seek(keyFilter); kv.ok() && HasPrefix(kv.key, keyFilter); kv = c.Next()) {
    RelationIdentifier* m = spare != nullptr ? spare : pool.Get();
    spare = nullptr;
    if (auto st = DecodeRelationIdentifier(kv.value.value_or(std::string_view()), m); !st) {
      pool.Put(m);
      // Undoes only this call's additions: if out came with 3 entries and 2 were added, those 2
      // return to the pool and the first 3 stay.
      for (size_t i = before; i < out->size(); ++i) pool.Put((*out)[i]);
      out->resize(before);
      return st;
    }
    if (!valueFilter || valueFilter(*m)) {
      out->push_back(m);
    } else {
      // The decoder does not reset fields, so a subject_relation left here could show up in the
      // next record.
      m->Clear();
      spare = m;  // reused for the next candidate
    }
  }
  if (spare != nullptr) pool.Put(spare);
  return OkStatus();
}

}  // namespace ostrel::eds::bdb

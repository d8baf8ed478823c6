#pragma once
// vornkv: an embedded single-file B+tree key-value store with nested buckets, cursors, one writer and
// many concurrent readers.
//
//   OSTREL_ASSIGN_OR_RETURN(auto db, vornkv::Open(path, 0600, nullptr));
//   OSTREL_RETURN_IF_ERROR(db->Update([](vornkv::Tx& tx) -> ostrel::Status {
//     OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("users"));
//     return b->Put("alice", "admin");
//   }));
//
// Keys and values handed out stay valid until their transaction ends.

#include "vornkv/bucket.h"
#include "vornkv/cursor.h"
#include "vornkv/db.h"
#include "vornkv/errors.h"
#include "vornkv/file.h"
#include "vornkv/tx.h"

/*
 * Defines the accessors of the engine's error values through one macro, which is undefined again
 * at the end. Each accessor hands out a reference to its own single Error.
 */
#include "vornkv/errors.h"

namespace vornkv {

// The Error is built on the first call, which the language makes safe across threads, and is never
// deleted, so the reference stays valid even while other statics are destroyed at exit.
#define VORNKV_SENTINEL(name, text)                          \
  const ostrel::Error& name() {                              \
    static const ostrel::Error* e = new ostrel::Error(text); \
    return *e;                                               \
  }

// The texts show up in output that tests compare: db_test.cc expects a log line ending in "error:
// timeout".
VORNKV_SENTINEL(ErrDatabaseNotOpen, "database not open")
VORNKV_SENTINEL(ErrInvalid, "invalid database")
VORNKV_SENTINEL(ErrInvalidMapping, "database isn't correctly mapped")
VORNKV_SENTINEL(ErrVersionMismatch, "version mismatch")
VORNKV_SENTINEL(ErrChecksum, "checksum error")
VORNKV_SENTINEL(ErrTimeout, "timeout")
VORNKV_SENTINEL(ErrTxNotWritable, "tx not writable")
VORNKV_SENTINEL(ErrTxClosed, "tx closed")
VORNKV_SENTINEL(ErrDatabaseReadOnly, "database is in read-only mode")
VORNKV_SENTINEL(ErrFreePagesNotLoaded, "free pages are not pre-loaded")
VORNKV_SENTINEL(ErrBucketNotFound, "bucket not found")
VORNKV_SENTINEL(ErrBucketExists, "bucket already exists")
VORNKV_SENTINEL(ErrBucketNameRequired, "bucket name required")
VORNKV_SENTINEL(ErrKeyRequired, "key required")
VORNKV_SENTINEL(ErrKeyTooLarge, "key too large")
VORNKV_SENTINEL(ErrValueTooLarge, "value too large")
VORNKV_SENTINEL(ErrMaxSizeReached, "database reached maximum size")
VORNKV_SENTINEL(ErrIncompatibleValue, "incompatible value")
VORNKV_SENTINEL(ErrSameBuckets, "the source and target are the same bucket")
VORNKV_SENTINEL(ErrDifferentDB, "the source and target buckets are in different database files")
VORNKV_SENTINEL(ErrBucketTooDeep, "bucket nesting too deep")
VORNKV_SENTINEL(ErrLockHeld, "lock held by another file handle")

#undef VORNKV_SENTINEL

}  // namespace vornkv

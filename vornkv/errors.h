#pragma once
// The engine's error values. Each is one process-wide Error, returned itself (or as the cause of a
// wrapping error) so that callers test for a kind with ostrel::Is(err, vornkv::ErrTimeout()).

#include "internal/core/error.h"

namespace vornkv {

const ostrel::Error& ErrDatabaseNotOpen();     // "database not open"
const ostrel::Error& ErrInvalid();             // "invalid database"
const ostrel::Error& ErrInvalidMapping();      // "database isn't correctly mapped"
const ostrel::Error& ErrVersionMismatch();     // "version mismatch"
const ostrel::Error& ErrChecksum();            // "checksum error"
const ostrel::Error& ErrTimeout();             // "timeout"
const ostrel::Error& ErrTxNotWritable();       // "tx not writable"
const ostrel::Error& ErrTxClosed();            // "tx closed"
const ostrel::Error& ErrDatabaseReadOnly();    // "database is in read-only mode"
const ostrel::Error& ErrFreePagesNotLoaded();  // "free pages are not pre-loaded"
const ostrel::Error& ErrBucketNotFound();      // "bucket not found"
const ostrel::Error& ErrBucketExists();        // "bucket already exists"
const ostrel::Error& ErrBucketNameRequired();  // "bucket name required"
const ostrel::Error& ErrKeyRequired();         // "key required"
const ostrel::Error& ErrKeyTooLarge();         // "key too large"
const ostrel::Error& ErrValueTooLarge();       // "value too large"
const ostrel::Error& ErrMaxSizeReached();      // "database reached maximum size"
const ostrel::Error& ErrIncompatibleValue();   // "incompatible value"
const ostrel::Error& ErrSameBuckets();         // "the source and target are the same bucket"
const ostrel::Error& ErrDifferentDB();         // "the source and target buckets are in different database files"
// Nested buckets deeper than kMaxBucketDepth are refused, so that every walk over them stays bounded.
const ostrel::Error& ErrBucketTooDeep();  // "bucket nesting too deep"

// Returned by File::TryLock when another holder has a conflicting lock.
const ostrel::Error& ErrLockHeld();  // "lock held by another file handle"

}  // namespace vornkv

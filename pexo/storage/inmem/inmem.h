#pragma once
// The in-memory store: the root document and the policy table in memory, one writer and many readers,
// a write transaction published at commit under an exclusive lock, and commit triggers told what
// changed. Documents are native data: plain values, and compact documents (util/doc.h) as bundles are
// read, which writes below them change copy on write, leaving what they do not touch compact.
//
// In policy-value mode (OptReturnASTValuesOnRead) written values are converted as policy values are
// (conversion errors fail the write) and kept in compact form; Read gives policy values (objects as lazy
// objects over the stored form), and triggers that skip data conversion get policy values.
#include <functional>
#include <memory>
#include <vector>

#include "pexo/storage/storage.h"

namespace pexo::storage::inmem {

struct Options {
  bool roundTripOnWrite = true;
  bool returnASTValuesOnRead = false;
};
using Opt = std::function<void(Options&)>;

// Written composite values are converted to plain form (a deep copy) when on, the default.
Opt OptRoundTripOnWrite(bool enabled);
// Policy-value mode when on (off by default); it turns the round trip on write off.
Opt OptReturnASTValuesOnRead(bool enabled);

std::unique_ptr<Store> New();
std::unique_ptr<Store> NewWithOpts(const std::vector<Opt>& opts);
// A store preloaded with `data` (an object) at the root.
std::unique_ptr<Store> NewFromObjectWithOpts(util::Native data, const std::vector<Opt>& opts);
inline std::unique_ptr<Store> NewFromObject(util::Native data) { return NewFromObjectWithOpts(std::move(data), {}); }

// Following a path through plain documents.
[[nodiscard]] ostrel::Result<util::Native> Ptr(const util::Native& doc, const Path& path, size_t from = 0);
[[nodiscard]] ostrel::Result<size_t> ValidateArrayIndex(const util::NativeList* arr, std::string_view seg,
                                                        const Path& whole);

}  // namespace pexo::storage::inmem

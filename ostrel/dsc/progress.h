#pragma once
// Progress and result lines of the compatibility data commands.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace ostrel::dsc {

// Whether standard output is a terminal: progress lines are written only there.
bool StdoutIsTerminal();

// The count of one record kind. Print overwrites the terminal's current line with the name and the
// count; it writes at most one line per interval (and always the first), so a fast transfer does not
// spend its time on the terminal.
class Item {
 public:
  explicit Item(std::string name, bool terminal = StdoutIsTerminal()) : name_(std::move(name)), terminal_(terminal) {}
  const std::string& Name() const { return name_; }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }
  void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  // "\33[2K\r%15s: %d" on a terminal; nothing elsewhere.
  void Print(std::ostream& out);

 private:
  std::string name_;
  bool terminal_;
  std::atomic<int64_t> value_{0};
  std::chrono::steady_clock::time_point last_{};
};

// Objects and relations.
class Counter {
 public:
  explicit Counter(bool terminal = StdoutIsTerminal())
      : terminal_(terminal), objects_("objects", terminal), relations_("relations", terminal) {}
  Item& Objects() { return objects_; }
  Item& Relations() { return relations_; }
  // The final counts, one line each ("%-9s : %d"), after clearing the progress line on a terminal.
  void Print(std::ostream& out) const;

 private:
  bool terminal_;
  Item objects_, relations_;
};

// The running count and rate of a long import or export, on one line of a terminal (standard error, so
// that data on standard output stays clean): "\33[2K\r<verb> %d objects, %d relations (%d/s)",
// rewritten at most every interval and first after one, so a short transfer shows none. Done clears
// it. Writes nothing when the stream is no terminal. Used by one thread. `interval` is the least time
// between two lines (and before the first).
class ProgressLine {
 public:
  ProgressLine(std::string verb, std::ostream& out, bool terminal,
               std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  void Object() { Tick(&objects_); }
  void Relation() { Tick(&relations_); }
  // Clears the line when one was written.
  void Done();
  int64_t objects() const { return objects_; }
  int64_t relations() const { return relations_; }

 private:
  void Tick(int64_t* count);
  const std::string verb_;
  std::ostream& out_;
  const bool terminal_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool shown_ = false;
  int64_t objects_ = 0, relations_ = 0;
};

// Whether standard error is a terminal: where ProgressLine writes.
bool StderrIsTerminal();

// What the importer service reported at the end of an import: records set, and records it refused.
struct ImportCounts {
  int64_t objects = 0, relations = 0, rejected = 0;
};

// ">>> exported %d objects and %d relations" and ">>> imported %d objects and %d relations, %d
// rejected": the closing lines of the import and export commands.
std::string ExportSummary(int64_t objects, int64_t relations);
std::string ImportSummary(const ImportCounts& c);

// "%-9s : %s - %s (%d)\n": "error", the message, the gRPC code's name and number.
std::string StatusLine(const std::string& msg, uint32_t code);
// "%-9s : %d (set:%d delete:%d error:%d)\n".
std::string CounterLine(const std::string& type, uint64_t recv, uint64_t set, uint64_t del, uint64_t error);

}  // namespace ostrel::dsc

#pragma once
// JSON array stream files: one JSON object whose single member holds an array of protocol-buffer
// messages, written one message at a time and read one message at a time:
//
//   {
//   "objects":
//   [
//   {...},{...}]
//   }
//
// The reader never holds more than one element in memory: it scans the input for the raw text of the
// next element and decodes that with the protocol-buffer JSON mapping.

#include <cstdio>
#include <istream>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "internal/core/result.h"

namespace ostrel::jsonstream {

// The end of the elements.
const Error& ErrEOF();  // "EOF"
// The kind of a read's error for an element with a member its message does not declare.
const Error& ErrUnknownField();  // "unknown field"

// The largest element, and the deepest nesting inside one, that a reader accepts.
inline constexpr size_t kMaxElement = size_t{16} << 20;
inline constexpr int kMaxDepth = 100;

class Writer {
 public:
  ~Writer();
  // Writes one element. The first failure is returned; the framing of the file is checked by Close.
  [[nodiscard]] Status Write(const google::protobuf::Message& msg);
  // Writes the closing of the array and the object and closes the file.
  [[nodiscard]] Status Close();

 private:
  friend Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, const std::string& key);
  std::FILE* f_ = nullptr;
  bool written_ = false;
  bool failed_ = false;
};

[[nodiscard]] Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, const std::string& key);

class Reader {
 public:
  // Fills `msg` with the next element, or ErrEOF at the end. An element with a member its message does
  // not declare fails with an error of kind ErrUnknownField ("unknown field in element N: ..."); reading
  // can go on after it.
  [[nodiscard]] Status Read(google::protobuf::Message* msg);
  void Close() {}
  const std::string& GetObjectType() const { return root_key_; }
  // The position (from 1) of the element last read.
  size_t Index() const { return index_; }

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(std::istream& in);
  explicit Reader(std::istream& in) : in_(in.rdbuf()) {}
  int Peek();
  Result<std::string> ReadKey();
  Result<std::string> RawValue();
  std::streambuf* in_;
  std::string root_key_;
  bool first_ = true;
  bool done_ = false;
  size_t index_ = 0;
};

// Reads the opening of the file. Fails with "unsupported file format" when the input is no object and
// "file does not contain a JSON array" when its member is no array.
[[nodiscard]] Result<std::unique_ptr<Reader>> NewReader(std::istream& in);

}  // namespace ostrel::jsonstream

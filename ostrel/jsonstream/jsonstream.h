#pragma once
// JSON array stream files: one JSON object whose single member holds an array of protocol-buffer
// messages, written one message at a time and read one message at a time:
//
//   {
//   "objects":
//   [
//   {...},{...}]
//   }

#include <cstdio>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/core/result.h"

namespace ostrel::jsonstream {

// The end of the elements.
const Error& ErrEOF();  // "EOF"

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
  // Fills `msg` with the next element, or ErrEOF at the end.
  [[nodiscard]] Status Read(google::protobuf::Message* msg);
  void Close() {}
  const std::string& GetObjectType() const { return root_key_; }

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(std::istream& in);
  std::string root_key_;
  std::vector<std::string> elements_;  // the raw JSON text of each element
  size_t next_ = 0;
  std::string extra_;  // a further member after the array
};

// Reads the opening of the file. Fails with "unsupported file format" when the input is no object and
// "file does not contain a JSON array" when its member is no array.
[[nodiscard]] Result<std::unique_ptr<Reader>> NewReader(std::istream& in);

}  // namespace ostrel::jsonstream

#include "ostrel/jsonstream/jsonstream.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "internal/core/format.h"

namespace ostrel::jsonstream {
namespace {
using json = nlohmann::ordered_json;

std::string Quoted(const std::string& s) { return json(s).dump(); }
}  // namespace

const Error& ErrEOF() {
  static const Error* e = new Error("EOF");
  return *e;
}

Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, const std::string& key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  auto w = std::unique_ptr<Writer>(new Writer());
  w->f_ = f;
  std::string head = "{\n" + Quoted(key) + ":\n[\n";
  if (std::fwrite(head.data(), 1, head.size(), f) != head.size()) w->failed_ = true;
  return w;
}

Writer::~Writer() {
  if (f_ != nullptr) std::fclose(f_);
}

Status Writer::Write(const google::protobuf::Message& msg) {
  if (f_ == nullptr) return Unexpected(Error("write on a closed file"));
  std::string text;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  auto st = google::protobuf::util::MessageToJsonString(msg, &text, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  if (written_ && std::fputc(',', f_) == EOF) failed_ = true;
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) {
    failed_ = true;
    return Unexpected(Errorf("write: %s", std::strerror(errno)));
  }
  written_ = true;
  return {};
}

Status Writer::Close() {
  if (f_ == nullptr) return {};
  const char tail[] = "]\n}\n";
  if (std::fwrite(tail, 1, sizeof tail - 1, f_) != sizeof tail - 1) failed_ = true;
  written_ = false;
  bool flush_failed = std::fflush(f_) != 0;
  int rc = std::fclose(f_);
  f_ = nullptr;
  // A framing write that failed (a full disk) fails the file as a whole.
  if (rc != 0 || flush_failed || failed_) return Unexpected(Errorf("close: %s", std::strerror(errno)));
  return {};
}

Result<std::unique_ptr<Reader>> NewReader(std::istream& in) {
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return Unexpected(ErrEOF());
  if (text[i] != '{') return Unexpected(Error("unsupported file format"));
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Unexpected(Error("invalid JSON in file"));
  if (!doc.is_object()) return Unexpected(Error("unsupported file format"));
  if (doc.empty()) return Unexpected(ErrEOF());
  auto it = doc.begin();
  auto r = std::unique_ptr<Reader>(new Reader());
  r->root_key_ = it.key();
  if (!it.value().is_array()) return Unexpected(Error("file does not contain a JSON array"));
  for (const auto& e : it.value()) r->elements_.push_back(e.dump());
  ++it;
  if (it != doc.end()) r->extra_ = it.key();
  return r;
}

Status Reader::Read(google::protobuf::Message* msg) {
  if (next_ < elements_.size()) {
    const std::string& text = elements_[next_++];
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = false;
    auto st = google::protobuf::util::JsonStringToMessage(text, msg, o);
    if (!st.ok()) return Unexpected(Error(std::string(st.message())));
    return {};
  }
  if (!extra_.empty()) {
    std::cerr << Format("detected addition data [%s] in file, ignoring.", extra_);
    extra_.clear();
  }
  return Unexpected(ErrEOF());
}

}  // namespace ostrel::jsonstream

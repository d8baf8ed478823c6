#pragma once
// The answers of the authorizer's calls that return values (Query, Compile, DecisionTree and the
// policy listings). An answer may be far larger than its request (a 4 KB query can return a string
// of its input 200 000 times, or a bundle's whole data), so it is built like any other work of a call:
// its size is counted before anything is built, charged to the process's memory budget and bounded
// per call (past either the call fails and the others go on), written once, straight from what the
// call computed (the evaluator's values, the bundle's documents), in the form the transport sends
// (the protobuf encoding over gRPC, the gateway's JSON text over REST; see rpc::AnswerSlot), and its
// memory is given back when the transport has sent it. Without a slot (a caller in this process) the
// response message is filled from the same encoding.
//
// The values come out as the protobuf Struct mapping carries them: numbers as doubles, objects with
// text keys, sets as lists in value order, texts as valid UTF-8; what no response can carry (a
// number beyond a double, nesting deeper than a reader of the message takes) fails the call as the
// caller's query's doing.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/membudget.h"
#include "internal/core/result.h"
#include "internal/grpc/answer.h"
#include "pexo/ast/value.h"
#include "pexo/lirra/result.h"
#include "pexo/util/native.h"

namespace google::protobuf {
class Message;
}

namespace ostrel::authorizer {

// The values of an answer, as a source writes them (every call in order, one value after a Key
// inside an object; a container's members between its Begin and End).
class AnswerSink {
 public:
  virtual ~AnswerSink();
  [[nodiscard]] virtual Status BeginObject() = 0;
  // The next member's key, valid UTF-8.
  [[nodiscard]] virtual Status Key(std::string_view key) = 0;
  [[nodiscard]] virtual Status EndObject() = 0;
  [[nodiscard]] virtual Status BeginArray() = 0;
  [[nodiscard]] virtual Status EndArray() = 0;
  // Valid UTF-8.
  [[nodiscard]] virtual Status String(std::string_view s) = 0;
  // A finite double.
  [[nodiscard]] virtual Status Number(double d) = 0;
  [[nodiscard]] virtual Status Bool(bool b) = 0;
  [[nodiscard]] virtual Status Null() = 0;
};

// Writes one Struct (an object) of an answer, or for a repeated field its elements one after the
// other. A source is run more than once (its size is counted first) and must write the same each time.
using StructSource = std::function<Status(AnswerSink&)>;

// Sources over what the calls compute.
// A policy value as the Struct mapping carries it (null for nullptr).
[[nodiscard]] Status WriteTerm(const pexo::ast::Value* v, AnswerSink& out);
// Native data as the Struct mapping carries it.
[[nodiscard]] Status WriteNative(const pexo::util::Native& v, AnswerSink& out);
// A query's result set as the object {"result": [...]} (expressions with value, text and location;
// bindings when any).
[[nodiscard]] Status WriteResultSet(const pexo::lirra::TermResultSet& rows, AnswerSink& out);

// One field of an answer message, in the message's field order.
struct AnswerField {
  enum class Kind {
    kStruct,   // a google.protobuf.Struct: `source` writes one object; left out unless `present`
    kStructs,  // a repeated Struct: `source` writes the elements' objects
    kStrings,  // a repeated string: `strings`
    kText,     // a string: `text`
  };
  int number = 0;
  std::string_view name;
  Kind kind = Kind::kStruct;
  bool present = true;
  StructSource source;
  int64_t elements = 0;  // kStructs: how many objects the source writes
  const std::vector<std::string>* strings = nullptr;
  std::string_view text;
};

// The bounds of one call's answer: the budget it draws from (none: uncounted), the bytes it may take
// (0: no bound of its own), and whether a call past them is an evaluating call (its query's doing,
// E30010) or a listing (E30008).
struct AnswerBounds {
  MemoryBudget* Memory = nullptr;
  int64_t MaxBytes = 0;
  bool Evaluating = true;
};

// The answer of one call: made as the call begins, on the thread the transport runs it on (which
// offers the slot).
class Answer {
 public:
  explicit Answer(AnswerBounds bounds);
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Counts bytes the call holds for its answer besides the answer itself (a text it reads the
  // answer's values from): refused as the answer is.
  [[nodiscard]] Status Hold(int64_t bytes);
  // Writes the message of `fields` (in field order) into the slot or, without one, into *message
  // (which must be empty and of the fields' type).
  [[nodiscard]] Status Write(std::span<const AnswerField> fields, google::protobuf::Message* message);
  // For a message the call built itself (and counted with Hold): hands the slot its encoding, counted
  // as the answer, and empties the message. Without a slot the message stays as it is.
  [[nodiscard]] Status Deliver(google::protobuf::Message* message);
  // The charge the call's evaluations hand their memory to when they end (EvalLimits::Kept): the
  // answer takes what it needs of it and gives the rest back once it is counted, so that no other
  // work takes the room between the evaluation and its answer.
  MemoryCharge* Kept();

 private:
  struct Held;
  [[nodiscard]] Status Count(int64_t total);
  // Gives back what the charge holds beyond the answer's count.
  void Settle();
  Error Refusal(bool budget) const;

  rpc::AnswerSlot* slot_;
  AnswerBounds bounds_;
  std::shared_ptr<Held> held_;
  int64_t counted_ = 0;
};

}  // namespace ostrel::authorizer

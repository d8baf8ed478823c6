#pragma once
// The answer of a unary call in the form its transport sends it, written by the method itself. A
// method whose answer may be large (a query's result set, a policy listing) writes it straight in that
// form, once, rather than filling the response message for the transport to encode again: the
// protobuf encoding of the response over gRPC, the JSON text of the HTTP gateway's answer on its
// local calls. The transport offers the slot on the thread that runs the method, for the length of
// the call; a method that does not use it fills its response message as always.
//
//   if (rpc::AnswerSlot* slot = rpc::CurrentAnswerSlot()) {
//     ... write the whole answer into *slot->out ...;
//     slot->written = true;                 // the response message stays empty
//     slot->held = charge_of_the_answer;    // kept until the answer is sent
//   }

#include <memory>
#include <string>

namespace ostrel::rpc {

struct AnswerSlot {
  enum class Form {
    kWire,  // the response message's protobuf encoding
    kJson,  // the HTTP gateway's JSON text of the response message
  };
  Form form = Form::kWire;
  // For kJson, the gateway's layout: indented (two spaces a level, one member per line), and with
  // the unset scalar and repeated fields written (as the protobuf JSON mapping does when asked to).
  bool indent = true;
  bool emit_unpopulated = true;
  // Where the method writes the whole answer.
  std::string* out = nullptr;
  // Set by the method once *out holds the whole answer; the response message is then not read.
  bool written = false;
  // What the answer's memory is charged to: the transport keeps it until the answer has been sent
  // (or dropped), then lets it go.
  std::shared_ptr<void> held;
};

// The slot that the transport offers the unary call running on this thread, or nullptr.
AnswerSlot* CurrentAnswerSlot();

// Offers `slot` (may be nullptr: none) to the calls on this thread while it lives, then the one before.
class ScopedAnswerSlot {
 public:
  explicit ScopedAnswerSlot(AnswerSlot* slot);
  ~ScopedAnswerSlot();
  ScopedAnswerSlot(const ScopedAnswerSlot&) = delete;
  ScopedAnswerSlot& operator=(const ScopedAnswerSlot&) = delete;

 private:
  AnswerSlot* before_;
};

}  // namespace ostrel::rpc

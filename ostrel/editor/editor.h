#pragma once
// The external editor for request messages and configuration files, and the client's JSON printer of
// protocol-buffer messages.
//
// The editor comes from the environment (OSTREL_EDITOR, then EDITOR). Its text is split into words by
// the shell's quoting rules (blanks separate words; single quotes, double quotes and backslashes quote)
// and the program is started directly, never through a shell, so nothing in the variable or in a file
// name is interpreted as a command.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "internal/core/result.h"

namespace ostrel::editor {

struct Editor {
  std::vector<std::string> Args;  // program and its arguments

  // Writes `content` to a new temporary file named prefix + random number + suffix, opens the editor
  // on it and reads it back. Returns the text and the file's path (the path also on failure once the
  // file exists).
  [[nodiscard]] Result<std::string> LaunchTempFile(const std::string& prefix, const std::string& suffix,
                                                   std::istream& content, std::string* path);
  // Runs the editor on `path` in the foreground with the terminal's mode saved and restored.
  [[nodiscard]] Status Launch(const std::string& path) const;
  // The command line for `path`.
  std::vector<std::string> args(const std::string& path) const;
};

// The program the editor runs when no variable names one.
inline constexpr const char* kDefaultEditor = "vi";

// The editor named by the first of `names` that is set and not empty. Fails when its text has an
// unterminated quote.
[[nodiscard]] Result<Editor> defaultEnvEditor(const std::vector<std::string>& names);

// Splits `text` into words by the shell's quoting rules, without expanding anything.
[[nodiscard]] Result<std::vector<std::string>> SplitWords(const std::string& text);

// Lets the user edit `msg` as JSON; returns the edited text.
[[nodiscard]] Result<std::string> Msg(const google::protobuf::Message& msg);

// JSON options: indented (two spaces) or one line; declared field names; unpopulated fields written.
google::protobuf::util::JsonPrintOptions DefaultMarshalOpts();
google::protobuf::util::JsonPrintOptions LineMarshalOpts();
google::protobuf::util::JsonPrintOptions MarshalOpts();

// Writes the message as JSON and a line break.
[[nodiscard]] Status OutputJSONPB(std::ostream& out, const google::protobuf::Message& msg,
                                  std::optional<google::protobuf::util::JsonPrintOptions> opts = std::nullopt);

class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out), opts_(LineMarshalOpts()) {}
  [[nodiscard]] Status Encode(const google::protobuf::Message& msg);

 private:
  std::ostream& out_;
  google::protobuf::util::JsonPrintOptions opts_;
};
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

// Reads protobuf JSON, ignoring fields the message does not declare.
[[nodiscard]] Status Unmarshal(const std::string& data, google::protobuf::Message* msg);

}  // namespace ostrel::editor

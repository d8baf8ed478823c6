#pragma once
// The external editor for request messages and configuration files, and the client's JSON printer of
// protocol-buffer messages.
//
// The editor comes from the environment (OSTREL_EDITOR, then EDITOR). A plain text (a program and
// options separated by spaces) is started directly; a text holding a quote or a backslash is the
// user's own shell command and runs through the shell ($SHELL -c, or "cmd" /C), with the file path
// appended quoted so that nothing in the path is ever interpreted by that shell.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "internal/core/result.h"

namespace ostrel::editor {

struct Editor {
  std::vector<std::string> Args;  // program and its arguments; with Shell, the shell, its flag and the text
  bool Shell = false;             // whether Args runs through a shell

  // Writes `content` to a new temporary file named prefix + random number + suffix, opens the editor
  // on it and reads it back. Returns the text and the file's path (the path also on failure once the
  // file exists).
  [[nodiscard]] Result<std::string> LaunchTempFile(const std::string& prefix, const std::string& suffix,
                                                   std::istream& content, std::string* path);
  // Runs the editor on `path` in the foreground with the terminal's mode saved and restored.
  [[nodiscard]] Status Launch(const std::string& path) const;
  // The command line for `path`: appended as one argument, or, through a shell, quoted into the
  // shell's command text.
  std::vector<std::string> args(const std::string& path) const;
};

// The program the editor runs when no variable names one.
inline constexpr const char* kDefaultEditor = "vi";
// The shell used when SHELL is not set.
inline constexpr const char* kDefaultShell = "/bin/sh";

// The editor named by the first of `names` that is set and not empty (empty names are skipped).
[[nodiscard]] Result<Editor> defaultEnvEditor(const std::vector<std::string>& names);

// The shell command line prefix: SHELL (else kDefaultShell) and "-c"; "/C" when the shell is "cmd".
std::vector<std::string> defaultEnvShell();

// `text` quoted for the Windows command interpreter: in double quotes, inner double quotes doubled.
std::string cmdQuoteArg(const std::string& text);

// `text` as one word for a POSIX shell: in double quotes, with backslash escapes for the characters
// that stay special there (double quote, backslash, dollar and backquote).
std::string shellQuoteArg(const std::string& text);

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

#include "ostrel/editor/editor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>

#include "internal/core/error.h"
#include "internal/core/file.h"
#include "internal/core/format.h"
#include "ostrel/cc/context.h"

namespace ostrel::editor {
namespace fs = std::filesystem;

Result<std::vector<std::string>> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < text.size()) cur += text[++i];
      continue;
    }
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return Unexpected(Errorf("editor %q: unterminated quote", text));
      cur += text.substr(i + 1, end - i - 1);
      i = end;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && std::strchr("\"\\$`", text[j + 1]) != nullptr) ++j;
        cur += text[j];
      }
      if (j >= text.size()) return Unexpected(Errorf("editor %q: unterminated quote", text));
      i = j;
      continue;
    }
    cur += c;
  }
  if (in_word) words.push_back(cur);
  return words;
}

std::vector<std::string> defaultEnvShell() {
  std::string shell = cc::Env("SHELL").value_or(kDefaultShell);
  if (shell.empty()) shell = kDefaultShell;
  std::string flag = shell == "cmd" ? "/C" : "-c";
  return {std::move(shell), std::move(flag)};
}

std::string cmdQuoteArg(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string shellQuoteArg(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<Editor> defaultEnvEditor(const std::vector<std::string>& names) {
  std::string value;
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (auto v = cc::Env(n.c_str()); v && !v->empty()) {
      value = *v;
      break;
    }
  }
  if (value.empty()) value = kDefaultEditor;
  if (value.find(' ') == std::string::npos) return Editor{{value}};
  if (value.find_first_of("\"'\\") == std::string::npos) {
    Editor e;
    size_t pos = 0;
    for (;;) {
      size_t sp = value.find(' ', pos);
      e.Args.push_back(value.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
    return e;
  }
  Editor e{defaultEnvShell(), true};
  e.Args.push_back(value);
  return e;
}

std::vector<std::string> Editor::args(const std::string& path) const {
  std::vector<std::string> out = Args;
  if (!Shell || out.empty()) {
    out.push_back(path);
  } else if (out.front() == "cmd") {
    out.back() = "\"" + out.back() + " " + cmdQuoteArg(path) + "\"";
  } else {
    out.back() += " " + shellQuoteArg(path);
  }
  return out;
}

namespace {

// Saves the terminal's mode and restores it once, also when the process is interrupted meanwhile.
class TTYGuard {
 public:
  TTYGuard() {
    fd_ = STDIN_FILENO;
    if (!::isatty(fd_)) {
      owned_ = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
      fd_ = owned_ >= 0 && ::isatty(owned_) ? owned_ : -1;
    }
    if (fd_ >= 0 && ::tcgetattr(fd_, &saved_) == 0) have_ = true;
  }
  ~TTYGuard() {
    Restore();
    if (owned_ >= 0) ::close(owned_);
  }
  void Restore() {
    std::call_once(once_, [this] {
      if (have_) ::tcsetattr(fd_, TCSANOW, &saved_);
    });
  }

 private:
  int fd_ = -1;
  int owned_ = -1;
  bool have_ = false;
  termios saved_{};
  std::once_flag once_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

Status Editor::Launch(const std::string& path) const {
  if (Args.empty()) return Unexpected(Errorf("no editor defined, can't open %s", path));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Unexpected(Errorf("%s: %s", path, ec.message()));
  std::vector<std::string> argv = args(abs.string());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  TTYGuard tty;
  // An interrupt while the editor runs restores the terminal and ends the client.
  auto reg = cc::ProcessContext().OnDone([&tty] {
    tty.Restore();
    ::_exit(1);
  });
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(cargv[0], cargv.data());
    int e = errno;
    ssize_t ignored = ::write(errpipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(errpipe[1]);
  if (pid < 0) {
    ::close(errpipe[0]);
    return Unexpected(Errorf("there was a problem with the editor %q", Joined(Args)));
  }
  int child_errno = 0;
  ssize_t n = ::read(errpipe[0], &child_errno, sizeof child_errno);
  ::close(errpipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  tty.Restore();
  if (n == sizeof child_errno) {
    if (child_errno == ENOENT || child_errno == EACCES)
      return Unexpected(Errorf("unable to launch the editor %q", Joined(Args)));
    return Unexpected(Errorf("there was a problem with the editor %q", Joined(Args)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Unexpected(Errorf("there was a problem with the editor %q", Joined(Args)));
  }
  return {};
}

Result<std::string> Editor::LaunchTempFile(const std::string& prefix, const std::string& suffix, std::istream& content,
                                           std::string* path) {
  std::string dir = cc::Env("TMPDIR").value_or("/tmp");
  std::random_device rd;
  std::string name;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    name = (fs::path(dir) / (prefix + std::to_string(rd() % 1000000000u) + suffix)).string();
    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Unexpected(Errorf("open %s: %s", name, std::strerror(errno)));
  }
  if (fd < 0) return Unexpected(Error("failed to create a temporary file"));
  std::stringstream ss;
  ss << content.rdbuf();
  std::string data = ss.str();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return Unexpected(Errorf("write %s: %s", name, std::strerror(e)));
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);
  if (path != nullptr) *path = name;
  OSTREL_RETURN_IF_ERROR(Launch(name));
  return ReadFile(name, 64u << 20);
}

google::protobuf::util::JsonPrintOptions DefaultMarshalOpts() {
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = true;
  o.always_print_primitive_fields = true;
  o.preserve_proto_field_names = true;
  o.always_print_enums_as_ints = false;
  return o;
}

google::protobuf::util::JsonPrintOptions LineMarshalOpts() {
  auto o = DefaultMarshalOpts();
  o.add_whitespace = false;
  return o;
}

google::protobuf::util::JsonPrintOptions MarshalOpts() { return DefaultMarshalOpts(); }

Status OutputJSONPB(std::ostream& out, const google::protobuf::Message& msg,
                    std::optional<google::protobuf::util::JsonPrintOptions> opts) {
  std::string text;
  auto st = google::protobuf::util::MessageToJsonString(msg, &text, opts.value_or(DefaultMarshalOpts()));
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (opts.value_or(DefaultMarshalOpts()).add_whitespace) {
    // The encoder indents by one blank per level; the client's style is two. Strings hold no raw
    // line breaks, so every line's leading blanks are indentation.
    std::string wide;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      size_t lead = line.find_first_not_of(' ');
      if (lead == std::string::npos) lead = line.size();
      wide += std::string(lead * 2, ' ') + line.substr(lead);
      if (nl == std::string::npos) break;
      wide += '\n';
      pos = nl + 1;
    }
    text = std::move(wide);
  }
  out << text << "\n";
  if (!out) return Unexpected(Error("failed to write output"));
  return {};
}

Status Encoder::Encode(const google::protobuf::Message& msg) { return OutputJSONPB(out_, msg, opts_); }

Status Unmarshal(const std::string& data, google::protobuf::Message* msg) {
  google::protobuf::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(data, msg, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return {};
}

Result<std::string> Msg(const google::protobuf::Message& msg) {
  std::string text;
  auto st = google::protobuf::util::MessageToJsonString(msg, &text, DefaultMarshalOpts());
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  OSTREL_ASSIGN_OR_RETURN(Editor ed, defaultEnvEditor({"OSTREL_EDITOR", "EDITOR"}));
  std::istringstream in(text);
  std::string path;
  OSTREL_ASSIGN_OR_RETURN(std::string edited, ed.LaunchTempFile("ostrel", msg.GetDescriptor()->name(), in, &path));
  ::unlink(path.c_str());
  return edited;
}

}  // namespace ostrel::editor

/*
 * Builds evaluation error records and renders them as text, as JSON and as stack frames. NewError
 * makes an Error whose constructor fixes its text from location, code and message, then links an
 * optional cause before handing the record out as an ostrel::Error. AsError and IsCode find such a
 * record again, while Halt wraps another error for AsHalt to recognise.
 */
#include "pexo/topdown/errors.h"

#include "pexo/util/json_string.h"

namespace pexo::topdown {

namespace {
// The first form available is used: file and row, then the source text, then row and column.
std::string LocText(const ast::Location& l) {
  if (!l.File().empty()) return l.File() + ":" + std::to_string(l.Row);
  std::string_view t = l.Text;
  if (!t.empty()) return std::string(t);
  return std::to_string(l.Row) + ":" + std::to_string(l.Col);
}
}  // namespace

std::string FrameText(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    // The blank waits for the next visible character, so white space at either end vanishes: a,
    // newline, tab, b, newline gives "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  // Count code points, not bytes.
  size_t cps = 0, cut = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The cut falls on
    // the first byte of the 81st character, so no character is split and a text of exactly 80
    // stays whole.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      if (cps == 80) {
        cut = i;
        break;
      }
      ++cps;
    }
  }
  if (cut < out.size()) return out.substr(0, cut) + "...";
  return out;
}

std::string StackFrame::String() const {
  if (!Location) return "<unknown>";
  std::string out = !Location->File().empty() ? Location->File() + ":" + std::to_string(Location->Row)
                                              : std::to_string(Location->Row) + ":" + std::to_string(Location->Col);
  std::string_view text = Text;
  if (text.empty()) text = Location->Text;
  std::string ft = FrameText(text);
  if (!ft.empty()) out += ": " + ft;
  return out;
}

Error::Error(std::string_view code, std::string message, ast::LocationPtr loc)
    : Code(code), Msg(std::move(message)), Location(std::move(loc)) {
  // Message reads the fields initialized above; assigning Code or Msg later leaves text_ as it
  // was.
  code_ = Code;
  text_ = Message();
}

std::string Error::Message() const {
  std::string out;
  if (Location) {
    out = LocText(*Location);
    out += ": ";
  }
  out += Code;
  out += ": ";
  out += Msg;
  return out;
}

// Empty fields of the target match anything: a target with just a code matches errors of that code
// whatever their message or location.
bool Error::IsKind(const ostrel::ErrorRep& target) const {
  const auto* t = dynamic_cast<const Error*>(&target);
  if (t == nullptr) return false;
  if (!t->Code.empty() && t->Code != Code) return false;
  if (!t->Msg.empty() && t->Msg != Msg) return false;
  if (t->Location) {
    if (!Location) return false;
    if (t->Location->File() != Location->File() || t->Location->Row != Location->Row ||
        t->Location->Col != Location->Col || std::string_view(t->Location->Text) != std::string_view(Location->Text)) {
      return false;
    }
  }
  return true;
}

std::string Error::MarshalJSON() const {
  std::string out = "{\"code\":";
  util::AppendJSONString(out, Code);
  out += ",\"message\":";
  util::AppendJSONString(out, Msg);
  auto loc = [&](const ast::Location& l) {
    out += "{\"file\":";
    util::AppendJSONString(out, l.File());
    out += ",\"row\":" + std::to_string(l.Row) + ",\"col\":" + std::to_string(l.Col) + "}";
  };
  if (Location) {
    out += ",\"location\":";
    loc(*Location);
  }
  if (!StackTrace.empty()) {
    out += ",\"stack_trace\":[";
    for (size_t i = 0; i < StackTrace.size(); ++i) {
      if (i > 0) out += ",";
      out += "{\"query_id\":" + std::to_string(StackTrace[i].QueryID);
      if (StackTrace[i].Location) {
        out += ",\"location\":";
        loc(*StackTrace[i].Location);
      }
      out += "}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

ostrel::Error NewError(std::string_view code, ast::LocationPtr loc, std::string message, const ostrel::Error* cause) {
  auto e = std::make_shared<Error>(code, std::move(message), std::move(loc));
  if (cause != nullptr) {
    e->Wrap(*cause);
  }
  return ostrel::Error(e);
}

const Error* AsError(const ostrel::Error& err) { return ostrel::As<Error>(err); }

bool IsCode(const ostrel::Error& err, std::string_view code) {
  const Error* e = AsError(err);
  return e != nullptr && e->Code == code;
}

Halt::Halt(ostrel::Error err) : Err(std::move(err)) {
  // The parameter has been moved from by now, so text and cause are taken from the member.
  text_ = Err.message();
  causes_.push_back(Err.rep_ptr());
}

ostrel::Error NewHalt(ostrel::Error err) { return ostrel::Error(std::make_shared<Halt>(std::move(err))); }

// Looks at the outermost record only; a Halt wrapped in another error is not found.
const Halt* AsHalt(const ostrel::Error& err) { return dynamic_cast<const Halt*>(&err.rep()); }

}  // namespace pexo::topdown

// Package and import statements, keywords used as names, rules, heads and else chains.
#include <algorithm>
#include <set>
#include <utility>

#include "pexo/ast/parser_internal.h"

namespace pexo::ast {
namespace {

// Reads package clauses, imports and rules from the token stream, keeping its position in the
// parser state reached through st(). Imports matter beyond their own statement: futureImport and
// lirraImport add keywords to the scanner, which changes how the text after them is read.
// parseRules drives the rule side, with parseHead reading the name, arguments, value or key, and
// parseElse reading one link of an else chain. Several helpers rewrite a keyword token into an
// identifier, so they must run before the token is tested. A null or empty result means the
// construct was not read, and an error is not recorded in every such case.
bool IsRefOrVarNamed(const TermPtr& t, std::string_view name) {
  if (detail::IsVar(t)) return detail::VarName(t) == name;
  if (detail::IsRef(t)) {
    auto e = detail::RefElems(t);
    return e.size() == 1 && detail::IsVar(e[0]) && detail::VarName(e[0]) == name;
  }
  return false;
}

// Needs exactly two elements, so `lirra.v1.x` does not match.
bool IsLirraImport(const TermPtr& path, std::string_view v) {
  if (!detail::IsRef(path)) return false;
  auto e = detail::RefElems(path);
  return e.size() == 2 && detail::IsVar(e[0]) && detail::VarName(e[0]) == "lirra" && detail::IsString(e[1]) &&
         detail::StringValue(e[1]) == v;
}

}  // namespace

// More than a test: an allowed keyword is rewritten to kIdent, so the code that follows reads it
// as a name.
bool ParserImpl::isIdentOrAllowedRefKeyword() {
  if (st().tok == Token::kIdent) return true;
  if (isAllowedRefKeyword(st().tok)) {
    st().tok = Token::kIdent;
    return true;
  }
  return false;
}

// Turns an allowed keyword into a name when the next token is `.` or `[`. The result tells whether
// the token was rewritten; parseRules uses that to tell an `else` link from a new rule whose name
// begins with `else`.
bool ParserImpl::scanAheadRef() {
  if (!isAllowedRefKeyword(st().tok)) return false;
  const Token next = peekWS();
  if (next == Token::kDot || next == Token::kLBrack) {
    st().tok = Token::kIdent;
    return true;
  }
  return false;
}

// With `(` as the next token the word becomes the name of a called function. In the other cases it
// stays a logical operator.
void ParserImpl::scanAheadLogicalCall() {
  if (st().tok != Token::kAndKw && st().tok != Token::kOrKw) return;
  if (peekWS() == Token::kLParen) st().tok = Token::kIdent;
}

// Returns true once it has reported the keyword. With lookahead, the next token must be one of
// those listed as following a rule name, otherwise the keyword may be in proper use and nothing is
// reported.
bool ParserImpl::errKeywordRuleName(bool no_lookahead) {
  bool is_key = false;
  auto followers = tok::KeywordRuleNameFollowers(st().tok, &is_key);
  if (!is_key) return false;
  const LocationPtr loc = Loc();
  const Token kw = st().tok;
  if (!no_lookahead) {
    // The location and the keyword were captured above because scan replaces the current token.
    // Restoring puts the parser back on the keyword whatever the outcome.
    auto saved = save();
    scan();
    const Token next = st().tok;
    restore(saved);
    if (std::find(followers.begin(), followers.end(), next) == followers.end()) return false;
  }
  errorf(loc, "%s keyword cannot be used for rule name", tok::String(kw));
  return true;
}

// False has two meanings. For `package.x` or `import[...` the word was not used as a statement
// keyword and no error is recorded; for an unusable next token there is an error. In both cases
// the parser has moved past the keyword.
bool ParserImpl::statementKeywordThenName() {
  scanWS();
  if (st().tok == Token::kDot || st().tok == Token::kLBrack) return false;
  if (st().tok == Token::kWhitespace) scan();
  if (!isIdentOrAllowedRefKeyword()) {
    illegalToken();
    return false;
  }
  return true;
}

// Paths are stored under `data`, so `package a.b` becomes the ref `data.a.b`.
PackagePtr ParserImpl::parsePackage() {
  if (st().tok != Token::kPackage) return nullptr;
  auto pkg = std::make_shared<Package>();
  pkg->Location = Loc();
  if (!statementKeywordThenName()) return nullptr;
  auto term = parseTerm();
  if (term) {
    if (detail::IsVar(term)) {
      pkg->Path = detail::RefT(
          {detail::VarT("data", term->Loc()), detail::StringT(std::string(detail::VarName(term)), term->Loc())},
          nullptr);
    } else if (detail::IsRef(term)) {
      auto elems = detail::RefElems(term);
      if (!detail::IsVar(elems[0])) {
        errorf(elems[0]->Loc(), "unexpected %v token: expecting var", detail::ValueName(elems[0]));
        return nullptr;
      }
      // The first name was a variable as the head of the ref. Behind `data` it becomes a string:
      // `a.b` turns into data, "a", "b".
      std::vector<TermPtr> path{detail::VarT("data", elems[0]->Loc()),
                                detail::StringT(std::string(detail::VarName(elems[0])), elems[0]->Loc())};
      for (size_t i = 1; i < elems.size(); ++i) {
        // A package path must be fixed text, so `package a[x]` is refused at `x`.
        if (!detail::IsString(elems[i])) {
          errorf(elems[i]->Loc(), "unexpected %v token: expecting string", detail::ValueName(elems[i]));
          return nullptr;
        }
        path.push_back(elems[i]);
      }
      pkg->Path = detail::RefT(std::move(path), nullptr);
    } else {
      illegalToken();
      return nullptr;
    }
  }
  if (!pkg->Path) {
    // A failed term may already have left an error, so this general message is added just when
    // nothing else explains the failure.
    if (!hasErrors()) error(Loc(), "expected path");
    return nullptr;
  }
  return pkg;
}

ImportPtr ParserImpl::parseImport() {
  if (st().tok != Token::kImport) return nullptr;
  auto imp = std::make_shared<Import>();
  imp->Location = Loc();
  if (!statementKeywordThenName()) return nullptr;

  // The path is read with only the present keywords, so later versions' keywords can end it.
  tok::KeywordTable old;
  // The second parser reads the path, and `old` collects the keywords withheld from it, to be put
  // back below.
  auto present = presentParser(&old);
  auto term = present->parseTerm();
  if (term) {
    if (detail::IsVar(term)) {
      // A lone name is wrapped into a one-element ref, so the code further down can treat each
      // path as a ref with at least one element.
      imp->Path = detail::RefT({term}, term->Loc());
    } else if (detail::IsRef(term)) {
      auto elems = detail::RefElems(term);
      for (size_t i = 1; i < elems.size(); ++i) {
        if (!detail::IsString(elems[i])) {
          present->errorf(elems[i]->Loc(), "unexpected %v token: expecting string", detail::ValueName(elems[i]));
          term = nullptr;
          break;
        }
      }
      if (term) imp->Path = term;
    }
  }
  // Carries on from where the other parser stopped. This happens before the null check, so a
  // failed path also leaves the position advanced and the keyword table restored.
  s_ = present->s_;
  recursionDepth_ = present->recursionDepth_;
  {
    // The copied state has the reduced keyword table, so without this merge the withheld keywords
    // would be lost for the rest of the text. A word found in both tables takes its token from the
    // old one. `every` brings `in` along, because `every x in xs` needs both.
    tok::KeywordTable merged = present->s_.s.keywords();
    for (const auto& [w, t] : old.entries()) merged.Set(w, t);
    if (merged.Contains("every")) merged.Set("in", Token::kIn);
    s_.s = s_.s.WithKeywords(merged);
  }
  if (!term) return nullptr;
  // A term that is neither a variable nor a ref, such as a number, gets this far without a path.
  if (!imp->Path) {
    error(Loc(), "expected path");
    return nullptr;
  }

  auto elems = detail::RefElems(imp->Path);
  const TermPtr& head = elems[0];
  const bool root_ok = IsRefOrVarNamed(head, "data") || IsRefOrVarNamed(head, "input") ||
                       IsRefOrVarNamed(head, "future") || IsRefOrVarNamed(head, "lirra");
  if (!root_ok) {
    hint("if this is unexpected, try updating PEXO");
    errorf(imp->Path->Loc(), "unexpected import path, must begin with one of: %s, got: %s",
           "{data, future, input, lirra}", detail::Text(head));
    return nullptr;
  }

  if (st().tok == Token::kAs) {
    scan();
    // Tested before parsing, so a word that is currently a keyword is refused as an alias.
    if (st().tok != Token::kIdent) {
      illegal("expected var");
      return nullptr;
    }
    auto alias = parseTerm();
    // Returns before the keyword check at the end, so an alias makes `import data.if as x`
    // acceptable: the name brought in is then `x`.
    if (alias && detail::IsVar(alias)) {
      imp->Alias = std::string(detail::VarName(alias));
      imp->AliasLocation = alias->Loc();
      return imp;
    }
    // A one-element ref to `data` or `input` gets its own message as a reserved name. Other
    // unsuitable terms get the general one.
    if (alias && (IsRefOrVarNamed(alias, "data") || IsRefOrVarNamed(alias, "input")) && detail::IsRef(alias)) {
      errorf(alias->Loc(), "unexpected import alias, must not be a reserved name, got: %v", detail::Text(alias));
      return nullptr;
    }
    illegal("expected var");
    return nullptr;
  }

  std::string_view last;
  const TermPtr& last_term = elems.back();
  // Finds the name the import would introduce: `import data.if` gives "if". Paths under `future`
  // are left out, since `future.keywords.if` ends in a keyword on purpose.
  if (elems.size() == 1) {
    if (detail::IsVar(elems[0])) last = detail::VarName(elems[0]);
  } else if (!IsRefOrVarNamed(head, "future") && detail::IsString(last_term)) {
    last = detail::StringValue(last_term);
  }
  if (!last.empty()) {
    const LirraVersion v = po_.EffectiveLirraVersion();
    for (std::string_view kw : tok::KeywordsForLirraVersion(static_cast<uint8_t>(v))) {
      if (kw == last) {
        // The error is recorded, yet the import is still returned below so that parsing can go on.
        hint("import a different path or use an alias");
        errorf(last_term->Loc(), "unexpected import path, must not end with a keyword, got: %s", kw);
        break;
      }
    }
  }
  return imp;
}

// Adds either the one named keyword or, for plain `future.keywords`, each entry of the allowed
// table. The scanner is changed just after the path and alias have passed their checks, so a
// rejected import adds nothing.
void ParserImpl::futureImport(const ImportPtr& imp, const tok::KeywordTable& allowed) {
  auto path = detail::RefElems(imp->Path);
  // The size test comes first because it guards the access to path[1].
  if (path.size() == 1 || !detail::IsString(path[1]) || detail::StringValue(path[1]) != "keywords") {
    error(imp->Path->Loc(), "invalid import, must be `future.keywords`");
    return;
  }
  if (!imp->Alias.empty()) {
    error(imp->AliasLocation, "`future` imports cannot be aliased");
    return;
  }
  std::vector<std::string> kws;
  if (path.size() == 3) {
    if (!detail::IsString(path[2])) {
      error(imp->Path->Loc(), "invalid import, must be `future.keywords.x`, e.g. `import future.keywords.in`");
      return;
    }
    std::string kw(detail::StringValue(path[2]));
    if (!allowed.Contains(kw)) {
      std::vector<std::string> names;
      for (const auto& [w, t] : allowed.entries()) names.push_back(w);
      // Sorting makes the message independent of the table's own order.
      std::sort(names.begin(), names.end());
      std::string list = "[";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += " ";
        list += names[i];
      }
      list += "]";
      errorf(imp->Path->Loc(), "unexpected keyword, must be one of %s", list);
      return;
    }
    kws.push_back(std::move(kw));
  } else {
    for (const auto& [w, t] : allowed.entries()) kws.push_back(w);
  }
  for (const auto& kw : kws) {
    // `not` needs this parser flag in addition to its entry in the scanner's table.
    if (kw == "not") notBodies_ = true;
    st().s.AddKeyword(kw, allowed.Lookup(kw));
  }
}

void ParserImpl::lirraImport(const ImportPtr& imp) {
  const bool v1 = IsLirraImport(imp->Path, "v1");
  const bool v2 = IsLirraImport(imp->Path, "v2");
  if (!v1 && !v2) {
    errorf(imp->Path->Loc(), "invalid import `%s`, must be one of: `%s`, `%s`", detail::Text(imp->Path), "lirra.v1",
           "lirra.v2");
    return;
  }
  // Capabilities are dereferenced without a test, so they must be set before an import of this
  // kind is handled.
  const Capabilities& caps = *po_.capabilities;
  // Support for a newer version covers the older import: the V2 feature is enough for `lirra.v1`,
  // but a V1 feature is not enough for `lirra.v2`.
  const bool supported = v1 ? caps.ContainsFeature(kFeatureLirraV1Import) || caps.ContainsFeature(kFeatureLirraV1) ||
                                  caps.ContainsFeature(kFeatureLirraV2)
                            : caps.ContainsFeature(kFeatureLirraV2Import) || caps.ContainsFeature(kFeatureLirraV2);
  if (!supported) {
    errorf(imp->Path->Loc(), "invalid import, `%s` is not supported by current capabilities",
           v1 ? "lirra.v1" : "lirra.v2");
    return;
  }
  if (!imp->Alias.empty()) {
    error(imp->AliasLocation, "`lirra` imports cannot be aliased");
    return;
  }
  const LirraVersion v = po_.lirraVersion;
  if (v1) {
    // An undefined version counts as V1 here, as it does when parseModule picks the version span,
    // so there is nothing to add.
    if (v == LirraVersion::kUndefined || v == LirraVersion::kV1) return;
    for (const auto& [w, t] : tok::V1FutureKeywords().entries()) st().s.AddKeyword(w, t);
    return;
  }
  if (v == LirraVersion::kV2) return;
  // V2 builds on V1, so both keyword sets are added, and the flag for `not` bodies is set as it is
  // for the future import.
  for (const auto& [w, t] : tok::V1FutureKeywords().entries()) st().s.AddKeyword(w, t);
  for (const auto& [w, t] : tok::V2FutureKeywords().entries()) st().s.AddKeyword(w, t);
  notBodies_ = true;
}

// --- rules ---

std::vector<RulePtr> ParserImpl::parseRules() {
  // Returns several rules when one head is followed by several bodies. An empty vector means no
  // rule was read, and some of those exits record no error, for instance a head with neither `if`,
  // `contains` nor a brace after it.
  auto rule = std::make_shared<Rule>();
  rule->Location = Loc();
  const int start = st().loc.Offset;
  // Must precede the test for `default`, so that such a word followed by `.` or `[` can be taken
  // as the start of a name.
  scanAheadRef();
  if (st().tok == Token::kDefault) {
    scan();
    rule->Default = true;
    scanAheadRef();
  }
  if (st().tok != Token::kIdent) {
    // After `default` a rule name has to follow, so a keyword in that place is reported without
    // looking at the token after it.
    if (rule->Default) errKeywordRuleName(true);
    return {};
  }
  bool used_contains = false;
  auto head = parseHead(rule->Default, &used_contains);
  if (!head) return {};
  rule->Head = head;
  if (used_contains) head->keywords->push_back(Token::kContains);

  // A default rule takes no body from the source: it gets the implicit true one and is returned at
  // once, so the `if`, brace and else handling below does not apply to it.
  if (rule->Default) {
    if (!validateDefaultRuleValue(*rule)) return {};
    if (!head->Args.empty() && !validateDefaultRuleArgs(*rule)) return {};
    rule->Body = *implicitTrueBody(rule->Location);
    return {rule};
  }

  const bool has_if = st().tok == Token::kIf;
  const size_t nref = head->Reference.size();
  if (has_if && !used_contains && nref == 2) {
    const TermPtr& second = head->Reference[1];
    // In `p[x] if ...` the second element is not ground and becomes the key. In `p.q if ...` it is
    // a ground string, so there is no key and the rule gives the path the value true.
    if ((!detail::IsGround(second) || detail::IsRef(second)) && head->Args.empty()) head->Key = second;
    if (!head->Value) {
      head->generatedValue = true;
      head->Value = detail::BoolT(true, head->Location);
    } else {
      if (!detail::IsVar(head->Reference[0])) return {};
      head->Name = std::string(detail::VarName(head->Reference[0]));
    }
  }
  // The older form without `if`: `p[x] { ... }` defines a set, so `x` becomes the key and
  // Reference shrinks to `[p]`. With a value, as in `p[x] = 1 { ... }`, both elements stay in
  // Reference.
  if (!has_if && !used_contains && head->Args.empty() && nref == 2) {
    if (!detail::IsVar(head->Reference[0])) return {};
    head->Name = std::string(detail::VarName(head->Reference[0]));
    head->Key = head->Reference[1];
    if (!head->Value) head->Reference.resize(1);
  }

  if (has_if) {
    head->keywords->push_back(Token::kIf);
    scan();
    // A brace after `if` can open a body or begin a literal, so the state is saved and the literal
    // is tried first. `{ x }` reads as a set with one element but is meant as a body, so a set
    // result is discarded, the state restored and the braces read again as a body.
    auto saved = save();
    const Token first = st().tok;
    auto lit = parseLiteral();
    const TermPtr* single = lit ? std::get_if<TermPtr>(&lit->Terms) : nullptr;
    const bool braced_set = lit && first == Token::kLBrace && single != nullptr && detail::IsSetValue(*single);
    if (lit && !braced_set) {
      lit->Index = 0;
      rule->Body = Body{lit};
    } else {
      // A second reading makes sense for a brace alone. Anything else that failed as a literal is
      // no rule.
      if (first != Token::kLBrace) return {};
      restore(saved);
      scan();
      auto body = parseBody(Token::kRBrace);
      if (!body) return {};
      scan();
      rule->Body = std::move(*body);
    }
  } else {
    if (st().tok != Token::kLBrace) {
      // Of the rules that get here, just the `contains` form may stand without a body, as in `p
      // contains 1`. It is given an implicit true body and the head's location.
      if (!used_contains) return {};
      rule->Body = *implicitTrueBody(rule->Location);
      rule->generatedBody = true;
      rule->Location = head->Location;
      return {rule};
    }
    scan();
    auto body = parseBody(Token::kRBrace);
    if (!body) return {};
    scan();
    rule->Body = std::move(*body);
  }

  // When scanAheadRef succeeds, it has turned `else` into an identifier, so the chain is not
  // entered and the word is left for the next statement.
  if (st().tok == Token::kElse && !scanAheadRef()) {
    // Starts at 1 because element 0 is the rule's name.
    for (size_t i = 1; i < head->Reference.size(); ++i) {
      if (!detail::IsGround(head->Reference[i])) {
        error(Loc(), "else keyword cannot be used on rules with variables in head");
        return {};
      }
    }
    if (head->Key) {
      error(Loc(), "else keyword cannot be used on multi-value rules");
      return {};
    }
    // The chain is read in a loop, one link per round, so a long chain takes no stack of its own.
    // Each link's location spans the rest of the chain.
    std::vector<std::pair<RulePtr, int>> links;
    // Points at the empty Else slot where the next link goes. The slot lives inside the heap-held
    // rule and not in the local pointer, so moving `link` into the vector leaves it valid.
    RulePtr* tail = &rule->Else;
    do {
      const int link_start = st().loc.Offset;
      RulePtr link = parseElse(head);
      if (!link) return {};
      *tail = link;
      tail = &link->Else;
      links.emplace_back(std::move(link), link_start);
    } while (st().tok == Token::kElse);
    // Has to wait for the end of the loop, since lastEnd marks the end of the chain only then.
    for (const auto& [link, link_start] : links) setLocText(link->Location, link_start, st().lastEnd);
  }
  setLocText(rule->Location, start, st().lastEnd);

  std::vector<RulePtr> rules{rule};
  // Each further brace block makes another rule with the same head: `p { a } { b }` gives two
  // rules. This is not allowed after an else chain.
  while (st().tok == Token::kLBrace) {
    if (rule->Else) {
      error(Loc(), "expected else keyword");
      return {};
    }
    LocationPtr loc = Loc();
    const int brace = st().loc.Offset;
    scan();
    auto body = parseBody(Token::kRBrace);
    if (!body) return {};
    scan();
    setLocText(loc, brace, st().lastEnd);
    auto next = std::make_shared<Rule>();
    next->Location = loc;
    next->Body = std::move(*body);
    // The head is copied so that arguments and locations can differ per rule, while the keywords
    // list assigned next is the one the first head uses.
    next->Head = CopyHead(*head);
    next->Head->keywords = head->keywords;
    for (auto& a : next->Head->Args) {
      // Names starting with `$` are wildcards. Fresh ones keep the rules from sharing a variable
      // that the source left unnamed.
      if (detail::IsVar(a) && !detail::VarName(a).empty() && detail::VarName(a)[0] == '$') a = genwildcard(a->Loc());
    }
    SetHeadLocRecursive(*next->Head, loc);
    rules.push_back(std::move(next));
  }
  return rules;
}

// On success the head has a Key, a Value, or neither. The last case is a two-element ref without
// arguments, which parseRules settles once it knows whether `if` follows.
HeadPtr ParserImpl::parseHead(bool is_default, bool* used_contains) {
  *used_contains = false;
  const LocationPtr loc = Loc();
  const int start = st().loc.Offset;
  auto head = std::make_shared<Head>();
  // Sets the head's location on each way out, after the last token of the head has been read. It
  // holds its own pointer to the head, so this also works when null is returned.
  struct Finally {
    ParserImpl* p;
    HeadPtr h;
    LocationPtr loc;
    int start;
    ~Finally() {
      p->setLocText(loc, start, p->st().lastEnd);
      h->Location = loc;
    }
  } fin{this, head, loc, start};

  auto term = parseHeadFinish(parseVar(), true);
  if (!term) {
    illegal("expected rule head name");
    return nullptr;
  }
  if (detail::IsVar(term)) {
    head->Name = std::string(detail::VarName(term));
    head->Reference = {detail::VarT(detail::VarName(term), term->Loc())};
  } else if (detail::IsRef(term)) {
    auto e = detail::RefElems(term);
    head->Reference.assign(e.begin(), e.end());
    if (e.size() == 1 && detail::IsVar(e[0])) head->Name = std::string(detail::VarName(e[0]));
  } else if (detail::IsCall(term)) {
    auto e = detail::CallElems(term);
    // Element 0 is the function and the rest are its arguments, so `f(x)` gives Reference `[f]`
    // and one argument.
    const TermPtr& op = e[0];
    if (detail::IsVar(op)) {
      head->Reference = {op};
      head->Name = std::string(detail::VarName(op));
    } else if (detail::IsRef(op)) {
      auto r = detail::RefElems(op);
      head->Reference.assign(r.begin(), r.end());
      if (r.size() == 1 && detail::IsVar(r[0])) head->Name = std::string(detail::VarName(r[0]));
    }
    head->Args.assign(e.begin() + 1, e.end());
    head->HasArgs = true;
  } else {
    return nullptr;
  }
  head->HasReference = true;
  const std::string name = detail::RefText(head->Reference);

  switch (st().tok) {
    case Token::kUnify:
      scan();
      head->Value = parseTermInfixCall();
      if (!head->Value) {
        illegalf("expected rule value term (e.g., %s[%s] = <VALUE> { ... })", name, "<KEY>");
        return nullptr;
      }
      break;
    case Token::kAssign:
      scan();
      head->Assign = true;
      head->Value = parseTermInfixCall();
      if (!head->Value) {
        if (!head->Args.empty()) {
          illegalf("expected function value term (e.g., %s(...) := <VALUE> { ... })", name);
        } else if (is_default) {
          illegalf("expected default rule value term (e.g., default %s := <VALUE>)", name);
        } else {
          illegalf("expected rule value term (e.g., %s := <VALUE> { ... })", name);
        }
        return nullptr;
      }
      break;
    case Token::kContains:
      if (head->HasArgs) {
        illegalf(
            "the contains keyword can only be used with multi-value rule definitions (e.g., %s contains "
            "<VALUE> { ... })",
            name);
      }
      scan();
      head->Key = parseTermInfixCall();
      if (!head->Key) {
        illegalf("expected rule key term (e.g., %s contains <VALUE> { ... })", name);
        return nullptr;
      }
      *used_contains = true;
      // Leaves before the generated value below, because a multi-value head has a key and no
      // value.
      return head;
    default:
      break;
  }
  // `p` and `p.q.r` get the value true here, and so does `f(x)`. `p[x]` does not, as its second
  // element may turn out to be a set key.
  if (!head->Value && !head->Key && (head->Reference.size() != 2 || !head->Args.empty())) {
    head->generatedValue = true;
    head->Value = detail::BoolT(true, loc);
  }
  return head;
}

TermPtr ParserImpl::parseHeadFinish(TermPtr t, bool skip_ws) {
  if (!t) return nullptr;
  // Taken before the scan, so parseRef receives the offset of the token on which the name ended
  // its scan and not that of the token after it.
  const int offset = st().loc.Offset;
  scanWS();
  // An operator directly after the name (no space between) cannot start a query: «p+1 == 2».
  const bool adjacent = st().tok != Token::kWhitespace;
  if (!adjacent) doScan(skip_ws, {});
  // With a space after the name the switch gets kIllegal, which matches no operator and leads to
  // the default case. An operator hit records an error, but the term is still finished and
  // returned.
  switch (adjacent ? st().tok : Token::kIllegal) {
    case Token::kAdd:
    case Token::kSub:
    case Token::kMul:
    case Token::kQuo:
    case Token::kRem:
    case Token::kAndOp:
    case Token::kOrOp:
    case Token::kEqual:
    case Token::kNeq:
    case Token::kGt:
    case Token::kLt:
    case Token::kGte:
    case Token::kLte:
      illegalToken();
      break;
    default:
      break;
  }
  if (st().tok == Token::kWhitespace) scan();
  if (st().tok == Token::kLBrack || st().tok == Token::kLParen || st().tok == Token::kDot) {
    return parseRef(std::move(t), offset);
  }
  // Bare `data` and `input` become one-element refs, so callers must expect a ref for these two
  // names and a variable for others.
  if (detail::IsVar(t) && (detail::VarName(t) == "data" || detail::VarName(t) == "input")) {
    return detail::RefT({t}, t->Loc());
  }
  return t;
}

// Reads a single link and leaves its Else empty for parseRules to fill. The guard can refuse to go
// on, in which case null is returned before a token is read.
RulePtr ParserImpl::parseElse(const HeadPtr& head) {
  Guard g(this);
  if (!g) return nullptr;
  auto rule = std::make_shared<Rule>();
  rule->Location = Loc();
  const int start = st().loc.Offset;

  // The link shares the name, arguments and key with the first rule, but its value is set anew
  // below. Wildcards are renewed for the same reason as with repeated bodies.
  rule->Head = CopyHead(*head);
  rule->Head->generatedValue = false;
  for (auto& a : rule->Head->Args) {
    if (detail::IsVar(a) && !detail::VarName(a).empty() && detail::VarName(a)[0] == '$') a = genwildcard(a->Loc());
  }
  // A separate copy, so that widening the head's text below does not also change the rule's
  // location.
  rule->Head->Location = NewLocation(*rule->Location);
  scan();
  // `else { ... }` and `else if ...` carry no value and yield true. `else = v` and `else := v`
  // read one, and the body may then follow.
  switch (st().tok) {
    case Token::kLBrace:
    case Token::kIf:
      rule->Head->generatedValue = true;
      rule->Head->Value = detail::BoolT(true, nullptr);
      break;
    case Token::kUnify:
    case Token::kAssign:
      rule->Head->Assign = st().tok == Token::kAssign;
      scan();
      rule->Head->Value = parseTermInfixCall();
      if (!rule->Head->Value) return nullptr;
      setLocText(rule->Head->Loc(), start, st().lastEnd);
      break;
    default:
      illegal("expected else value term or rule body");
      return nullptr;
  }
  if (st().tok == Token::kIf) {
    rule->Head->keywords->push_back(Token::kIf);
    // Without `if` or a brace the link holds unconditionally: `else := 3` gets an implicit true
    // body.
    scan();
  } else if (st().tok != Token::kLBrace) {
    rule->Body = *implicitTrueBody(rule->Location);
    rule->generatedBody = true;
    return rule;
  }
  // A brace is read as a body straight away, also after `if`. Unlike in parseRules, it is not
  // tried as a literal first.
  if (st().tok == Token::kLBrace) {
    scan();
    auto body = parseBody(Token::kRBrace);
    if (!body) return nullptr;
    scan();
    rule->Body = std::move(*body);
  } else {
    if (st().tok == Token::kEOF) {
      illegal("rule body expected");
      return nullptr;
    }
    auto lit = parseLiteral();
    if (!lit) return nullptr;
    lit->Index = 0;
    rule->Body = Body{lit};
    // The body made from a single literal takes over the location of its else link.
    setLocRecursiveBody(rule->Body, rule->Location);
  }
  return rule;
}

bool ParserImpl::validateDefaultRuleValue(const Rule& rule) {
  if (!rule.Head->Value) {
    error(rule.Location, "illegal default rule (must have a value)");
    return false;
  }
  bool ok = true;
  // A default value must not depend on evaluation, so variables, refs and calls are refused.
  // Returning true skips what lies below a term: the walk does not enter a comprehension, so the
  // variables inside it are allowed.
  WalkTermsSkipping(rule.Head->Value, [&](const TermPtr& t) {
    if (detail::IsVar(t) || detail::IsRef(t) || detail::IsCall(t)) {
      errorf(rule.Location, "illegal default rule (value cannot contain %v)", detail::TypeName(t));
      ok = false;
      return true;
    }
    return detail::IsComprehension(t);
  });
  return ok;
}

// Goes through all arguments and does not stop at the first fault. `default f(x, x) := 1` is
// reported for the repeated `x`, and `default f(1) := 1` for an argument that is not a variable.
bool ParserImpl::validateDefaultRuleArgs(const Rule& rule) {
  bool ok = true;
  std::set<std::string, std::less<>> seen;
  for (const auto& a : rule.Head->Args) {
    if (!detail::IsVar(a)) {
      errorf(rule.Location, "illegal default rule (arguments cannot contain %v)", detail::ValueName(a));
      ok = false;
      continue;
    }
    std::string name(detail::VarName(a));
    if (!seen.insert(name).second) {
      errorf(rule.Location, "illegal default rule (arguments cannot be repeated %v)", name);
      ok = false;
    }
  }
  return ok;
}

}  // namespace pexo::ast

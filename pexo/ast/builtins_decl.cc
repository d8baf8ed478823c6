// Declarations of the default built-ins from the signature texts of the catalogue's rows. The texts
// are written the way the type package prints types, so a declaration reads back to the same text.
//
//   signature := "(" [param {", " param}] ")" " => " ("void" | param)
//   param     := [name ": "] type ["..."]
//   type      := "null" | "boolean" | "number" | "string"
//              | "any" ["<" type {", " type} ">"]
//              | "array" ["<" type {", " type} ">"] ["[" type "]"]
//              | "set" ["[" type "]"]
//              | "object" ["<" key ": " type {", " key ": " type} ">"] ["[" type ": " type "]"]
//
// The shared type values stand for the scalars, "any" and the sets of any, strings and numbers; every
// other compound type is built afresh.
#include <string>

#include "internal/core/error.h"
#include "pexo/ast/builtins_internal.h"
#include "pexo/types/types.h"

namespace pexo::ast::detail {
namespace {

using types::TypePtr;

// A recursive-descent parser without backtracking: each method consumes its part of the text from
// pos_, and the first mismatch ends the parse with an error giving the offset. It keeps a
// reference to the row, which must outlive it, and serves one Parse call, as pos_ and doc_ are not
// reset.
class DeclParser {
 public:
  explicit DeclParser(const BuiltinRow& row) : row_(row), s_(row.decl) {}

  // "(string, any...) => void" gives one fixed argument, a variadic tail of any and no result.
  ostrel::Result<std::shared_ptr<const types::Function>> Parse() {
    if (!Eat("(")) return Fail("\"(\"");
    std::vector<TypePtr> args;
    TypePtr variadic;
    while (!Peek(")")) {
      // Every argument but the first needs a separator, and nothing may follow a variadic one.
      if (!args.empty() || variadic) {
        if (variadic) return Fail("\")\" after a variadic argument");
        if (!Eat(", ")) return Fail("\", \"");
      }
      OSTREL_ASSIGN_OR_RETURN(TypePtr t, Param());
      if (Eat("...")) {
        variadic = std::move(t);
      } else {
        args.push_back(std::move(t));
      }
    }
    // Cannot fail, since the loop ends only when the parenthesis is next.
    Eat(")");
    if (!Eat(" => ")) return Fail("\" => \"");
    TypePtr result;
    // "void" leaves the result null, which is what the variadic check below relies on.
    if (!Eat("void")) {
      OSTREL_ASSIGN_OR_RETURN(result, Param());
    }
    // Type matches only the start of a word, so leftover text such as the "s" of "numbers" at the
    // end of a signature is caught here.
    if (pos_ != s_.size()) return Fail("the end");
    if (variadic) {
      if (result) return ostrel::Unexpected(ostrel::Error("illegal value: non-void variadic functions not supported"));
      return types::NewVariadicFunction(std::move(args), std::move(variadic), nullptr);
    }
    return types::NewFunction(std::move(args), std::move(result));
  }

 private:
  // Near the end substr returns a shorter piece, which compares unequal, and pos_ never passes the
  // end, so no bounds check is needed.
  bool Peek(std::string_view lit) const { return s_.substr(pos_, lit.size()) == lit; }
  bool Eat(std::string_view lit) {
    if (!Peek(lit)) return false;
    pos_ += lit.size();
    return true;
  }
  ostrel::UnexpectedError Fail(std::string_view wanted) const {
    return ostrel::Unexpected(
        ostrel::Errorf("declaration of %s: expected %s at offset %d", row_.name, wanted, static_cast<int>(pos_)));
  }

  // A named or bare argument or result. Names may hold blanks ("formatted timestamp").
  ostrel::Result<TypePtr> Param() {
    // The first punctuation mark decides: "x: string" reaches the colon first and so has a name,
    // while "object<a: number>" reaches "<" first and is a bare type.
    size_t end = s_.find_first_of(":,()<>[].", pos_);
    if (end != std::string_view::npos && s_[end] == ':') {
      std::string name(s_.substr(pos_, end - pos_));
      pos_ = end;
      if (!Eat(": ")) return Fail("\": \"");
      OSTREL_ASSIGN_OR_RETURN(TypePtr t, Type());
      auto named = types::Named(std::move(name), std::move(t));
      // Descriptions go by position among the named arguments and result; bare ones use none up.
      // Missing or empty entries leave the type without a description.
      if (doc_ < row_.docs.size() && !row_.docs[doc_].empty()) named->Description(std::string(row_.docs[doc_]));
      // Advances past an empty description too, so that later ones stay with their own arguments.
      ++doc_;
      return TypePtr(named);
    }
    return Type();
  }

  // Needs at least one type: "any<>" fails in Type.
  ostrel::Result<std::vector<TypePtr>> TypeList(std::string_view close) {
    std::vector<TypePtr> out;
    do {
      OSTREL_ASSIGN_OR_RETURN(TypePtr t, Type());
      out.push_back(std::move(t));
    } while (Eat(", "));
    if (!Eat(close)) return Fail(close);
    return out;
  }

  // No keyword is the start of another, so the order of these tests does not matter; a new keyword
  // that breaks this must be tested before the shorter one.
  ostrel::Result<TypePtr> Type() {
    if (Eat("null")) return types::NullType();
    if (Eat("boolean")) return types::BooleanType();
    if (Eat("number")) return types::NumberType();
    if (Eat("string")) return types::StringType();
    if (Eat("any")) {
      if (!Eat("<")) return types::AnyType();
      OSTREL_ASSIGN_OR_RETURN(std::vector<TypePtr> members, TypeList(">"));
      return TypePtr(types::NewAny(std::move(members)));
    }
    // Both parts are optional: "array<string>[number]" is a string followed by numbers, and a part
    // not given stays empty or null.
    if (Eat("array")) {
      std::vector<TypePtr> fixed;
      TypePtr dynamic;
      if (Eat("<")) {
        OSTREL_ASSIGN_OR_RETURN(fixed, TypeList(">"));
      }
      if (Eat("[")) {
        OSTREL_ASSIGN_OR_RETURN(dynamic, Type());
        if (!Eat("]")) return Fail("\"]\"");
      }
      return TypePtr(types::NewArray(std::move(fixed), std::move(dynamic)));
    }
    if (Eat("set")) {
      // A plain "set" has a null element type, which is kept distinct from "set[any]".
      if (!Eat("[")) return TypePtr(types::NewSet(nullptr));
      const size_t start = pos_;
      OSTREL_ASSIGN_OR_RETURN(TypePtr of, Type());
      if (!Eat("]")) return Fail("\"]\"");
      // pos_ is already past the bracket, hence the 1. In "set[string]" read from offset 0, start
      // is 4 and pos_ is 11, so the length is 6 and the text is "string".
      std::string_view inner = s_.substr(start, pos_ - 1 - start);
      if (inner == "any") return types::AnySetType();
      if (inner == "string") return types::StringSetType();
      if (inner == "number") return types::NumberSetType();
      return TypePtr(types::NewSet(std::move(of)));
    }
    if (Eat("object")) {
      std::vector<types::StaticProperty> props;
      types::DynamicPropertyPtr dynamic;
      if (Eat("<")) {
        do {
          // The key is everything up to the next colon, so it may hold any character except a
          // colon.
          size_t colon = s_.find(':', pos_);
          if (colon == std::string_view::npos) return Fail("\":\"");
          std::string key(s_.substr(pos_, colon - pos_));
          pos_ = colon;
          if (!Eat(": ")) return Fail("\": \"");
          OSTREL_ASSIGN_OR_RETURN(TypePtr v, Type());
          props.push_back(types::NewStaticProperty(util::Native::String(std::move(key)), std::move(v)));
        } while (Eat(", "));
        if (!Eat(">")) return Fail("\">\"");
      }
      if (Eat("[")) {
        OSTREL_ASSIGN_OR_RETURN(TypePtr k, Type());
        if (!Eat(": ")) return Fail("\": \"");
        OSTREL_ASSIGN_OR_RETURN(TypePtr v, Type());
        if (!Eat("]")) return Fail("\"]\"");
        dynamic = types::NewDynamicProperty(std::move(k), std::move(v));
      }
      return TypePtr(types::NewObject(std::move(props), std::move(dynamic)));
    }
    // Nothing has been consumed here, so the reported offset is where the unknown type begins.
    return Fail("a type");
  }

  const BuiltinRow& row_;
  std::string_view s_;
  size_t pos_ = 0;
  size_t doc_ = 0;  // the next description of a named argument or result
};

}  // namespace

ostrel::Result<std::shared_ptr<const types::Function>> ParseDecl(const BuiltinRow& row) {
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const types::Function> fn, DeclParser(row).Parse());
  // The kind checks guard the unchecked casts below; a declaration of any other shape is returned
  // as parsed.
  if (row.name == "net.cidr_contains_matches" && fn->Arity() == 2 &&
      fn->NamedFuncArgs().Args[0]->kind() == types::TypeKind::kNamed &&
      fn->NamedFuncArgs().Args[1]->kind() == types::TypeKind::kNamed) {
    // Both arguments take one union, built once.
    types::FuncArgs named = fn->NamedFuncArgs();
    const auto* first = static_cast<const types::NamedType*>(named.Args[0].get());
    const auto* second = static_cast<const types::NamedType*>(named.Args[1].get());
    // Fresh named types are made so that each argument keeps its own name and description around
    // the shared union.
    auto a = types::Named(first->Name, first->type());
    a->Description(first->Descr);
    // Takes the first argument's type on purpose and drops the second's, so the row must declare
    // the same type for both.
    auto b = types::Named(second->Name, first->type());
    b->Description(second->Descr);
    // NamedResult rather than Result, so that the result's name and description are kept.
    fn = types::NewFunction({a, b}, fn->NamedResult());
  }
  return fn;
}

}  // namespace pexo::ast::detail

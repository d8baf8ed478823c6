#pragma once
// The records of GraphQL query and schema documents as the parser produces them. Every record keeps
// the source position of its first token; positions are 1-based, and 0 means "no position" (records
// read back from policy values have none). Records hold their children by value or by shared
// pointer, so documents copy cheaply and cached documents can be shared read-only.
#include <memory>
#include <string>
#include <vector>

namespace pexo::graphql {

struct Position {
  int line = 0;
  int column = 0;
};

// A type reference: a named type, or a list of an element type; either may be non-null.
struct Type {
  std::string named_type;  // empty for a list type
  std::shared_ptr<Type> elem;
  bool non_null = false;
  Position pos;

  std::string String() const;
  // The innermost named type.
  const std::string& Name() const { return elem ? elem->Name() : named_type; }
  bool IsList() const { return elem != nullptr; }
};

// The kinds of literal values; the numbers are part of the policy value form.
enum class ValueKind {
  kVariable = 0,
  kInt = 1,
  kFloat = 2,
  kString = 3,
  kBlockString = 4,
  kBoolean = 5,
  kNull = 6,
  kEnum = 7,
  kList = 8,
  kObject = 9
};

struct Value;
struct ChildValue {
  std::string name;  // the member name of an object value; empty for a list item
  std::shared_ptr<Value> value;
  Position pos;
};

struct Value {
  std::string raw;  // the literal's text: the name of a variable or enum, the unescaped string
  std::vector<ChildValue> children;
  ValueKind kind = ValueKind::kNull;
  Position pos;

  // The value in GraphQL notation, for messages.
  std::string String() const;
};

struct Argument {
  std::string name;
  std::shared_ptr<Value> value;
  Position pos;
};

struct Directive {
  std::string name;
  std::vector<Argument> arguments;
  Position pos;
};

struct Selection;
using SelectionSet = std::vector<Selection>;

// One element of a selection set: a field, a fragment spread or an inline fragment.
struct Selection {
  enum class Kind { kField, kFragmentSpread, kInlineFragment };
  Kind kind = Kind::kField;
  std::string alias;           // field: the response name (the field name when no alias is written)
  std::string name;            // field name or fragment name
  std::string type_condition;  // inline fragment; may be empty
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Position pos;
};

struct VariableDefinition {
  std::string description;
  std::string variable;  // without "$"
  Type type;
  std::shared_ptr<Value> default_value;
  std::vector<Directive> directives;
  Position pos;
};

struct OperationDefinition {
  std::string description;
  std::string operation;  // "query", "mutation" or "subscription"
  std::string name;
  std::vector<VariableDefinition> variable_definitions;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Position pos;
};

struct FragmentDefinition {
  std::string description;
  std::string name;
  std::vector<VariableDefinition> variable_definition;
  std::string type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Position pos;
};

struct QueryDocument {
  std::vector<OperationDefinition> operations;
  std::vector<FragmentDefinition> fragments;
};

// An argument definition, and the input field of an input object (which has the same parts).
struct ArgumentDefinition {
  std::string description;
  std::string name;
  std::shared_ptr<Value> default_value;
  Type type;
  std::vector<Directive> directives;
  Position pos;
};

struct FieldDefinition {
  std::string description;
  std::string name;
  std::vector<ArgumentDefinition> arguments;
  std::shared_ptr<Value> default_value;  // input fields only
  Type type;
  std::vector<Directive> directives;
  Position pos;
};

struct EnumValueDefinition {
  std::string description;
  std::string name;
  std::vector<Directive> directives;
  Position pos;
};

enum class DefinitionKind { kScalar, kObject, kInterface, kUnion, kEnum, kInputObject };
const char* DefinitionKindName(DefinitionKind k);  // "SCALAR", "OBJECT", ...

// A type definition or type extension.
struct Definition {
  DefinitionKind kind = DefinitionKind::kScalar;
  std::string description;
  std::string name;
  std::vector<Directive> directives;
  std::vector<std::string> interfaces;
  std::vector<FieldDefinition> fields;
  std::vector<std::string> types;  // union members
  std::vector<EnumValueDefinition> enum_values;
  bool built_in = false;
  Position pos;

  bool IsComposite() const {
    return kind == DefinitionKind::kObject || kind == DefinitionKind::kInterface || kind == DefinitionKind::kUnion;
  }
  bool IsAbstract() const { return kind == DefinitionKind::kInterface || kind == DefinitionKind::kUnion; }
  bool IsLeaf() const { return kind == DefinitionKind::kScalar || kind == DefinitionKind::kEnum; }
  bool IsInputType() const { return IsLeaf() || kind == DefinitionKind::kInputObject; }
  bool IsOutputType() const { return kind != DefinitionKind::kInputObject; }
  const FieldDefinition* Field(const std::string& name) const;
};

struct OperationTypeDefinition {
  std::string operation;
  std::string type;
  Position pos;
};

struct SchemaDefinition {
  std::string description;
  std::vector<Directive> directives;
  std::vector<OperationTypeDefinition> operation_types;
  Position pos;
};

struct DirectiveDefinition {
  std::string description;
  std::string name;
  std::vector<ArgumentDefinition> arguments;
  std::vector<std::string> locations;
  bool is_repeatable = false;
  Position pos;
};

struct SchemaDocument {
  std::vector<SchemaDefinition> schema;
  std::vector<SchemaDefinition> schema_extension;
  std::vector<DirectiveDefinition> directives;
  std::vector<DirectiveDefinition> directive_extensions;
  std::vector<Definition> definitions;
  std::vector<Definition> extensions;
};

}  // namespace pexo::graphql

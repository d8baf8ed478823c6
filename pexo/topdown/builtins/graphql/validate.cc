// Validation of a query document against a schema: the standard rules for operations, fields,
// arguments, fragments, values, directives and variables. Fragment spreads are followed with a
// visited set per operation and the field-merging check works within a fixed budget, so neither
// fragment cycles nor deliberately exponential documents can make a run unbounded.
#include <map>
#include <set>
#include <string>

#include "pexo/topdown/builtins/graphql/graphql.h"

namespace pexo::graphql {
namespace {

// Work units one validation run may spend on comparing fields for merging.
constexpr long kMergeBudget = 500'000;

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// One occurrence of a variable in the document. Occurrences are gathered while values are walked
// and matched against the operation's declarations at the end of CheckOperation, because the same
// fragment may be reached from operations that declare the variable differently.
struct VarUsage {
  const Value* value;
  Type expected;          // the type of the position
  // A default lets a nullable variable stand in a non-null position, see VariableAllowed.
  bool position_default;  // the position (an argument or input field) has a default value
};

// A field in a flattened selection set, with the type it is selected on.
struct CollectedField {
  const Selection* sel;
  const Definition* parent;  // nullptr when the parent type is unknown
  // nullptr when the parent type is unknown or has no such field; the merge check then skips the
  // shape comparison.
  const FieldDefinition* def;
};

// Holds the state of one run. Selection sets are walked in two modes. With report true, errors are
// emitted: this happens once for each operation's own selection set and once for each fragment
// body. With report false, the fragments an operation reaches are walked again, just to find which
// variables they use under that operation.
class Validator {
 public:
  // Both arguments are kept by reference, and the maps and usage lists point into the document, so
  // both must outlive the run.
  Validator(const Schema& schema, const QueryDocument& doc) : s_(schema), doc_(doc) {}

  std::vector<GqlError> Run() {
    for (const FragmentDefinition& f : doc_.fragments) {
      // emplace keeps the first definition, so spreads resolve to that one when a name is
      // duplicated. The later body is still checked by the loop over doc_.fragments below.
      if (!fragments_.emplace(f.name, &f).second)
        Error(f.pos, "There can be only one fragment named " + Q(f.name) + ".");
    }
    // Must come first: walking the operations fills used_fragments_, which is copied before the
    // fragment bodies are walked. Otherwise a fragment spread solely by an unused fragment would
    // count as used.
    CheckOperations();
    // Only fragments that some operation reaches count as used.
    used_by_operations_ = used_fragments_;
    for (const FragmentDefinition& f : doc_.fragments) CheckFragmentDefinition(f);
    CheckFragmentCycles();
    // Moving empties errs_, and the budget and fragment maps are not reset, so a Validator serves
    // a single Run.
    return std::move(errs_);
  }

 private:
  void Error(Position p, std::string msg) { errs_.push_back({std::move(msg), p}); }

  // ---- operations and variables ----

  void CheckOperations() {
    std::set<std::string> names;
    size_t anonymous = 0;
    for (const OperationDefinition& op : doc_.operations) anonymous += op.name.empty() ? 1 : 0;
    for (const OperationDefinition& op : doc_.operations) {
      // The empty name is tested first so that anonymous operations never enter the set and are
      // not reported as duplicates of each other.
      if (!op.name.empty() && !names.insert(op.name).second) {
        Error(op.pos, "There can be only one operation named " + Q(op.name) + ".");
      }
      if (op.name.empty() && doc_.operations.size() > 1) {
        Error(op.pos, "This anonymous operation must be the only defined operation.");
      }
      (void)anonymous;
      CheckOperation(op);
    }
  }

  void CheckOperation(const OperationDefinition& op) {
    // Usages and visited fragments belong to a single operation. Were visited_ kept, a fragment
    // already reached by an earlier operation would not be queued again and its variables would
    // look unused here.
    usages_.clear();
    visited_.clear();
    const Definition* root = s_.Root(op.operation);
    // No return yet: the directives and variable definitions below can be checked without a root
    // type.
    if (root == nullptr) Error(op.pos, "Schema does not support operation type " + Q(op.operation) + ".");
    std::string loc = op.operation == "query" ? "QUERY" : op.operation == "mutation" ? "MUTATION" : "SUBSCRIPTION";
    CheckDirectives(op.directives, loc.c_str(), true);
    std::map<std::string, const VariableDefinition*> vars;
    for (const VariableDefinition& v : op.variable_definitions) {
      // On a duplicate the first definition stays in the map and decides the type used for later
      // position checks; the second one's type and default are not examined.
      if (!vars.emplace(v.variable, &v).second) {
        Error(v.pos, "There can be only one variable named " + Q("$" + v.variable) + ".");
        continue;
      }
      const Definition* t = s_.Type(v.type.Name());
      if (t == nullptr) {
        Error(v.type.pos, "Unknown type " + Q(v.type.Name()) + ".");
      } else if (!t->IsInputType()) {
        Error(v.type.pos, "Variable " + Q("$" + v.variable) + " cannot be non-input type " + Q(v.type.String()) + ".");
      } else if (v.default_value) {
        // Reached when the declared type is a known input type, so the default is compared with
        // something meaningful.
        CheckValue(*v.default_value, v.type, false, this);
      }
      CheckDirectives(v.directives, "VARIABLE_DEFINITION", true);
    }
    // Without a root type no field can be resolved, and reporting variables as undefined or unused
    // without having walked the selection would be misleading.
    if (root == nullptr) return;
    if (op.operation == "subscription") {
      std::vector<CollectedField> top;
      std::set<std::string> seen;
      // Flattening makes fields that come from inline fragments and spreads count as top level
      // fields too.
      Collect(op.selection_set, root, top, seen);
      std::set<std::string> responses;
      // Aliases are put in a set, so selecting the same response name twice counts once, while one
      // field under two aliases counts as two.
      for (const CollectedField& f : top) responses.insert(f.sel->alias);
      if (responses.size() > 1) {
        Error(op.pos, op.name.empty() ? "Anonymous Subscription must select only one top level field."
                                      : "Subscription " + Q(op.name) + " must select only one top level field.");
      }
    }
    CheckSelectionSet(op.selection_set, root, true);
    // Usages inside the fragments this operation reaches.
    for (size_t i = 0; i < reached_.size(); ++i) {
      const FragmentDefinition* f = reached_[i];
      const Definition* cond = s_.Type(f->type_condition);
      // A missing or non-composite condition becomes an unknown parent: the walk goes on for the
      // variables, and CheckFragmentDefinition reports the condition itself.
      CheckSelectionSet(f->selection_set, cond != nullptr && cond->IsComposite() ? cond : nullptr, false);
    }
    reached_.clear();
    std::set<std::string> used;
    for (const VarUsage& u : usages_) {
      // Marked before the lookup and type test, so a variable used in a wrong position is not also
      // reported as unused.
      used.insert(u.value->raw);
      auto it = vars.find(u.value->raw);
      if (it == vars.end()) {
        Error(u.value->pos, op.name.empty() ? "Variable " + Q("$" + u.value->raw) + " is not defined."
                                            : "Variable " + Q("$" + u.value->raw) + " is not defined by operation " +
                                                  Q(op.name) + ".");
        continue;
      }
      const VariableDefinition& v = *it->second;
      // Untyped positions have nothing to compare with, and a variable whose own type is unknown
      // was already reported at its definition.
      if (untyped_.count(u.value) != 0 || s_.Type(v.type.Name()) == nullptr) continue;
      if (!VariableAllowed(v, u)) {
        Error(u.value->pos, "Variable " + Q("$" + v.variable) + " of type " + Q(v.type.String()) +
                                " used in position expecting type " + Q(u.expected.String()) + ".");
      }
    }
    for (const VariableDefinition& v : op.variable_definitions) {
      if (used.count(v.variable) == 0) {
        Error(v.pos, op.name.empty()
                         ? "Variable " + Q("$" + v.variable) + " is never used."
                         : "Variable " + Q("$" + v.variable) + " is never used in operation " + Q(op.name) + ".");
      }
    }
  }

  bool VariableAllowed(const VariableDefinition& v, const VarUsage& u) {
    Type var = v.type;
    // The one case where a nullable variable may fill a non-null position: a default exists on
    // either side. For a position of type Int!, a variable declared Int = 5 passes, a plain Int
    // passes if the argument has a default, and Int = null without such a default fails.
    if (u.expected.non_null && !var.non_null) {
      bool var_default = v.default_value && v.default_value->kind != ValueKind::kNull;
      if (!var_default && !u.position_default) return false;
      Type loc = u.expected;
      // With the default covering absence, what is left to compare is the type without its outer
      // non-null mark.
      loc.non_null = false;
      return SubType(var, loc);
    }
    return SubType(var, u.expected);
  }

  // Whether a value of type `sub` fits a position of type `super`.
  bool SubType(const Type& sub, const Type& super) {
    // Non-null is stripped in step from the outside in. [Int!]! fits [Int]: the outer mark of the
    // sub type is dropped, both are lists, then Int! against Int drops the mark again and the
    // names match. The reverse fails at the first test.
    if (super.non_null) {
      if (!sub.non_null) return false;
      Type a = sub, b = super;
      a.non_null = b.non_null = false;
      return SubType(a, b);
    }
    if (sub.non_null) {
      Type a = sub;
      a.non_null = false;
      return SubType(a, super);
    }
    if (super.IsList() || sub.IsList()) {
      // A single value is not wrapped for variables: an Int variable does not fit an [Int]
      // position, although the literal 5 does in CheckValue.
      if (!super.IsList() || !sub.IsList()) return false;
      return SubType(*sub.elem, *super.elem);
    }
    return sub.named_type == super.named_type;
  }

  // ---- fragments ----

  void CheckFragmentDefinition(const FragmentDefinition& f) {
    const Definition* t = s_.Type(f.type_condition);
    CheckDirectives(f.directives, "FRAGMENT_DEFINITION", true);
    if (t == nullptr) {
      Error(f.pos, "Unknown type " + Q(f.type_condition) + ".");
    } else if (!t->IsComposite()) {
      Error(f.pos, "Fragment " + Q(f.name) + " cannot condition on non composite type " + Q(f.type_condition) + ".");
      // Treated as unknown from here on, so the fields inside do not each produce a further error.
      t = nullptr;
    }
    if (used_by_operations_.count(f.name) == 0) Error(f.pos, "Fragment " + Q(f.name) + " is never used.");
    // Fields and values inside fragments are checked once here, not once per spread.
    std::vector<VarUsage> saved = std::move(usages_);
    // Usages found in this pass belong to no operation and are dropped. CheckOperation collects
    // them again for each operation that reaches the fragment.
    usages_.clear();
    CheckSelectionSet(f.selection_set, t, true);
    usages_ = std::move(saved);
    // The walk queued the fragments spread in this body, but nothing drains the queue here; each
    // of them gets its own call.
    reached_.clear();
  }

  void CheckFragmentCycles() {
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    for (const FragmentDefinition& f : doc_.fragments) {
      // A name missing from the map starts at 0, meaning not yet visited. Fragments already
      // finished through an earlier one are skipped.
      if (state[f.name] == 0) CycleFrom(f, state, path);
    }
  }

  void Spreads(const SelectionSet& set, std::vector<const Selection*>& out) {
    for (const Selection& s : set) {
      if (s.kind == Selection::Kind::kFragmentSpread) {
        out.push_back(&s);
      } else {
        // Spreads nested below fields and inline fragments count too, since they make a fragment
        // contain itself just as a direct spread does.
        Spreads(s.selection_set, out);
      }
    }
  }

  // Depth-first search over spreads, where path holds the chain of fragments now being expanded.
  // Meeting a name with state 1 means the spread leads back into that chain.
  void CycleFrom(const FragmentDefinition& f, std::map<std::string, int>& state, std::vector<std::string>& path) {
    state[f.name] = 1;
    path.push_back(f.name);
    std::vector<const Selection*> spreads;
    Spreads(f.selection_set, spreads);
    for (const Selection* sp : spreads) {
      auto it = fragments_.find(sp->name);
      // Unknown names are reported by CheckSelectionSet and cannot be part of a cycle.
      if (it == fragments_.end()) continue;
      int st = state[sp->name];
      if (st == 1) {
        std::string via;
        size_t start = 0;
        while (start < path.size() && path[start] != sp->name) ++start;
        // Lists the fragments between the repeated one and the current one. If A spreads B and B
        // spreads A, path is A, B when A is met again, so the text ends in via "B". For a fragment
        // that spreads itself the list is empty and the via part is left out.
        for (size_t i = start + 1; i < path.size(); ++i) via += (via.empty() ? "" : ", ") + Q(path[i]);
        Error(sp->pos,
              "Cannot spread fragment " + Q(sp->name) + " within itself" + (via.empty() ? "" : " via " + via) + ".");
      } else if (st == 0) {
        CycleFrom(*it->second, state, path);
      }
    }
    path.pop_back();
    // Done fragments are not expanded again, which keeps the search to one scan per fragment and
    // reports a closing spread once.
    state[f.name] = 2;
  }

  // ---- selection sets and fields ----

  // Checks a selection set on `parent` (nullptr: unknown, only nested parts are walked); `report`
  // is false when the selection set is walked a second time for variable usages only.
  void CheckSelectionSet(const SelectionSet& set, const Definition* parent, bool report) {
    for (const Selection& sel : set) {
      switch (sel.kind) {
        case Selection::Kind::kField:
          CheckField(sel, parent, report);
          break;
        case Selection::Kind::kFragmentSpread: {
          // Recorded in both modes, so fragments reached through other fragments are known before
          // Run takes its copy.
          used_fragments_.insert(sel.name);
          CheckDirectivesIf(report, sel.directives, "FRAGMENT_SPREAD");
          auto it = fragments_.find(sel.name);
          if (it == fragments_.end()) {
            if (report) Error(sel.pos, "Unknown fragment " + Q(sel.name) + ".");
            break;
          }
          // The fragment body is queued rather than walked in place. Recursing here would never
          // end on a cyclic fragment.
          if (visited_.insert(sel.name).second) reached_.push_back(it->second);
          const Definition* cond = s_.Type(it->second->type_condition);
          if (report && parent != nullptr && cond != nullptr && cond->IsComposite() && !Overlap(*parent, *cond)) {
            Error(sel.pos, "Fragment " + Q(sel.name) + " cannot be spread here as objects of type " + Q(parent->name) +
                               " can never be of type " + Q(cond->name) + ".");
          }
          break;
        }
        case Selection::Kind::kInlineFragment: {
          CheckDirectivesIf(report, sel.directives, "INLINE_FRAGMENT");
          // An inline fragment without a type condition keeps the enclosing type.
          const Definition* cond = parent;
          if (!sel.type_condition.empty()) {
            cond = s_.Type(sel.type_condition);
            if (cond == nullptr) {
              if (report) Error(sel.pos, "Unknown type " + Q(sel.type_condition) + ".");
            } else if (!cond->IsComposite()) {
              if (report)
                Error(sel.pos, "Fragment cannot condition on non composite type " + Q(sel.type_condition) + ".");
              cond = nullptr;
            } else if (report && parent != nullptr && !Overlap(*parent, *cond)) {
              Error(sel.pos, "Fragment cannot be spread here as objects of type " + Q(parent->name) +
                                 " can never be of type " + Q(cond->name) + ".");
            }
          }
          CheckSelectionSet(sel.selection_set, cond, report);
          break;
        }
      }
    }
    // Needs a known parent and runs in the reporting pass alone; the second walk would repeat the
    // same conflicts and spend budget again.
    if (report && parent != nullptr) CheckMerge(set, parent);
  }

  // Whether some object type is possible for both composite types.
  bool Overlap(const Definition& a, const Definition& b) {
    for (const Definition* x : s_.PossibleTypes(a)) {
      // One common object type is enough, so the first hit ends the search.
      if (s_.IsPossibleType(b, *x)) return true;
    }
    return false;
  }

  // Returns nullptr both for an unknown parent and for an unknown field, so callers test parent to
  // tell the two apart. The introspection fields are built once and never freed, which keeps the
  // returned pointers valid for later runs.
  const FieldDefinition* FieldDef(const Definition* parent, const std::string& name) {
    static const FieldDefinition* typename_field = [] {
      auto* f = new FieldDefinition;
      f->name = "__typename";
      f->type.named_type = "String";
      f->type.non_null = true;
      return f;
    }();
    static const FieldDefinition* schema_field = [] {
      auto* f = new FieldDefinition;
      f->name = "__schema";
      f->type.named_type = "__Schema";
      f->type.non_null = true;
      return f;
    }();
    static const FieldDefinition* type_field = [] {
      auto* f = new FieldDefinition;
      f->name = "__type";
      f->type.named_type = "__Type";
      ArgumentDefinition a;
      a.name = "name";
      a.type.named_type = "String";
      a.type.non_null = true;
      f->arguments.push_back(a);
      return f;
    }();
    if (parent == nullptr) return nullptr;
    // Comes before the union case because this field can be selected on a union, which has no
    // fields of its own.
    if (name == "__typename") return typename_field;
    // Compared by address: the schema entry points exist on the query root type alone.
    if (parent == s_.Root("query")) {
      if (name == "__schema") return schema_field;
      if (name == "__type") return type_field;
    }
    if (parent->kind == DefinitionKind::kUnion) return nullptr;
    return parent->Field(name);
  }

  void CheckField(const Selection& sel, const Definition* parent, bool report) {
    const FieldDefinition* def = FieldDef(parent, sel.name);
    if (parent != nullptr && def == nullptr && report) {
      Error(sel.pos, "Cannot query field " + Q(sel.name) + " on type " + Q(parent->name) + ".");
    }
    // The lambda reads parent->name, which is valid because it is called when defs is given, and a
    // definition is found for a known parent only.
    CheckArguments(sel.arguments, def != nullptr ? &def->arguments : nullptr, report, [&](const std::string& arg) {
      return "Unknown argument " + Q(arg) + " on field " + Q(parent->name + "." + sel.name) + ".";
    });
    if (report && def != nullptr) {
      for (const ArgumentDefinition& a : def->arguments) {
        if (!a.type.non_null || a.default_value) continue;
        bool given = false;
        // An argument written as null counts as given here; CheckValue rejects the null against
        // the non-null type.
        for (const Argument& x : sel.arguments) given = given || x.name == a.name;
        if (!given) {
          Error(sel.pos, "Field " + Q(sel.name) + " argument " + Q(a.name) + " of type " + Q(a.type.String()) +
                             " is required, but it was not provided.");
        }
      }
    }
    CheckDirectivesIf(report, sel.directives, "FIELD");
    const Definition* type = def != nullptr ? s_.Type(def->type.Name()) : nullptr;
    if (report && type != nullptr) {
      if (type->IsLeaf() && !sel.selection_set.empty()) {
        Error(sel.pos, "Field " + Q(sel.name) + " must not have a selection since type " + Q(def->type.String()) +
                           " has no subfields.");
      } else if (!type->IsLeaf() && sel.selection_set.empty()) {
        Error(sel.pos, "Field " + Q(sel.name) + " of type " + Q(def->type.String()) +
                           " must have a selection of subfields. Did you mean " + Q(sel.name + " { ... }") + "?");
      }
    }
    if (!sel.selection_set.empty()) {
      // The nested set is walked even when the field or its type is unknown, so that its spreads
      // and variables still count as used.
      CheckSelectionSet(sel.selection_set, type != nullptr && type->IsComposite() ? type : nullptr, report);
    }
  }

  template <class UnknownText>
  void CheckArguments(const std::vector<Argument>& args, const std::vector<ArgumentDefinition>* defs, bool report,
                      UnknownText unknown) {
    std::set<std::string> seen;
    for (const Argument& a : args) {
      if (report && !seen.insert(a.name).second)
        Error(a.pos, "There can be only one argument named " + Q(a.name) + ".");
      const ArgumentDefinition* ad = nullptr;
      if (defs != nullptr) {
        for (const ArgumentDefinition& d : *defs) {
          // When ad stays nullptr, the value is still searched for variables below, which spares
          // them a second error about being unused.
          if (d.name == a.name) ad = &d;
        }
        if (ad == nullptr && report) Error(a.pos, unknown(a.name));
      }
      if (a.value) {
        if (ad != nullptr) {
          // Whether errors are wanted is passed on as a pointer: nullptr means that only usages
          // are recorded.
          CheckValue(*a.value, ad->type, ad->default_value != nullptr, report ? this : nullptr);
        } else {
          CollectVariables(*a.value);
        }
      }
    }
  }

  void CheckDirectivesIf(bool report, const std::vector<Directive>& ds, const char* location) {
    CheckDirectives(ds, location, report);
  }

  // With `report` false only the variable usages of the arguments are collected.
  void CheckDirectives(const std::vector<Directive>& ds, const char* location, bool report) {
    std::set<std::string> seen;
    for (const Directive& d : ds) {
      const DirectiveDefinition* def = s_.Directive(d.name);
      if (def == nullptr) {
        if (report) Error(d.pos, "Unknown directive " + Q("@" + d.name) + ".");
        for (const Argument& a : d.arguments) {
          if (a.value) CollectVariables(*a.value);
        }
        continue;
      }
      if (report) {
        bool ok = false;
        for (const std::string& l : def->locations) ok = ok || l == location;
        if (!ok) Error(d.pos, "Directive " + Q("@" + d.name) + " may not be used on " + location + ".");
        // The repeatable flag is tested first, so repeatable directives never enter the set.
        if (!def->is_repeatable && !seen.insert(d.name).second) {
          Error(d.pos, "The directive " + Q("@" + d.name) + " can only be used once at this location.");
        }
        for (const ArgumentDefinition& a : def->arguments) {
          if (!a.type.non_null || a.default_value) continue;
          bool given = false;
          for (const Argument& x : d.arguments) given = given || x.name == a.name;
          if (!given) {
            Error(d.pos, "Directive " + Q("@" + d.name) + " argument " + Q(a.name) + " of type " + Q(a.type.String()) +
                             " is required, but it was not provided.");
          }
        }
      }
      CheckArguments(d.arguments, &def->arguments, report, [&](const std::string& arg) {
        return "Unknown argument " + Q(arg) + " on directive " + Q("@" + d.name) + ".";
      });
    }
  }

  // ---- values ----

  void CollectVariables(const Value& v) {
    if (v.kind == ValueKind::kVariable) {
      Type any;
      usages_.push_back({&v, any, true});
      // An untyped position: any variable type fits.
      usages_.back().expected.named_type.clear();
      // Keyed by the address of the value node, which is the same in every walk of the document.
      // CheckOperation uses it to skip the type test while still demanding that the variable is
      // defined.
      untyped_.insert(&v);
      return;
    }
    for (const ChildValue& c : v.children) {
      if (c.value) CollectVariables(*c.value);
    }
  }

  // Works as a switch only: a null r silences the error, otherwise it goes to this object.
  void BadValue(Validator* r, const Value& v, const Type& t) {
    if (r != nullptr) Error(v.pos, "Expected value of type " + Q(t.String()) + ", found " + v.String() + ".");
  }

  // Checks a literal against an input type and records the variables in it with the type of their
  // position. Branches that cannot go on by type fall back to CollectVariables, so no variable
  // below them is missed.
  void CheckValue(const Value& v, const Type& t, bool position_default, Validator* r) {
    if (v.kind == ValueKind::kVariable) {
      usages_.push_back({&v, t, position_default});
      return;
    }
    if (v.kind == ValueKind::kNull) {
      // Settled before the list and named types, since null is accepted by any nullable type
      // whatever its kind.
      if (t.non_null) BadValue(r, v, t);
      return;
    }
    if (t.IsList()) {
      if (v.kind == ValueKind::kList) {
        for (const ChildValue& c : v.children) {
          if (c.value) CheckValue(*c.value, *t.elem, false, r);
        }
      } else {
        // A single value stands for a list of one: 5 is accepted for [Int], and for [[Int]]
        // through a second step. An error then names the element type, not the list.
        CheckValue(v, *t.elem, false, r);
      }
      return;
    }
    const Definition* d = s_.Type(t.named_type);
    if (d == nullptr) {
      CollectVariables(v);
      return;
    }
    switch (d->kind) {
      case DefinitionKind::kInputObject: {
        if (v.kind != ValueKind::kObject) {
          BadValue(r, v, t);
          CollectVariables(v);
          return;
        }
        std::set<std::string> seen;
        for (const ChildValue& c : v.children) {
          // The insert is placed before the test of r because seen must be filled in both modes;
          // the required-field loop below reads it.
          if (!seen.insert(c.name).second && r != nullptr) {
            Error(c.pos, "There can be only one input field named " + Q(c.name) + ".");
          }
          const FieldDefinition* f = d->Field(c.name);
          if (f == nullptr) {
            if (r != nullptr) Error(c.pos, "Field " + Q(c.name) + " is not defined by type " + Q(d->name) + ".");
            if (c.value) CollectVariables(*c.value);
            continue;
          }
          if (c.value) CheckValue(*c.value, f->type, f->default_value != nullptr, r);
        }
        for (const FieldDefinition& f : d->fields) {
          // A required field given as null is in seen, so it is not reported as missing; its value
          // has already been rejected above.
          if (f.type.non_null && !f.default_value && seen.count(f.name) == 0 && r != nullptr) {
            Error(v.pos, "Field " + Q(d->name + "." + f.name) + " of required type " + Q(f.type.String()) +
                             " was not provided.");
          }
        }
        return;
      }
      case DefinitionKind::kEnum: {
        // Only a bare name will do: a quoted string is refused even if its text equals an enum
        // value.
        if (v.kind != ValueKind::kEnum) {
          BadValue(r, v, t);
          CollectVariables(v);
          return;
        }
        bool found = false;
        for (const EnumValueDefinition& e : d->enum_values) found = found || e.name == v.raw;
        if (!found && r != nullptr) Error(v.pos, "Value " + Q(v.raw) + " does not exist in " + Q(d->name) + " enum.");
        return;
      }
      case DefinitionKind::kScalar: {
        // Scalars other than the five named below accept any literal, lists and objects included,
        // which is why variables are collected from the value afterwards.
        bool ok = true;
        const std::string& n = d->name;
        if (n == "Int") {
          ok = v.kind == ValueKind::kInt && FitsInt32(v.raw);
        } else if (n == "Float") {
          ok = v.kind == ValueKind::kInt || v.kind == ValueKind::kFloat;
        } else if (n == "String") {
          ok = v.kind == ValueKind::kString || v.kind == ValueKind::kBlockString;
        } else if (n == "Boolean") {
          ok = v.kind == ValueKind::kBoolean;
        } else if (n == "ID") {
          // Integers are accepted as IDs without the 32-bit limit that applies to Int.
          ok = v.kind == ValueKind::kInt || v.kind == ValueKind::kString || v.kind == ValueKind::kBlockString;
        }
        if (!ok) BadValue(r, v, t);
        CollectVariables(v);
        return;
      }
      default:
        // The remaining kinds are not input types, so no literal can match them.
        BadValue(r, v, t);
        CollectVariables(v);
    }
  }

  static bool FitsInt32(const std::string& raw) {
    std::string_view d = raw;
    bool neg = !d.empty() && d[0] == '-';
    if (neg) d.remove_prefix(1);
    // Ten digits are enough for the 32-bit limits, and the largest such number, 9999999999, fits
    // in long long, so the loop cannot overflow. The sign is removed first: -2147483648 passes
    // while 2147483648 does not.
    if (d.size() > 10) return false;
    long long x = 0;
    for (char c : d) x = x * 10 + (c - '0');
    return neg ? x <= 2147483648LL : x <= 2147483647LL;
  }

  // ---- field merging ----

  // The fields of a selection set with fragments flattened; `seen` stops repeated fragments.
  void Collect(const SelectionSet& set, const Definition* parent, std::vector<CollectedField>& out,
               std::set<std::string>& seen) {
    for (const Selection& sel : set) {
      // Each selection visited costs one unit of the budget shared by the whole run. When it runs
      // out, out is left incomplete, so callers have to look at budget_ before trusting a result.
      if (--budget_ < 0) return;
      switch (sel.kind) {
        case Selection::Kind::kField:
          out.push_back({&sel, parent, FieldDef(parent, sel.name)});
          break;
        case Selection::Kind::kInlineFragment: {
          const Definition* cond = sel.type_condition.empty() ? parent : s_.Type(sel.type_condition);
          Collect(sel.selection_set, cond, out, seen);
          break;
        }
        case Selection::Kind::kFragmentSpread: {
          auto it = fragments_.find(sel.name);
          // A fragment contributes its fields once per flattened set; this also ends the recursion
          // when it spreads itself.
          if (it == fragments_.end() || !seen.insert(sel.name).second) break;
          Collect(it->second->selection_set, s_.Type(it->second->type_condition), out, seen);
          break;
        }
      }
    }
  }

  // Order does not matter: (x: 1, y: 2) equals (y: 2, x: 1). Values are compared by their printed
  // form.
  static bool SameArguments(const Selection& a, const Selection& b) {
    if (a.arguments.size() != b.arguments.size()) return false;
    for (const Argument& x : a.arguments) {
      bool found = false;
      for (const Argument& y : b.arguments) {
        if (x.name == y.name && x.value && y.value && x.value->String() == y.value->String()) found = true;
      }
      if (!found) return false;
    }
    return true;
  }

  // Whether two field types can share one response shape.
  bool SameShape(const Type& a, const Type& b) {
    // Nullability must match exactly at each level, so Int and Int! differ.
    if (a.non_null != b.non_null) return false;
    if (a.IsList() != b.IsList()) return false;
    if (a.IsList()) return SameShape(*a.elem, *b.elem);
    const Definition* da = s_.Type(a.named_type);
    const Definition* db = s_.Type(b.named_type);
    // If either side is a leaf, the names must be equal. Two composite types pass here because
    // Conflict compares their subfields, and unknown types pass as they are reported elsewhere.
    if (da != nullptr && db != nullptr && (da->IsLeaf() || db->IsLeaf())) return a.named_type == b.named_type;
    return true;
  }

  // Why two fields of one response name cannot be merged into one result entry, or "" when they
  // can. Fields on two different object types never both apply, so only their shapes must agree;
  // their subfields are compared the same way.
  std::string Conflict(const CollectedField& a, const CollectedField& b, bool parents_exclusive, int depth) {
    if (depth > kMaxDepth) budget_ = 0;  // as deep as that is past the budget too
    // An empty result can also mean that the budget is spent, so callers test budget_ as well. The
    // depth case above sets it to 0 and this decrement then takes it below zero.
    if (--budget_ < 0) return "";
    // Once exclusive, the whole subtree stays so, as the flag is handed down. Two different
    // interfaces are not exclusive, because one object may implement both.
    bool exclusive =
        parents_exclusive || (a.parent != nullptr && b.parent != nullptr && a.parent != b.parent &&
                              a.parent->kind == DefinitionKind::kObject && b.parent->kind == DefinitionKind::kObject);
    if (!exclusive && a.sel->name != b.sel->name) {
      return Q(a.sel->name) + " and " + Q(b.sel->name) + " are different fields";
    }
    if (!exclusive && !SameArguments(*a.sel, *b.sel)) return "they have differing arguments";
    if (a.def != nullptr && b.def != nullptr && !SameShape(a.def->type, b.def->type)) {
      return "they return conflicting types " + Q(a.def->type.String()) + " and " + Q(b.def->type.String());
    }
    // The same selection can appear on both sides when both fields spread one fragment; comparing
    // it with itself would waste budget.
    if (a.sel->selection_set.empty() || b.sel->selection_set.empty() || a.sel == b.sel) return "";
    std::vector<CollectedField> fa, fb;
    std::set<std::string> seen_a, seen_b;
    Collect(a.sel->selection_set, a.def != nullptr ? s_.Type(a.def->type.Name()) : nullptr, fa, seen_a);
    Collect(b.sel->selection_set, b.def != nullptr ? s_.Type(b.def->type.Name()) : nullptr, fb, seen_b);
    std::map<std::string, std::vector<const CollectedField*>> by_name;
    // Grouping one side by alias means that only pairs writing to the same response name are
    // compared.
    for (const CollectedField& f : fb) by_name[f.sel->alias].push_back(&f);
    for (const CollectedField& x : fa) {
      auto it = by_name.find(x.sel->alias);
      if (it == by_name.end()) continue;
      for (const CollectedField* y : it->second) {
        std::string why = Conflict(x, *y, exclusive, depth + 1);
        // Reasons nest from the outside in, giving text such as: subfields "a" conflict because
        // subfields "b" conflict because they have differing arguments.
        if (!why.empty()) return "subfields " + Q(x.sel->alias) + " conflict because " + why;
        if (budget_ < 0) return "";
      }
    }
    return "";
  }

  void CheckMerge(const SelectionSet& set, const Definition* parent) {
    // The budget covers the whole run, so once it is spent the remaining selection sets skip the
    // merge check while the other rules go on.
    if (budget_ < 0) return;
    std::vector<CollectedField> fields;
    std::set<std::string> seen;
    Collect(set, parent, fields, seen);
    std::map<std::string, std::vector<const CollectedField*>> by_name;
    for (const CollectedField& f : fields) by_name[f.sel->alias].push_back(&f);
    for (const auto& [name, group] : by_name) {
      for (size_t i = 0; i + 1 < group.size() && budget_ >= 0; ++i) {
        std::string why = Conflict(*group[i], *group[i + 1], false, 0);
        if (!why.empty()) {
          Error(group[i + 1]->sel->pos,
                "Fields " + Q(name) + " conflict because " + why +
                    ". Use different aliases on the fields to fetch both if this was intentional.");
          // One error per response name is enough.
          break;
        }
      }
    }
    // The flag keeps this to a single error however many nested sets are unwinding when the budget
    // runs out. It carries no position since it concerns the whole document.
    if (budget_ < 0 && !budget_reported_) {
      budget_reported_ = true;
      errs_.push_back({"The query is too complex to validate.", {}, true});
    }
  }

  const Schema& s_;
  const QueryDocument& doc_;
  std::vector<GqlError> errs_;
  std::map<std::string, const FragmentDefinition*> fragments_;
  // Keeps growing while fragment bodies are walked, unlike used_by_operations_, which is the copy
  // taken after the operations.
  std::set<std::string> used_fragments_;
  std::set<std::string> used_by_operations_;
  std::vector<VarUsage> usages_;
  std::set<const Value*> untyped_;
  std::set<std::string> visited_;
  std::vector<const FragmentDefinition*> reached_;
  // Below zero means exhausted; exactly 0 means that the last unit was spent and the next request
  // fails.
  long budget_ = kMergeBudget;
  bool budget_reported_ = false;
};

}  // namespace

// A new Validator per call gives each document a full budget and empty state.
std::vector<GqlError> Validate(const Schema& schema, const QueryDocument& doc) { return Validator(schema, doc).Run(); }

}  // namespace pexo::graphql

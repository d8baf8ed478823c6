// The edit tree on its own: scripted edits over small documents (each row a sequence of operations
// and what the last one gives), the bit vectors behind arrays, and a model check of array edits that
// cross byte boundaries.
#include "pexo/topdown/builtins/edittree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pexo/ast/array.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;

// A text that fails to parse is recorded by EXPECT and comes back as null, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
TermPtr T(std::string_view text) {
  auto t = ast::ParseTerm(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : nullptr;
}

// The path is written as an array literal so that the type of each segment shows: `["1"]` is a
// string segment and `[1]` a number. The text must parse as an array, since the result is
// dereferenced at once.
std::vector<TermPtr> P(std::string_view array_text) {
  TermPtr t = T(array_text);
  return t->get()->As<ast::Array>()->Elems().ToVector();
}

// Index 0 is the leftmost character. The loop stops at Length(), so unused bits in the last stored
// byte do not appear in the result.
std::string Bits(const BitVector& b) {
  std::string out;
  for (int64_t i = 0; i < b.Length(); ++i) out += b.Bit(i) ? '1' : '0';
  return out;
}

// One step of a script: an operation at a path, and what it must give. `want` is the rendered tree
// after the step (for "exists": "true" or "false"); `error` the exact error text instead.
struct Step {
  // RunScript compares this text exactly. "render" has no branch of its own there: it changes
  // nothing and goes straight on to the comparison with `want`.
  const char* op;  // "insert" (InsertAtPath), "delete" (DeleteAtPath), "unfold", "exists", "render"
  // Array text read by P. "[]" is the empty path, which addresses the root of the tree.
  const char* path;
  // Term text for "insert", the one operation that reads it, and it must be set there. The other
  // operations leave it null.
  const char* value = nullptr;
  // Null skips the rendering check for the step. An "exists" step must set it, because a
  // std::string is built from it without a test.
  const char* want = nullptr;
  // Null means that the step must succeed. When both this and `want` are set, the rendering is
  // compared after the failure, which shows that the refused edit left the tree as it was.
  const char* error = nullptr;
};

// The steps run in order on one tree built from `base`, so each step starts from what the earlier
// ones left behind.
struct Script {
  const char* name;
  const char* base;
  std::vector<Step> steps;
};

// A failed ASSERT leaves just this function, so the remaining steps of the script are dropped, as
// they depend on the state before them, while the caller still goes on to the next script.
void RunScript(const Script& s) {
  SCOPED_TRACE(s.name);
  EditTreeHandle tree = EditTreeFromPool(T(s.base));
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " " << st.op << " " << st.path);
    std::vector<TermPtr> path = P(st.path);
    std::string op = st.op;
    // The operations may return different result types, so just their error is carried over into
    // one status, which the checks below can treat alike. It starts as success for steps that run
    // no operation.
    ostrel::Status status = ostrel::OkStatus();
    if (op == "insert") {
      auto r = tree->InsertAtPath(path, T(st.value));
      if (!r) status = ostrel::Unexpected(r.error());
    } else if (op == "delete") {
      auto r = tree->DeleteAtPath(path);
      if (!r) status = ostrel::Unexpected(r.error());
    } else if (op == "unfold") {
      auto r = tree->Unfold(path);
      if (!r) status = ostrel::Unexpected(r.error());
    } else if (op == "exists") {
      EXPECT_EQ(tree->Exists(path) ? "true" : "false", std::string(st.want));
      // An existence test has neither a status nor an edit to verify, so both checks below are
      // skipped.
      continue;
    }
    if (st.error != nullptr) {
      // Fatal, because the next line reads the error, which is there only if the operation failed.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), st.error);
    } else {
      ASSERT_TRUE(status.has_value()) << status.error().message();
    }
    if (st.want != nullptr) {
      auto r = tree->Render();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // A render can succeed and still hold a null term: that is the state after the root has been
      // deleted, written as "none" in the scripts.
      EXPECT_EQ(*r ? (*r)->String() : "none", st.want);
    }
  }
}

TEST(EditTree, Scripts) {
  // Array indexes refer to the elements as shown at that moment, not to the base. In the third
  // script, deleting "0" from two objects moves the second one to position 0, so inserting 5 at
  // ["0", "a"] gives [{"a": 5, "b": "y"}]. The "does not exist" errors, in contrast, print the
  // base term: after 3 was added to {1, 2} and 2 deleted, the tree renders {1, 3}, yet looking up
  // 7 reports the set term {1, 2}.
  const std::vector<Script> scripts = {
      {"array delete then insert",
       R"(["p", "q", "r"])",
       {{"delete", R"(["1"])", nullptr, R"(["p", "r"])"}, {"insert", R"(["1"])", R"("x")", R"(["p", "x", "r"])"}}},
      {"array insert bounds and index texts",
       R"(["p"])",
       {{"insert", R"(["2"])", R"("v")", R"(["p"])", "index for array insertion out of bounds"},
        {"delete", R"(["-"])", nullptr, R"(["p"])", "index for array delete out of bounds"},
        {"insert", R"(["-1"])", R"("v")", R"(["p"])", "index for array insertion out of bounds"},
        {"insert", R"(["x"])", R"("v")", R"(["p"])", "invalid string for indexing"},
        {"insert", R"([1.5])", R"("v")", R"(["p"])", "invalid number type for indexing"},
        {"insert", R"([true])", R"("v")", R"(["p"])", "invalid type for indexing"},
        {"insert", R"(["-"])", R"("v")", R"(["p", "v"])"},
        {"delete", R"(["01"])", nullptr, R"(["p", "v"])", "leading zeros are not allowed in JSON paths"},
        {"delete", R"(["1.0"])", nullptr, R"(["p"])"}}},
      {"a deleted position reaches the element shown there",
       R"([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}])",
       {{"delete", R"(["0"])"}, {"insert", R"(["0", "a"])", "5", R"([{"a": 5, "b": "y"}])"}}},
      {"unfold of an array keeps its rendering",
       R"([[1], [2], [3]])",
       {{"unfold", R"(["2", "0"])", nullptr, "[[1], [2], [3]]"},
        {"insert", R"([2, 0])", "9", "[[1], [2], [9, 3]]"},
        {"unfold", R"(["3"])", nullptr, "[[1], [2], [9, 3]]", R"(path 3 does not exist in array term [[1], [2], [3]])"},
        {"unfold", R"(["0", "0", "0"])", nullptr, nullptr,
         "expected composite type for path \"0\", found value: 1 (type: ast.number)"}}},
      {"object deletes",
       R"({"a": 1})",
       {{"delete", R"(["a"])", nullptr, "{}"},
        {"delete", R"(["a"])", nullptr, "{}", R"(cannot delete the already deleted scalar node for key "a")"},
        {"delete", R"(["z"])", nullptr, "{}", R"(cannot delete child key "z" that does not exist)"},
        {"unfold", R"(["a"])", nullptr, "{}", R"(cannot unfold the already deleted scalar node for key "a")"},
        {"insert", R"(["a"])", "2", R"({"a": 2})"}}},
      {"object composite children",
       R"({"a": {"b": 1}, "c": 2})",
       {{"insert", R"(["a", "d"])", "3", R"({"a": {"b": 1, "d": 3}, "c": 2})"},
        {"delete", R"(["a"])", nullptr, R"({"c": 2})"},
        {"delete", R"(["a"])", nullptr, R"({"c": 2})",
         R"(cannot delete the already deleted composite node for key "a")"},
        {"unfold", R"(["a", "b"])", nullptr, nullptr,
         R"(cannot unfold the already deleted composite node for key "a")"},
        {"unfold", R"(["x"])", nullptr, nullptr, R"(path "x" does not exist in object term {"a": {"b": 1}, "c": 2})"},
        {"insert", R"(["c", "x"])", "1", nullptr, "expected composite type, found value: 2 (type: ast.number)"}}},
      {"sets",
       "{1, 2}",
       {{"insert", "[3]", "3", "{1, 2, 3}"},
        {"insert", "[3]", "4", "{1, 2, 3}", "set key 3 does not equal value to be inserted 4"},
        {"delete", "[2]", nullptr, "{1, 3}"},
        {"exists", "[2]", nullptr, "false"},
        {"exists", "[1]", nullptr, "true"},
        {"unfold", R"([2, "x"])", nullptr, "{1, 3}", "cannot unfold the already deleted scalar node for key 2"},
        {"delete", "[2]", nullptr, "{1, 3}", "cannot delete the already deleted scalar node for key 2"},
        {"unfold", "[7]", nullptr, "{1, 3}", "path 7 does not exist in set term {1, 2}"}}},
      {"sets with composite members collapse",
       R"({[1], 2})",
       {{"insert", "[[3]]", "[3]", "{2, [1], [3]}"},
        {"delete", "[[1]]", nullptr, "{2, [3]}"},
        {"exists", "[[3]]", nullptr, "true"},
        {"exists", "[[1]]", nullptr, "false"}}},
      {"delete at the empty path",
       R"({"a": 1})",
       {{"delete", "[]", nullptr, "none"},
        {"delete", "[]", nullptr, "none", "deleted node encountered during delete operation"},
        {"insert", R"(["a"])", "1", "none", "deleted node encountered during insert operation"},
        {"delete", R"(["a"])", nullptr, "none", "deleted node encountered during delete operation"},
        {"unfold", R"(["a"])", nullptr, "none", "nil value encountered where composite value was expected"},
        {"exists", "[]", nullptr, "false"},
        {"insert", "[]", R"({"b": 2})", R"({"b": 2})"},
        {"insert", R"(["c"])", "3", R"({"b": 2, "c": 3})"}}},
      {"replacing an array by an object",
       "[1, 2]",
       {{"insert", "[]", "{}", "{}"}, {"insert", R"(["k"])", "1", R"({"k": 1})"}}},
      {"replacing an object by an array",
       R"({"a": [1]})",
       {{"insert", R"(["a", "-"])", "2", R"({"a": [1, 2]})"},
        {"insert", "[]", "[5]", "[5]"},
        {"insert", R"(["0"])", "4", "[4, 5]"}}},
      {"exists on arrays",
       R"(["a", {"b": 1}, "c"])",
       {{"exists", R"(["5"])", nullptr, "false"},
        {"exists", R"(["-"])", nullptr, "false"},
        {"exists", "[]", nullptr, "true"},
        {"exists", R"(["1", "b"])", nullptr, "true"},
        {"exists", R"(["1", "z"])", nullptr, "false"},
        {"exists", R"(["x"])", nullptr, "false"},
        {"delete", R"(["0"])"},
        {"exists", R"(["2"])", nullptr, "false"},
        {"exists", R"(["0", "b"])", nullptr, "true"},
        {"insert", R"(["0"])", "7"},
        {"exists", R"(["0"])", nullptr, "true"},
        {"exists", R"(["0", "x"])", nullptr, "false"},
        {"exists", R"(["1", "b"])", nullptr, "true"}}},
      {"exists on objects",
       R"({"a": {"b": 1}, "c": 2})",
       {{"exists", R"(["a", "b"])", nullptr, "true"},
        {"insert", R"(["a", "x"])", "1"},
        {"exists", R"(["a", "x"])", nullptr, "true"},
        {"exists", R"(["c", "x"])", nullptr, "false"},
        {"delete", R"(["c"])"},
        {"exists", R"(["c"])", nullptr, "false"},
        {"delete", R"(["a"])"},
        {"exists", R"(["a"])", nullptr, "false"}}},
  };
  for (const Script& s : scripts) RunScript(s);
}

// The eliminated bits run over the elements of the base array, the insertion bits over the
// positions of the current one. Here "q" was base element 1, hence "010", and "x" is now at
// position 1 of three, hence "010" again.
TEST(EditTree, ArrayBookkeepingLivesInTwoBitVectors) {
  EditTreeHandle tree = EditTreeFromPool(T(R"(["p", "q", "r"])"));
  // The order matters: with the insert first, position 1 would hold "x", and the delete would take
  // that away instead of "q".
  ASSERT_TRUE(tree->DeleteAtPath(P(R"(["1"])")).has_value());
  ASSERT_TRUE(tree->InsertAtPath(P(R"(["1"])"), T(R"("x")")).has_value());
  EXPECT_EQ(Bits(tree->EliminatedForTesting()), "010");
  EXPECT_EQ(Bits(tree->InsertionsForTesting()), "010");
  EXPECT_EQ(tree->String(), R"(EditTree[["p", "x", "r"]])");

  // An empty array has a length of 0 but one byte of storage, so the number of elements has to be
  // read from Length() and not from the size of Bytes().
  EditTreeHandle empty = EditTreeFromPool(T("[]"));
  EXPECT_EQ(empty->EliminatedForTesting().Bytes().size(), 1u);  // one byte even for no element
  EXPECT_EQ(empty->EliminatedForTesting().Length(), 0);
  // A null term gives a null handle, not a tree whose root is deleted.
  EXPECT_EQ(EditTreeFromPool(nullptr), nullptr);
}

// Identity is compared by pointer, since equal text would not tell a copy from the shared term. An
// unedited object or set renders to the very term it was built from.
TEST(EditTree, RenderSharesUntouchedValues) {
  for (const char* text : {R"({"a": 1})", "{1, 2}"}) {
    TermPtr base = T(text);
    EditTreeHandle tree = EditTreeFromPool(base);
    auto r = tree->Render();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get(), base.get()) << text;  // the input itself
  }
  // An array is the exception: even without edits a new array is built, but its elements are still
  // the terms of the base.
  TermPtr base = T(R"([{"a": 1}, 2])");
  EditTreeHandle tree = EditTreeFromPool(base);
  auto r = tree->Render();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->get(), base.get());  // a fresh array ...
  const ast::Array* out = (*r)->get()->As<ast::Array>();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Elem(0).get(), base->get()->As<ast::Array>()->Elem(0).get());  // ... of the same elements
}

TEST(EditTree, StringOfDeletedNodeIsEmpty) {
  EditTreeHandle tree = EditTreeFromPool(T("1"));
  EXPECT_EQ(tree->String(), "EditTree[1]");
  // The empty path deletes the root, here a scalar. String() then gives empty text without the
  // "EditTree[...]" wrapper.
  ASSERT_TRUE(tree->DeleteAtPath({}).has_value());
  EXPECT_EQ(tree->String(), "");
}

// Filter keeps what the given paths reach and drops the rest. Paths that reach nothing are ignored
// without an error, and so is the empty path, as the third case shows.
TEST(EditTree, Filter) {
  struct Case {
    const char* base;
    std::vector<const char*> paths;
    const char* want;
  };
  // An array is rebuilt from the selected elements in the order of their path keys, with no gaps:
  // "10", "2", "9" yields elements 10, 2 and 9. An index past the end, such as "7" for two
  // elements, adds nothing. Set members are addressed by value, so [[2, 3], 0] selects the member
  // [2, 3] and then its element 0, leaving [2]. A scalar base comes back whole.
  const std::vector<Case> cases = {
      {R"({"a": {"b": 1, "c": 2}, "d": 3})", {R"(["a", "b"])", R"(["d"])"}, R"({"a": {"b": 1}, "d": 3})"},
      // A one-segment path keeps the whole sub-value, whatever longer paths below it say.
      {R"({"a": {"b": 1, "c": 2}, "d": 3})", {R"(["a", "b"])", R"(["a"])"}, R"({"a": {"b": 1, "c": 2}})"},
      {R"({"a": 1})", {"[]", R"(["z"])", R"(["z", "y"])"}, "{}"},
      // Array keys in term order: the text "10" sorts before "9".
      {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", {R"(["9"])", R"(["10"])", R"(["2"])"}, "[10, 2, 9]"},
      {R"([{"a": 1, "b": 2}, 5])", {R"(["0", "b"])", R"(["7"])"}, R"([{"b": 2}])"},
      {R"({1, [2, 3]})", {"[1]", "[[2, 3], 0]"}, "{1, [2]}"},
      {"7", {R"(["a"])"}, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EditTreeHandle tree = EditTreeFromPool(T(c.base));
    std::vector<std::vector<TermPtr>> paths;
    for (const char* p : c.paths) paths.push_back(P(p));
    auto r = tree->Filter(paths);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->String(), c.want);
    // Filtering renders what the tree holds and leaves it unchanged.
    EXPECT_EQ((*tree->Render())->String(), T(c.base)->String());
  }
  // Edits are seen; a deleted node filters to none.
  EditTreeHandle tree = EditTreeFromPool(T(R"({"a": {"b": 1, "c": 2}, "d": 3})"));
  // The path to "b" is still requested below although the key is now deleted, so it has to be
  // passed over, while the inserted "e" must be found. "d" is not requested and drops out.
  ASSERT_TRUE(tree->DeleteAtPath(P(R"(["a", "b"])")).has_value());
  ASSERT_TRUE(tree->InsertAtPath(P(R"(["e"])"), T("4")).has_value());
  std::vector<std::vector<TermPtr>> paths = {P(R"(["a", "b"])"), P(R"(["a", "c"])"), P(R"(["e"])")};
  EXPECT_EQ((*tree->Filter(paths))->String(), R"({"a": {"c": 2}, "e": 4})");
  ASSERT_TRUE(tree->DeleteAtPath({}).has_value());
  // With the root deleted, the call still succeeds and its value is a null term, in line with
  // Render.
  EXPECT_EQ(*tree->Filter(paths), nullptr);
}

TEST(BitVector, OperationsAndPreconditions) {
  BitVector b;
  // A new vector has no elements, so even index 0 is outside.
  EXPECT_EQ(b.Element(0).error().message(), "Attempted to access element outside buffer");
  // Sets bits 0, 3, 6 and 9. Ten bits need a second byte, which makes the edits below cross a byte
  // boundary.
  for (int i = 0; i < 10; ++i) b.Append(i % 3 == 0 ? 1 : 0);
  EXPECT_EQ(Bits(b), "1001001001");
  EXPECT_EQ(b.Bytes().size(), 2u);
  b.Append(7);  // anything but 1 clears
  EXPECT_EQ(Bits(b), "10010010010");
  // The arguments are the value first and then the index. The bits from index 7 on move up by one,
  // so the length grows from 11 to 12.
  ASSERT_TRUE(b.Insert(1, 7).has_value());  // carries the old bit 7 into the next byte
  EXPECT_EQ(Bits(b), "100100110010");
  // Clears bit 0, giving "000100110010". The delete then takes out the 1 at index 3 and moves the
  // bits behind it down, again across the byte boundary.
  ASSERT_TRUE(b.Set(0, 0).has_value());
  ASSERT_TRUE(b.Delete(3).has_value());
  EXPECT_EQ(Bits(b), "00000110010");
  EXPECT_EQ(b.Bytes().size(), 2u);
  EXPECT_EQ(*b.Element(5), 1);
  // The length is 11 here, so index 11 is one past the end. Insert refuses it as well: a bit is
  // added at the end with Append.
  for (auto st : {b.Set(1, 11), b.Insert(1, 11), b.Delete(-1), b.Insert(1, -1)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "Attempted to access element outside buffer");
  }
  EXPECT_EQ(b.Reset(-1, 0).error().message(), "cannot be negative");
  // Leaves three zero bytes with 20 bits in use, out of the 24 that they can hold.
  ASSERT_TRUE(b.Reset(3, 20).has_value());
  EXPECT_EQ(b.Bytes(), std::vector<uint8_t>(3, 0));
  EXPECT_EQ(b.Length(), 20);
  b.Clear();
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.Bytes(), std::vector<uint8_t>(3, 0));  // storage stays
  // Nine bits reach into a second byte. Deleting from the front until none are left also gives up
  // the storage, unlike Clear, which keeps it.
  for (int i = 0; i < 9; ++i) b.Append(1);
  while (b.Length() > 0) ASSERT_TRUE(b.Delete(0).has_value());
  EXPECT_TRUE(b.Bytes().empty());
}

// Random inserts, deletes and nested edits on a 40-element array against a plain vector: the bit
// vectors and the slot maps must agree with the model after every step.
TEST(EditTree, ArrayEditsMatchAModel) {
  // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
  // instead of distributions, which differ between libraries. A failing round and step can
  // therefore be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Holds the rendered text of each element in order, so that the expected array is a simple
    // join.
    std::vector<std::string> model;
    std::string text = "[";
    for (int i = 0; i < 40; ++i) {
      // The base elements are one-element arrays, which gives the nested edits a composite to work
      // on. Forty of them spread the bits over five bytes.
      model.push_back("[" + std::to_string(i) + "]");
      text += (i > 0 ? ", " : "") + model.back();
    }
    EditTreeHandle tree = EditTreeFromPool(T(text + "]"));
    for (int step = 0; step < 60; ++step) {
      const int op = static_cast<int>(rng() % 3);
      // An empty model forces an insert, because the other two branches take a remainder by its
      // size.
      if (op == 0 || model.empty()) {
        // The extra 1 lets the position equal the length, which inserts behind the last element.
        size_t at = rng() % (model.size() + 1);
        std::string v = std::to_string(1000 + step);
        ASSERT_TRUE(tree->InsertAtPath(std::vector<TermPtr>{ast::StringTerm(std::to_string(at))}, T(v)).has_value());
        model.insert(model.begin() + static_cast<long>(at), v);
      } else if (op == 1) {
        size_t at = rng() % model.size();
        ASSERT_TRUE(tree->DeleteAtPath(std::vector<TermPtr>{ast::StringTerm(std::to_string(at))}).has_value());
        model.erase(model.begin() + static_cast<long>(at));
      } else {
        size_t at = rng() % model.size();
        // Inserted elements are plain numbers from 1000 up and cannot take a nested edit. The step
        // is skipped whole, as nothing has changed.
        if (model[at][0] != '[') continue;
        ASSERT_TRUE(
            tree->InsertAtPath(std::vector<TermPtr>{ast::StringTerm(std::to_string(at)), ast::StringTerm("-")}, T("0"))
                .has_value());
        // The model follows the "-" append by writing before the closing bracket: "[3]" becomes
        // "[3, 0]".
        model[at].insert(model[at].size() - 1, ", 0");
      }
      std::string want = "[";
      for (size_t i = 0; i < model.size(); ++i) want += (i > 0 ? ", " : "") + model[i];
      want += "]";
      ASSERT_EQ((*tree->Render())->String(), want) << "round " << round << " step " << step;
      // The insertion bits must grow with each insert and shrink with each delete, so their length
      // is the current number of elements.
      ASSERT_EQ(tree->InsertionsForTesting().Length(), static_cast<int64_t>(model.size()));
    }
  }
}

}  // namespace
}  // namespace pexo::topdown::builtins

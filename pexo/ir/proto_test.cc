// The protocol-buffer schema of the plan: its registration, its field numbers (a wire contract) and the
// presence rules of its fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "pexo/ir/ir.h"
#include "v1/ir/plan.pb.h"

namespace pexo::ir {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Puts an underscore before each capital except a leading one and lowers it, so "CallStmt" gives
// "call_stmt". A run of capitals would be split letter by letter.
std::string SnakeCase(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

TEST(PlanProto, SchemaIsRegisteredWithItsMessagesInOrder) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("v1/ir/plan.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "pexo.ir.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // 12 container messages and 34 statement messages make 46, so a new message of either sort
  // changes this count.
  ASSERT_EQ(file->message_type_count(), 46);
  const char* containers[] = {"Policy", "Static", "BuiltinFunc", "Plans",   "Funcs", "Func",
                              "Plan",   "Block",  "StringConst", "Operand", "Val",   "Stmt"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(file->message_type(i)->name(), containers[i]);
  // Stmt closes the containers at index 11, which is why the statement messages below start at 12.
  EXPECT_EQ(v1::Stmt::descriptor()->index(), 11);

  // The statement messages follow in sorted name order; the one-of of Stmt numbers them 4 to 37.
  std::vector<std::string> names;
  for (int k = 0; k < kStmtKinds; ++k) names.emplace_back(StmtKindName(static_cast<StmtKind>(k)));
  // The schema orders statements by name and not by StmtKind value, so the kind names must be
  // sorted before i can serve as a position.
  std::sort(names.begin(), names.end());
  const auto* stmt = v1::Stmt::descriptor();
  const auto* kind = stmt->FindOneofByName("kind");
  ASSERT_NE(kind, nullptr);
  ASSERT_EQ(kind->field_count(), kStmtKinds);
  for (int i = 0; i < kStmtKinds; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(file->message_type(12 + i)->name(), names[i]);
    const FieldDescriptor* f = kind->field(i);
    // Field numbers are tied to the sorted position: the first name gets 4 and the last 4 + 33 =
    // 37. A new kind that sorts before others would shift the numbers expected for all that follow
    // it.
    EXPECT_EQ(f->number(), 4 + i);
    EXPECT_EQ(f->name(), SnakeCase(names[i]));
    EXPECT_EQ(f->message_type()->name(), names[i]);
  }
  // The one-of takes 4 to 37, so end_col and end_row lie behind it at 38 and 39, apart from the
  // other location fields.
  const std::pair<const char*, int> location[] = {
      {"file", 1}, {"col", 2}, {"row", 3}, {"end_col", 38}, {"end_row", 39}};
  for (const auto& [name, number] : location) {
    const FieldDescriptor* f = stmt->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->number(), number);
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_INT32);
    // With presence, a reader can tell column 0 from a column that was not written.
    EXPECT_TRUE(f->has_presence());
  }
  EXPECT_EQ(stmt->FindFieldByName("end_col")->json_name(), "endCol");
  EXPECT_EQ(v1::Static::descriptor()->FindFieldByName("builtin_funcs")->json_name(), "builtinFuncs");
  EXPECT_EQ(v1::Val::descriptor()->FindOneofByName("kind")->field_count(), 3);
  EXPECT_TRUE(v1::Func::descriptor()->FindFieldByName("params")->is_packed());
  EXPECT_TRUE(v1::WithStmt::descriptor()->FindFieldByName("path")->is_packed());
  EXPECT_EQ(v1::CallStmt::descriptor()->FindFieldByName("function")->number(), 1);
  EXPECT_EQ(v1::Func::descriptor()->FindFieldByName("result")->number(), 3);
}

TEST(PlanProto, PresenceTellsZeroFromUnset) {
  v1::Func f;
  EXPECT_FALSE(f.has_result());
  EXPECT_EQ(f.result(), 0);
  // Setting the default value still marks the field as present, so a function returning local 0
  // differs from one with no result set.
  f.set_result(0);
  EXPECT_TRUE(f.has_result());

  v1::Stmt empty;
  EXPECT_EQ(empty.kind_case(), v1::Stmt::KIND_NOT_SET);
  EXPECT_FALSE(empty.has_call_stmt());
  // Reading an unset message member yields its default instance and does not select the one-of.
  EXPECT_EQ(empty.call_stmt().function(), "");

  v1::Stmt nop;
  nop.set_row(3);
  nop.set_end_row(3);
  // The mutable accessor alone selects the one-of. Without this call the statement would be
  // written with no kind, as there is no field to set.
  nop.mutable_nop_stmt();
  v1::Stmt back;
  ASSERT_TRUE(back.ParseFromString(nop.SerializeAsString()));
  EXPECT_EQ(back.kind_case(), v1::Stmt::kNopStmt);
  EXPECT_EQ(back.row(), 3);
  EXPECT_TRUE(back.has_end_row());
  EXPECT_FALSE(back.has_file());

  v1::Operand o;
  // Local 0 is a valid operand. Since it is a one-of member, its zero goes on the wire, and the
  // kind survives parsing.
  o.mutable_value()->set_local(0);
  v1::Operand o2;
  ASSERT_TRUE(o2.ParseFromString(o.SerializeAsString()));
  EXPECT_EQ(o2.value().kind_case(), v1::Val::kLocal);
}

}  // namespace
}  // namespace pexo::ir

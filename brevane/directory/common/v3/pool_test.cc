/*
 * Exercises the message pool on one thread and on several, then the text forms of the directory's
 * enum numbers.
 */
#include "brevane/directory/common/v3/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "brevane/directory/pkg/wire/enums.h"

namespace ostrel::directory {
namespace {

TEST(Pool, ReturnedMessagesComeBackEmpty) {
  RelationIdentifier* m = RelationIdentifierFromVTPool();
  m->set_object_type("doc");
  // Parsing clears the message first, so "doc" is gone and only the unknown field 20, of length
  // zero, remains for the return to drop.
  ASSERT_TRUE(m->ParseFromString(std::string("\xa2\x01\x00", 3)));  // an unknown field
  ReturnToVTPool(m);
  RelationIdentifier* again = RelationIdentifierFromVTPool();
  EXPECT_EQ(again->SerializeAsString(), "");
  again->set_subject_id("bob");
  RelationIdentifier* copy = CloneFromVTPool(again);
  EXPECT_NE(copy, again);
  EXPECT_EQ(copy->subject_id(), "bob");
  ReturnToVTPool(copy);
  ReturnToVTPool(again);
  ReturnToVTPool(nullptr);
  EXPECT_EQ(CloneFromVTPool(nullptr), nullptr);
}

TEST(Pool, NoMessageGoesToTwoTakers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        RelationIdentifier* m = RelationIdentifierFromVTPool();
        ASSERT_EQ(m->object_id(), "");
        m->set_object_id(std::to_string(t));
        // Yielding between the write and the check gives other threads a chance to run; a message
        // shared by two takers could then show the wrong number.
        std::this_thread::yield();
        ASSERT_EQ(m->object_id(), std::to_string(t));
        ReturnToVTPool(m);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Enums, NamesOrNumbers) {
  EXPECT_EQ(wire::OpcodeString(3), "OPCODE_DELETE_WITH_RELATIONS");
  // Numbers without a name, negative ones included, are written in decimal.
  EXPECT_EQ(wire::OpcodeString(7), "7");
  EXPECT_EQ(wire::OpcodeString(-1), "-1");
  EXPECT_EQ(wire::OptionString(24), "OPTION_DATA");
  EXPECT_EQ(wire::OptionString(88), "88");
}

}  // namespace
}  // namespace ostrel::directory

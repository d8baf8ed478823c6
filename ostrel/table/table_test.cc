/*
 * Pins the exact text of header labels and of a whole table, including the blanks around and
 * between cells.
 */
#include "ostrel/table/table.h"

#include <sstream>

#include <gtest/gtest.h>

namespace ostrel::table {
namespace {

// The last pair shows digits forming a word of their own: "ID2x" breaks on both sides of the 2.
TEST(Table, HeaderLabels) {
  for (auto [in, want] : {std::pair{"ObjType", "OBJ TYPE"},
                          {"Config File", "CONFIG FILE"},
                          {"name", "NAME"},
                          {"DNS names", "DNS NAMES"},
                          {"not_before", "NOT BEFORE"},
                          {"", ""},
                          {"ID2x", "ID 2 X"}}) {
    EXPECT_EQ(Table::HeaderLabel(in), want) << in;
  }
}

// The cell " a " is trimmed before it is padded to the width of "orders", and no blanks follow a
// line's last cell. A table with a header and no rows still prints its header.
TEST(Table, LayoutWithoutBorders) {
  std::ostringstream out;
  auto t = New(out);
  t.Header({"", "Name", "Config File"});
  t.Append({"*", "orders", "orders.yaml"});
  t.Append({"", " a ", "a.b.yaml"});
  t.Render();
  EXPECT_EQ(out.str(),
            "    NAME    CONFIG FILE\n"
            " *  orders  orders.yaml\n"
            "    a       a.b.yaml\n");
  std::ostringstream only;
  auto h = New(only);
  h.Header({"File", "Action"});
  h.Render();
  EXPECT_EQ(only.str(), " FILE  ACTION\n");
}

}  // namespace
}  // namespace ostrel::table

#!/usr/bin/env python3
"""Checks which pairs of sources unity_batches.py lets share a unit, in the order given."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unity_batches  # noqa: E402

# (what the case shows, the first file, the second file, whether they may share a unit)
CASES = [
    ("unrelated files", "namespace {\nint Alpha() { return 1; }\n}  // namespace\n",
     "namespace {\nint Beta() { return Gamma(); }\n}  // namespace\n", True),
    ("a helper of the first named by the second", "namespace {\nint Helper(int x) { return x; }\n}  // namespace\n",
     "int Run() { return Helper(2); }\n", False),
    ("a helper of the second named by the first, whose header would declare another",
     "int Run() { return Helper(2); }\n", "namespace {\nint Helper(int x) { return x; }\n}  // namespace\n", False),
    ("the same helper name in both", "namespace {\nint Helper() { return 1; }\n}  // namespace\n",
     "namespace {\nint Helper() { return 2; }\n}  // namespace\n", False),
    ("a function of a header defined by the first and called by the second", "int Exported(int x) { return x; }\n",
     "int Run() { return Exported(1); }\n", True),
    ("a function returning a constant is no constant", "const char* Name() { return \"a\"; }\n",
     "const char* Run() { return Name(); }\n", True),
    ("a constant of the first named by the second", "namespace x {\nconstexpr int kLimit = 3;\n}  // namespace x\n",
     "namespace x {\nint Run() { return kLimit; }\n}  // namespace x\n", False),
    ("a static function", "static int Helper() { return 1; }\n", "int Run() { return Helper(); }\n", False),
    ("a type", "struct Entry {\n  int a;\n};\n", "Entry e;\n", False),
    ("a macro", "#define CHECK_OK(x) x\n", "int Run() { return CHECK_OK(1); }\n", False),
    ("a name reached through an object or a scope", "namespace {\nint Size() { return 1; }\n}  // namespace\n",
     "int Run(V& v, P* p) { return v.Size() + p->Size() + other::Size(); }\n", True),
    ("a name in a comment or a string", "namespace {\nint Helper() { return 1; }\n}  // namespace\n",
     "// Helper is mentioned here\nconst char* s = \"Helper\";\nconst char* r = R\"(Helper \"x\")\";\n", True),
    ("a using-directive the second lacks", "using namespace pexo;\n", "int Run() { return 1; }\n", False),
    ("the same using-directive in both", "using namespace pexo;\n", "using namespace pexo;\nint Run() { return 1; }\n",
     True),
    ("a using-directive of the second only", "int Run() { return 1; }\n", "using namespace pexo;\n", False),
    ("a literal using-directive", "using namespace std::chrono_literals;\n", "int Run() { return 1; }\n", True),
    ("the same alias in both", "namespace pb = google::protobuf;\nusing ostrel::Status;\n",
     "namespace pb = google::protobuf;\nusing ostrel::Status;\nStatus Run();\n", True),
    ("an alias the second only names", "using ostrel::Status;\n", "Status Run();\n", True),
    ("an alias of a name the second defines", "using ostrel::Status;\n", "struct Status {};\n", False),
    ("another alias of the same name", "namespace pb = google::protobuf;\n", "namespace pb = other::pb;\n", False),
    ("a namespace opened inside another that the first names relatively",
     "namespace a {\nint y = detail::z;\n}  // namespace a\n",
     "namespace a {\nnamespace detail {\nint z;\n}  // namespace detail\n}  // namespace a\n", False),
    ("a namespace opened at file scope", "namespace detail {\nint z;\n}  // namespace detail\n",
     "namespace a {\nint y = detail::z;\n}  // namespace a\n", True),
    ("a nested namespace the second names relatively", "namespace a::b::detail {\nint x;\n}  // namespace a::b::detail\n",
     "namespace a::b {\nint y = detail::z;\n}  // namespace a::b\n", False),
]


class Conflicts(unittest.TestCase):
    def test_pairs(self):
        with tempfile.TemporaryDirectory() as d:
            for name, first, second, together in CASES:
                paths = []
                for i, text in enumerate((first, second)):
                    paths.append(os.path.join(d, f"{i}.cc"))
                    with open(paths[-1], "w") as f:
                        f.write(text)
                batches = [b for b, _ in unity_batches.batches(8, paths)]
                shared = batches[0] != "-" and batches[0] == batches[1]
                self.assertEqual(shared, together, name)

    def test_batches(self):
        # A file that cannot join the first batch starts the next; a batch of one compiles alone; a
        # full batch takes no more; an unreadable (generated) file compiles alone.
        with tempfile.TemporaryDirectory() as d:
            texts = ["namespace {\nint Helper() { return 1; }\n}  // namespace\n", "int A() { return Helper(); }\n",
                     "int B() { return 2; }\n", "int C() { return 3; }\n", "int D() { return 4; }\n"]
            paths = []
            for i, text in enumerate(texts):
                paths.append(os.path.join(d, f"{i}.cc"))
                with open(paths[-1], "w") as f:
                    f.write(text)
            got = [b for b, _ in unity_batches.batches(2, paths + [os.path.join(d, "missing.cc")])]
            self.assertEqual(got, ["0", "1", "0", "1", "-", "-"])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The memory a policy engine keeps, by structure, from a heap profile.

Reads the stack file heaptrack_print writes for the bytes never freed
(heaptrack_print -f FILE --flamegraph-cost-type leaked -F STACKS) and sorts every allocation into the
structure it belongs to by the frames that made it: the syntax tree the compiler keeps, the forms its
rewriting stages add, the rule index, locations, string and name values, copies of the policy text, and
the rest. Prints bytes per rule, the multiple of the policy text and the share of each, and, below, the
allocating functions that hold the most within each structure.

Usage: heap_breakdown.py STACKS RULES TEXT_BYTES [RSS_BYTES [FIXED_RSS_BYTES]]

With the resident memory of the profiled process (RSS_BYTES) and of the same program on a one-rule
policy (FIXED_RSS_BYTES), two more rows show what lies outside the heap's requested bytes: the
process's fixed memory and the allocator's headers with the pages freed but not given back.
"""
import collections
import re
import sys

# (structure, pattern over the whole stack), first match wins. The order matters: an index entry
# holds terms, a location is made while copying the tree, a string value while rewriting.
CATEGORIES = [
    ("rule index", r"buildRuleIndices|baseDocEqIndex|trieNode|NewSharedBaseDocEqIndex"),
    ("locations", r"NewLocation|freshLocation|MakeRc<pexo::ast::Location"),
    ("policy text copies", r"bundle::Reader::readFile|storage::Txn|SharedText::New|ParseStatementsWithOpts$|"
     r"bench::MakeRuleSet"),
    ("strings and names", r"StringValue::New|Var::New|InternedText|SharedText::Name"),
    ("compiled forms", r"Compiler::(rewrite\w*|setRuleTree|setGraph|checkTypes|setModuleTree|buildComprehension"
     r"\w*|checkRecursion|buildExecutionPlan)|TypeTreeNode|Graph::|TreeNode::|EqOperatorTerm|WalkRules"),
    ("syntax tree", r"CopyDetached|ParseModule|Parse\w*Statement|pexo::ast::Copy|Expr::Copy|Term::Copy"),
]


def leaf_function(frames):
    """The innermost frame of the engine's own code, without its argument list."""
    for f in reversed(frames):
        if "pexo::" in f or "ostrel::" in f:
            return re.sub(r"\s*\(.*", "", f)[:100]
    return re.sub(r"\s*\(.*", "", frames[-1])[:100] if frames else "?"


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    stacks, rules, text = argv[1], int(argv[2]), float(argv[3])
    rss = float(argv[4]) if len(argv) > 4 else 0.0
    fixed = float(argv[5]) if len(argv) > 5 else 0.0
    compiled = [(name, re.compile(p)) for name, p in CATEGORIES]
    by_cat = collections.Counter()
    by_fn = collections.defaultdict(collections.Counter)
    with open(stacks, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            cut = line.rfind(" ")
            if cut < 0:
                continue
            try:
                n = int(line[cut + 1:])
            except ValueError:
                continue
            frames = [x for x in line[:cut].split(";") if x]
            joined = ";".join(frames)
            cat = "other"
            for name, pat in compiled:
                # Texts and string values are told by their innermost engine frame: a parse's source
                # is the parser's own allocation, not everything made under it.
                subject = leaf_function(frames) if name in ("policy text copies", "strings and names") else joined
                if pat.search(subject):
                    cat = name
                    break
            by_cat[cat] += n
            by_fn[cat][leaf_function(frames)] += n
    heap = sum(by_cat.values())
    rows = [(name, by_cat[name]) for name, _ in CATEGORIES] + [("other", by_cat["other"])]
    if rss > 0:
        if fixed > 0:
            rows.append(("process fixed (one-rule server)", fixed))
        rows.append(("allocator headers, unreturned pages", max(rss - fixed - heap, 0.0)))
    total = rss if rss > 0 else heap
    print(f"{'structure':38} {'B/rule':>9} {'x text':>8} {'share':>7}")
    for name, b in rows:
        print(f"{name:38} {b / rules:9.1f} {b / text:8.2f} {100 * b / total:6.1f}%")
    label = "resident" if rss > 0 else "heap (requested bytes)"
    print(f"{'total ' + label:38} {total / rules:9.1f} {total / text:8.2f} {100.0:6.1f}%")
    print()
    for name, _ in rows:
        if name not in by_fn:
            continue
        print(f"{name}:")
        for fn, b in by_fn[name].most_common(6):
            if b / rules < 1:
                break
            print(f"  {b / rules:9.1f}  {fn}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

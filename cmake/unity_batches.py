#!/usr/bin/env python3
"""Groups the sources of one target into batches that compile as one unit each (a unity build).

  unity_batches.py [--explain] <batch size> <source>...

Prints one line per source: the number of its batch, or "-" for a source that compiles on its own,
then a tab and the source as given. Sources that cannot be read (generated ones) compile on their own.
With --explain it says on standard error which pairs of sources cannot share a unit, and why.

  unity_batches.py --requests <file> [--cache <file>]

does the same for many targets in one run (see requests()); the build's configure step uses it, with
a cache of what it read of each file, so that it reads again only the files that changed.

A batch's unit includes its files in the order given, so each file sees the file-scope names of the
files before it, and the names of their headers. Two files share a batch only where that cannot
change what either means:
  - a name that one file keeps to itself at file scope (in an anonymous namespace, static, constant,
    a type, a matcher or a macro: what starts a line, as clang-format leaves namespace members) must
    not be named, unqualified, in the other or the project headers it includes. After the other, it
    would clash with a declaration of that name from the other's headers; before it, it would hide
    the declaration the other meant, or become an overload it silently calls;
  - the two must not both define a name at file scope (one function could become an overload of the
    other's);
  - one (or a header it includes) must not name relatively ("c::"), from a namespace a::b, a nested
    namespace a::b::c or a::c that the other (or a header of it) opens and it does not: that one
    would then be found instead of the one meant;
  - their file-scope using-directives (using namespace x;) must be the same, or one would reach into
    the other's names (those of literal suffixes, as std::chrono_literals, do not count);
  - a using-declaration or namespace alias of one must not be of a name that the other defines or
    brings in otherwise.
A source that conflicts with every batch starts a new one; a batch of one compiles on its own.
Definitions that span lines are not seen: a clash among them fails to compile and is named by the
compiler.
"""

import json
import os
import re
import sys

ID = r"[A-Za-z_][A-Za-z0-9_]*"
SKIP = re.compile(r"^(namespace|return|else|case|goto|throw|delete|TEST|TYPED_TEST|INSTANTIATE_|REGISTER_|static_assert)\b")
DEFINES = [
    re.compile(rf"^#define ({ID})"),
    re.compile(rf"^(?:template <[^>]*> )?(?:struct|class|union|enum|enum class|enum struct) ({ID})(?: final)?(?:$| *[{{;]| : )"),
    re.compile(rf"^MATCHER[A-Z0-9_]*\(({ID})"),
    re.compile(rf"^(?:template <[^>]*> )?using ({ID}) ="),
    re.compile(rf"^[A-Za-z_][A-Za-z0-9_:<>, *&]*[ *&]({ID}) *[(=[{{]"),
]
# Names brought in or renamed at file scope: no conflict where both files have the same line.
ALIASES = [
    re.compile(rf"^using (?:typename )?(?:::)?(?:{ID}::)+({ID});"),
    re.compile(rf"^namespace ({ID}) = "),
]
# What a file keeps to itself outside an anonymous namespace: static functions and variables, and
# constant variables (const and constexpr ones have internal linkage; a function returning a
# constant does not).
STATIC = re.compile(r"^(?:template <[^>]*> )?static\b")
CONSTANT = re.compile(r"^(?:static )?(?:inline )?(?:constexpr|const)\b")
USING_DIRECTIVE = re.compile(rf"^using namespace ((?:::)?{ID}(?:::{ID})*);", re.M)
# An identifier not reached through an object, a pointer or a scope (x.f, p->f, a::f): the names
# whose meaning depends on what else the unit declares. Preceded by "::" at the start ("::f") it is
# global and unaffected too.
# Words that are keywords only where they stand (a function may be named so): not names there.
CONTEXTUAL = {"override", "final", "import", "module"}
TOKEN = re.compile(rf"{ID}|::|->|[^\sA-Za-z_]")
# A word reached through an object, a pointer or a scope (x.f, p->f, a::f, ~f) is not what another
# file's name would change; nor is a word right after a type (a word, "*", "&" or ">", then a space),
# which declares a name there (a member, a parameter, a local) — unless that word is one of these
# keywords, after which a word is a use all the same.
QUALIFIERS = {".", "->", "::", "~"}
NOT_TYPES = {
    "return", "case", "throw", "new", "delete", "else", "co_return", "co_await", "co_yield", "const",
    "constexpr", "consteval", "constinit", "static", "inline", "volatile", "struct", "class", "enum",
    "union", "typename", "using", "friend", "virtual", "explicit", "mutable", "extern", "sizeof",
    "alignof", "decltype", "typedef", "goto", "unsigned", "signed", "noexcept", "operator", "not",
    "and", "or", "do", "template", "namespace", "public", "private", "protected",
}


def used_names(code):
    """The words of code that name something declared elsewhere, unqualified."""
    names = set()
    prev, prev_end = "", 0
    for m in TOKEN.finditer(code):
        tok = m.group(0)
        if tok[0].isalpha() or tok[0] == "_":
            spaced = m.start() > prev_end
            declared = spaced and (prev in ("*", "&", ">") or
                                   ((prev[:1].isalnum() or prev[:1] == "_") and prev not in NOT_TYPES))
            if prev not in QUALIFIERS and not declared:
                names.add(tok)
        prev, prev_end = tok, m.end()
    return names - CONTEXTUAL
SCOPE = re.compile(rf"(?:inline\s+)?namespace(?:\s+({ID}(?:\s*::\s*{ID})*))?\s*{{|[{{}}\n]")
RELATIVE = re.compile(rf"(?<![A-Za-z0-9_:])({ID})::")


def scopes(code):
    """For each line of code (comments and literals dropped), the namespaces open at its start, one
    list of names per namespace opened ("" for an anonymous one), and how many other braces (of a
    class, a function, an extern block) are open there."""
    namespaces = []  # per open brace: the names it opened, or None for another brace
    others = 0
    lines = [([], 0)]
    for m in SCOPE.finditer(code):
        tok = m.group(0)
        if tok == "\n":
            lines.append(([n for n in namespaces if n is not None], others))
        elif tok == "{":
            namespaces.append(None)
            others += 1
        elif tok == "}":
            if namespaces and namespaces.pop() is None:
                others -= 1
        else:
            namespaces.append(re.sub(r"\s+", "", m.group(1)).split("::") if m.group(1) else [""])
    return lines


def nested_namespaces(code):
    """The namespaces that code opens inside another, by their full names (a::b::c opens a::b and
    a::b::c, as does c within a::b; a namespace opened at file scope as one name is no nested one):
    a file naming one by its last part relatively ("c::") from an enclosing namespace would find it
    instead of the one it meant."""
    names = set()
    namespaces = []
    for m in SCOPE.finditer(code):
        tok = m.group(0)
        if tok == "{":
            namespaces.append(None)
        elif tok == "}":
            if namespaces:
                namespaces.pop()
        elif tok != "\n":
            parts = re.sub(r"\s+", "", m.group(1)).split("::") if m.group(1) else []
            outer = [p for n in namespaces if n for p in n if p]
            namespaces.append(parts or [""])
            full = outer + parts
            for i in range(max(1, len(outer)), len(full)):
                names.add("::".join(full[:i + 1]))
    return names


def strip_comments_and_strings(text):
    # Comments and literals name nothing; dropping them keeps words in prose from counting as uses.
    # Raw strings are dropped first, as their bodies may hold quotes. Line breaks stay, so that the
    # lines of the result are those of the text.
    def blank(m):
        keep = "\n" * m.group(0).count("\n")
        return (" " if m.group(0).startswith("/") else '""') + keep
    text = re.sub(r'R"([^(\s]*)\((?:.|\n)*?\)\1"', blank, text)
    return re.sub(r'//[^\n]*|/\*(?:.|\n)*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text)


# The project's headers are included by their path from the repository root, this file's parent.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)

# What was read of each file, by path: its size and time stamp, and the facts below. Kept between runs
# in the file that --cache names, so that a configure step reads again only the files that changed.
_facts = {}
_cache_dirty = False


def facts(path, source):
    """The facts about a file that the batching needs (see read_source and read_header)."""
    global _cache_dirty
    try:
        st = os.stat(path)
    except OSError:
        return None
    stamp = [st.st_mtime_ns, st.st_size, source]
    known = _facts.get(path)
    if known is not None and known[0] == stamp:
        return known[1]
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    found = read_source(text) if source else read_header(text)
    _facts[path] = [stamp, found]
    _cache_dirty = True
    return found


def relative_names(code):
    """The namespaces that code names relatively ("c::x"), each with the namespace it is named from:
    "a::b c" for c:: named inside a::b."""
    found = set()
    for line, (namespaces, _) in zip(code.split("\n"), scopes(code)):
        names = RELATIVE.findall(line)
        if names:
            scope = "::".join(p for n in namespaces for p in n if p)
            found.update(f"{scope} {n}" for n in names)
    return found


def affected(opened, relative):
    """The namespaces of opened (full names) that a name of relative would find instead of the one it
    meant: c:: named inside a::b finds a::b::c, a::c and ::c before any other c."""
    hits = set()
    for entry in relative:
        scope, name = entry.split(" ")
        parts = scope.split("::") if scope else []
        for i in range(len(parts), -1, -1):
            candidate = "::".join(parts[:i] + [name])
            if candidate in opened:
                hits.add(candidate)
    return hits


def read_header(text):
    code = strip_comments_and_strings(text)
    return {
        "uses": sorted(used_names(code)),
        "includes": INCLUDE.findall(text),
        "opened": sorted(nested_namespaces(code)),
        "relative": sorted(relative_names(code)),
    }


def header_facts(includes, seen, out):
    """Adds to out the unqualified names, the nested namespaces opened and the namespaces named
    relatively of the project headers named by includes, transitively: a file has them too, as it
    compiles them."""
    for inc in includes:
        path = os.path.normpath(os.path.join(ROOT, inc))
        if path in seen:
            continue
        seen.add(path)
        header = facts(path, False)
        if header is None:
            continue
        for key in ("uses", "opened", "relative"):
            out[key].update(header[key])
        header_facts(header["includes"], seen, out)


def read_source(text):
    code = strip_comments_and_strings(text)
    # Every name defined at file scope, and those of them that only this unit sees: what an
    # anonymous namespace holds, what is static, constant or a macro, and types (a type of a .cc
    # file is its own even with external linkage).
    defines = set()
    local = set()
    aliases = {}
    for line, (namespaces, others) in zip(code.split("\n"), scopes(code)):
        if others:
            continue
        anonymous = any("" in n for n in namespaces)
        if not line or not (line[0].isalpha() or line[0] in "_#"):
            continue
        alias = next((m for m in (a.match(line) for a in ALIASES) if m), None)
        if alias:
            aliases[alias.group(1)] = line.strip()
            continue
        if SKIP.match(line) or line.startswith("using namespace "):
            continue
        for kind, pattern in enumerate(DEFINES):
            m = pattern.match(line)
            if m:
                defines.add(m.group(1))
                variable = kind == 4 and line[m.end() - 1] != "("
                if anonymous or kind < 4 or STATIC.match(line) or (variable and CONSTANT.match(line)):
                    local.add(m.group(1))
                break
    return {
        "defines": sorted(defines),
        "local": sorted(local),
        "aliases": aliases,
        "uses": sorted(used_names(code)),
        "includes": INCLUDE.findall(text),
        "opened": sorted(nested_namespaces(code)),
        "relative": sorted(relative_names(code)),
        "directives": sorted({d.lstrip(":") for d in USING_DIRECTIVE.findall(code) if not d.endswith("literals")}),
    }


class Source:
    def __init__(self, path):
        self.path = path
        found = facts(path, True)
        self.readable = found is not None
        if not self.readable:
            return
        self.defines = set(found["defines"])
        self.local = set(found["local"])
        self.aliases = found["aliases"]
        own = {key: set(found[key]) for key in ("uses", "opened", "relative")}
        header_facts(found["includes"], set(), own)
        self.uses = own["uses"]
        self.opened = own["opened"]
        self.relative = own["relative"]
        self.directives = set(found["directives"])


def _script_stamp():
    # Facts read by another version of this script are read again.
    st = os.stat(os.path.abspath(__file__))
    return [st.st_mtime_ns, st.st_size]


def load_cache(path):
    global _facts
    try:
        with open(path) as f:
            cache = json.load(f)
        _facts = cache["files"] if cache.get("script") == _script_stamp() else {}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        _facts = {}


def save_cache(path):
    if not _cache_dirty:
        return
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"script": _script_stamp(), "files": _facts}, f)
    os.replace(tmp, path)


def conflict(a, b):
    """Why a, compiled first, and b cannot share a unit ("" when they can)."""
    if a.directives != b.directives:
        return "using-directives " + " ".join(sorted(a.directives ^ b.directives))
    # A name one keeps to itself that the other names (the other knows a name so spelt, from its
    # headers if not its own); or a name both define, where one definition could become an
    # overload of the other's.
    names = a.local & b.uses | b.local & a.uses | a.defines & b.defines
    # A using-declaration or alias brings one name in: it matters to a file that defines that name
    # itself, or brings in another under it. (A file that only names it means, as a rule, the same
    # one, and one that meant another would fail to compile.)
    for x, y in ((a, b), (b, a)):
        names |= {n for n, line in x.aliases.items() if n in y.defines or y.aliases.get(n, line) != line}
    for x, y in ((a, b), (b, a)):
        names |= affected(x.opened - y.opened, y.relative)
    return " ".join(sorted(names))


def batches(size, paths, explain=None):
    sources = [Source(p) for p in paths]
    groups = []
    batch_of = {}
    for s in sources:
        if not s.readable:
            continue
        if explain:
            for o in (o for g in groups for o in g):
                why = conflict(o, s)
                if why:
                    explain(f"{o.path} before {s.path}: {why}")
        for i, g in enumerate(groups):
            if len(g) < size and not any(conflict(o, s) for o in g):
                g.append(s)
                batch_of[s.path] = i
                break
        else:
            groups.append([s])
            batch_of[s.path] = len(groups) - 1
    out = []
    for s in sources:
        i = batch_of.get(s.path)
        out.append(("-" if i is None or len(groups[i]) < 2 else str(i), s.path))
    return out


def requests(path):
    """The batches of many targets at once: each line of the file is <target> <size> <source>,
    tab-separated; each line printed is <target> <batch or -> <source>. A source that more than one
    target compiles compiles on its own in each (its batch is a property of the source)."""
    targets = {}
    count = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3 or not parts[1].isdigit():
                continue
            target, size, source = parts
            targets.setdefault(target, (int(size), []))[1].append(source)
            count[source] = count.get(source, 0) + 1
    for target, (size, sources) in targets.items():
        own = [s for s in sources if count[s] == 1]
        batch_of = dict((p, b) for b, p in batches(max(size, 1), own))
        for s in sources:
            print(f"{target}\t{batch_of.get(s, '-')}\t{s}")


def main(argv):
    if len(argv) in (3, 5) and argv[1] == "--requests":
        cache = argv[4] if len(argv) == 5 and argv[3] == "--cache" else None
        if cache:
            load_cache(cache)
        requests(argv[2])
        if cache:
            save_cache(cache)
        return 0
    explain = None
    if len(argv) > 1 and argv[1] == "--explain":
        explain = lambda line: print(line, file=sys.stderr)
        argv = argv[:1] + argv[2:]
    if len(argv) < 2 or not argv[1].isdigit() or int(argv[1]) < 1:
        print("usage: unity_batches.py [--explain] <batch size> <source>... | --requests <file> [--cache <file>]",
              file=sys.stderr)
        return 2
    for batch, path in batches(int(argv[1]), argv[2:], explain):
        print(f"{batch}\t{path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

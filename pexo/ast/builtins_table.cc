// The default built-in functions: names, infix operators, signatures, categories, flags and the texts
// that document them, in declaration order; then their registration order. Descriptions document the
// catalogue only; nothing in compilation or evaluation reads them.
#include "pexo/ast/builtins_internal.h"

namespace pexo::ast::detail {
namespace {

using C = Category;
// Holds the value 4, one bit of the row's flags byte. Flags combine with `|`, which promotes the
// two uint8_t operands to int. The braces of a row accept that int for a uint8_t field only
// because it is a constant expression whose value fits, so these short names have to stay
// constexpr: a flag that is merely a run-time variable would make each combined row an ill-formed
// narrowing conversion. The bit appears alone on rows such as `numbers.range`, `net.cidr_expand`
// and `trace`, so needing the context does not imply a result that varies.
constexpr uint8_t kCtx = kNeedsContext;
// Holds the value 8. In the table this bit never stands alone: the eleven rows that carry it,
// `rand.intn` and `http.send` among them, are written `kNd | kCtx`, which is 8 | 4 = 12. The
// reverse does not hold, since `regex.match` has only the 4. A test for nondeterminism therefore
// has to mask this bit, `flags & 8`, and not compare the whole byte with 8, because that
// comparison would match no row.
constexpr uint8_t kNd = kNondeterministic;
// Holds the value 2 and marks the eleven rows that close the table, from `set_diff` to `any`.
// Those rows have no description and no argument names, so their docs are empty as well.
// `re_match` is the one that adds another bit: `kDep | kCtx` is 2 | 4 = 6, so deprecation too has
// to be tested with a mask. The mark does not take a name out of the registration order, where
// these built-ins stand among the others.
constexpr uint8_t kDep = kDeprecated;
// Holds the value 1 and is set on `walk` alone. The declared result of `walk` is one
// `array<array[any], any>` pair, while its description speaks of a pair for each nested document.
// The signature text by itself does not show that one call can yield many results, so the
// difference has to travel in this bit. Dropping it would leave the row looking like an ordinary
// one-result function.
constexpr uint8_t kRel = kRelation;

// Rows are positional: name, infix, decl, category, flags, description, docs. The docs slots
// follow the named arguments and end with the result, so an argument without a text still needs
// `""` to hold its place. In `gt` the two empty strings stand for `x` and `y`, and the third
// describes `result`; without them the result text would land on `x`. A function without
// arguments, such as `time.now_ns`, puts its result text in slot 0. The fullest rows,
// `time.add_date` and `regex.template_match`, use five of the six slots; a seventh initialiser
// would not compile. `{}` leaves the six views empty.
constexpr BuiltinRow kRows[] = {
    // Equality, comparison, arithmetic, bits, sets, aggregates, arrays and conversion.
    {"eq", "=", "(any, any) => boolean", C::kNone, 0, "", {}},
    {"assign", ":=", "(any, any) => boolean", C::kNone, 0, "", {}},
    {"internal.member_2", "in", "(any, any) => boolean", C::kNone, 0, "", {}},
    {"internal.member_3", "in", "(any, any, any) => boolean", C::kNone, 0, "", {}},
    {"gt", ">", "(x: any, y: any) => result: boolean", C::kComparison, 0, "",
     {"", "", "true if `x` is greater than `y`; false otherwise"}},
    {"gte", ">=", "(x: any, y: any) => result: boolean", C::kComparison, 0, "",
     {"", "", "true if `x` is greater or equal to `y`; false otherwise"}},
    {"lt", "<", "(x: any, y: any) => result: boolean", C::kComparison, 0, "",
     {"", "", "true if `x` is less than `y`; false otherwise"}},
    {"lte", "<=", "(x: any, y: any) => result: boolean", C::kComparison, 0, "",
     {"", "", "true if `x` is less than or equal to `y`; false otherwise"}},
    {"neq", "!=", "(x: any, y: any) => result: boolean", C::kComparison, 0, "",
     {"", "", "true if `x` is not equal to `y`; false otherwise"}},
    {"equal", "==", "(x: any, y: any) => result: boolean", C::kComparison, 0, "",
     {"", "", "true if `x` is equal to `y`; false otherwise"}},
    {"plus", "+", "(x: number, y: number) => z: number", C::kNumbers, 0, "Plus adds two numbers together.",
     {"", "", "the sum of `x` and `y`"}},
    {"minus", "-",
     "(x: any<number, set[any]>, y: any<number, set[any]>) => z: any<number, set[any]>", C::kSetsNumbers, 0,
     "Minus subtracts the second number from the first number or computes the difference between two sets.",
     {"", "", "the difference of `x` and `y`"}},
    {"mul", "*", "(x: number, y: number) => z: number", C::kNumbers, 0, "Multiplies two numbers.",
     {"", "", "the product of `x` and `y`"}},
    {"div", "/", "(x: number, y: number) => z: number", C::kNumbers, 0, "Divides the first number by the second one.",
     {"the dividend", "the divisor", "the result of `x` divided by `y`"}},
    {"round", "", "(x: number) => y: number", C::kNumbers, 0, "Rounds the number to the nearest integer.",
     {"the number to round", "the result of rounding `x`"}},
    {"ceil", "", "(x: number) => y: number", C::kNumbers, 0, "Rounds the number _up_ to the nearest integer.",
     {"the number to round", "the result of rounding `x` _up_"}},
    {"floor", "", "(x: number) => y: number", C::kNumbers, 0, "Rounds the number _down_ to the nearest integer.",
     {"the number to round", "the result of rounding `x` _down_"}},
    {"abs", "", "(x: number) => y: number", C::kNumbers, 0, "Returns the number without its sign.",
     {"the number to take the absolute value of", "the absolute value of `x`"}},
    {"rem", "%", "(x: number, y: number) => z: number", C::kNumbers, 0,
     "Returns the remainder for of `x` divided by `y`, for `y != 0`.", {"", "", "the remainder"}},
    {"bits.or", "", "(x: number, y: number) => z: number", C::kNone, 0,
     "Returns the bitwise \"OR\" of two integers.", {"the first integer", "the second integer", "the bitwise OR of `x` and `y`"}},
    {"bits.and", "", "(x: number, y: number) => z: number", C::kNone, 0,
     "Returns the bitwise \"AND\" of two integers.",
     {"the first integer", "the second integer", "the bitwise AND of `x` and `y`"}},
    {"bits.negate", "", "(x: number) => z: number", C::kNone, 0, "Returns the bitwise negation (flip) of an integer.",
     {"the integer to negate", "the bitwise negation of `x`"}},
    {"bits.xor", "", "(x: number, y: number) => z: number", C::kNone, 0,
     "Returns the bitwise \"XOR\" (exclusive-or) of two integers.",
     {"the first integer", "the second integer", "the bitwise XOR of `x` and `y`"}},
    {"bits.lsh", "", "(x: number, s: number) => z: number", C::kNone, 0,
     "Returns a new integer with its bits shifted `s` bits to the left.",
     {"the integer to shift", "the number of bits to shift", "the result of shifting `x` `s` bits to the left"}},
    {"bits.rsh", "", "(x: number, s: number) => z: number", C::kNone, 0,
     "Returns a new integer with its bits shifted `s` bits to the right.",
     {"the integer to shift", "the number of bits to shift", "the result of shifting `x` `s` bits to the right"}},
    {"and", "&", "(x: set[any], y: set[any]) => z: set[any]", C::kSets, 0,
     "Returns the intersection of two sets.", {"the first set", "the second set", "the intersection of `x` and `y`"}},
    {"or", "|", "(x: set[any], y: set[any]) => z: set[any]", C::kSets, 0, "Returns the union of two sets.",
     {"", "", "the union of `x` and `y`"}},
    {"intersection", "", "(xs: set[set[any]]) => y: set[any]", C::kSets, 0,
     "Returns the intersection of the given input sets.",
     {"set of sets to intersect", "the intersection of all `xs` sets"}},
    {"union", "", "(xs: set[set[any]]) => y: set[any]", C::kSets, 0, "Returns the union of the given input sets.",
     {"set of sets to merge", "the union of all `xs` sets"}},
    {"count", "", "(collection: any<string, array[any], object[any: any], set[any]>) => n: number", C::kAggregates, 0,
     "Count takes a collection or string and returns the number of elements (or characters) in it.",
     {"the set/array/object/string to be counted",
      "the count of elements, key/val pairs, or characters, respectively."}},
    {"sum", "", "(collection: any<array[number], set[number]>) => n: number", C::kAggregates, 0,
     "Sums elements of an array or set of numbers.", {"the set or array of numbers to sum", "the sum of all elements"}},
    {"product", "", "(collection: any<array[number], set[number]>) => n: number", C::kAggregates, 0,
     "Multiplies elements of an array or set of numbers",
     {"the set or array of numbers to multiply", "the product of all elements"}},
    {"max", "", "(collection: any<array[any], set[any]>) => n: any", C::kAggregates, 0,
     "Returns the maximum value in a collection.", {"the set or array to be searched", "the maximum of all elements"}},
    {"min", "", "(collection: any<array[any], set[any]>) => n: any", C::kAggregates, 0,
     "Returns the minimum value in a collection.", {"the set or array to be searched", "the minimum of all elements"}},
    {"sort", "", "(collection: any<array[any], set[any]>) => n: array[any]", C::kAggregates, 0,
     "Returns a sorted array.", {"the array or set to be sorted", "the sorted array"}},
    {"array.concat", "", "(x: array[any], y: array[any]) => z: array[any]", C::kNone, 0,
     "Concatenates two arrays.", {"the first array", "the second array", "the concatenation of `x` and `y`"}},
    {"array.flatten", "", "(arr: array[any]) => flattened: array[any]", C::kNone, 0,
     "Non-recursively unpacks array items in arr into the flattened array. Other types are appended as-is.",
     {"the array to be flattened", "the flattened array"}},
    {"array.slice", "", "(arr: array[any], start: number, stop: number) => slice: array[any]", C::kNone, 0,
     "Returns a slice of a given array. If `start` is greater or equal than `stop`, `slice` is `[]`.",
     {"the array to be sliced", "the start index of the returned slice; if less than zero, it's clamped to 0",
      "the stop index of the returned slice; if larger than `count(arr)`, it's clamped to `count(arr)`",
      "the subslice of `array`, from `start` to `end`, including `arr[start]`, but excluding `arr[end]`"}},
    {"array.reverse", "", "(arr: array[any]) => rev: array[any]", C::kNone, 0,
     "Returns the reverse of a given array.", {"the array to be reversed", "an array containing the elements of `arr` in reverse order"}},
    {"to_number", "", "(value: any<null, boolean, number, string>) => num: number", C::kConversions, 0,
     "Converts value of type string, null or boolean to number. Numeric strings converts to the corresponding "
     "number when possible. Null and boolean `false` converts to 0 and boolean `true` to 1. Numbers are returned "
     "without conversion.",
     {"value to convert", "the numeric representation of `value`"}},

    // Regular expressions and strings.
    {"regex.match", "", "(pattern: string, value: string) => result: boolean", C::kNone, kCtx,
     "Matches a string against a regular expression.",
     {"regular expression", "value to match against `pattern`", "true if `value` matches `pattern`"}},
    {"regex.is_valid", "", "(pattern: string) => result: boolean", C::kNone, 0,
     "Checks if a string is a valid regular expression: the detailed syntax for patterns is defined by RE2.",
     {"regular expression", "true if `pattern` is a valid regular expression"}},
    {"regex.find_all_string_submatch_n", "",
     "(pattern: string, value: string, number: number) => output: array[array[string]]", C::kNone, kCtx,
     "Returns all successive matches of the expression.",
     {"regular expression", "string to match", "number of matches to return; `-1` means all matches",
      "array of all matches"}},
    {"regex.template_match", "",
     "(template: string, value: string, delimiter_start: string, delimiter_end: string) => result: boolean",
     C::kNone, 0, "Matches a string against a pattern, where the pattern may be glob-like",
     {"template expression containing `0..n` regular expressions", "string to match",
      "start delimiter of the regular expression in `template`",
      "end delimiter of the regular expression in `template`", "true if `value` matches the `template`"}},
    {"regex.split", "", "(pattern: string, value: string) => output: array[string]", C::kNone, kCtx,
     "Splits the input string by the occurrences of the given pattern.",
     {"regular expression", "string to match", "the parts obtained by splitting `value`"}},
    {"regex.find_n", "", "(pattern: string, value: string, number: number) => output: array[string]", C::kNone, kCtx,
     "Returns the specified number of matches when matching the input against the pattern.",
     {"regular expression", "string to match", "number of matches to return, if `-1`, returns all matches",
      "collected matches"}},
    {"regex.globs_match", "", "(glob1: string, glob2: string) => result: boolean", C::kNone, 0,
     "Checks if the intersection of two glob-style regular expressions matches a non-empty set of non-empty "
     "strings.\n"
     "The set of regex symbols is limited for this builtin: only `.`, `*`, `+`, `[`, `-`, `]` and `\\` are "
     "treated as special symbols.",
     {"first glob-style regular expression", "second glob-style regular expression",
      "true if the intersection of `glob1` and `glob2` matches a non-empty set of non-empty strings"}},
    {"strings.any_prefix_match", "",
     "(search: any<string, array[string], set[string]>, base: any<string, array[string], set[string]>) => result: "
     "boolean",
     C::kStrings, 0, "Returns true if any of the search strings begins with any of the base strings.",
     {"search string(s)", "base string(s)", "result of the prefix check"}},
    {"strings.any_suffix_match", "",
     "(search: any<string, array[string], set[string]>, base: any<string, array[string], set[string]>) => result: "
     "boolean",
     C::kStrings, 0, "Returns true if any of the search strings ends with any of the base strings.",
     {"search string(s)", "base string(s)", "result of the suffix check"}},
    {"concat", "", "(delimiter: string, collection: any<array[string], set[string]>) => output: string", C::kStrings,
     kCtx, "Joins a set or array of strings with a delimiter.",
     {"string to insert between the values", "strings to join", "the joined string"}},
    {"format_int", "", "(number: number, base: number) => output: string", C::kStrings, 0,
     "Returns the string representation of the number in the given base after rounding it down to an integer "
     "value.",
     {"number to format", "base of number representation to use", "formatted number"}},
    {"indexof", "", "(haystack: string, needle: string) => output: number", C::kStrings, 0,
     "Returns the index of a substring contained inside a string.",
     {"string to search in", "substring to look for", "index of first occurrence, `-1` if not found"}},
    {"indexof_n", "", "(haystack: string, needle: string) => output: array[number]", C::kStrings, 0,
     "Returns a list of all the indexes of a substring contained inside a string.",
     {"string to search in", "substring to look for",
      "all indices at which `needle` occurs in `haystack`, may be empty"}},
    {"substring", "", "(value: string, offset: number, length: number) => output: string", C::kStrings, 0,
     "Returns the  portion of a string for a given `offset` and a `length`.  If `length < 0`, `output` is the "
     "remainder of the string.",
     {"string to extract substring from", "offset, must be positive", "length of the substring starting from `offset`",
      "substring of `value` from `offset`, of length `length`"}},
    {"contains", "", "(haystack: string, needle: string) => result: boolean", C::kStrings, 0,
     "Returns `true` if the search string is included in the base string",
     {"string to search in", "substring to look for", "result of the containment check"}},
    {"strings.count", "", "(search: string, substring: string) => output: number", C::kStrings, 0,
     "Returns the number of non-overlapping instances of a substring in a string.",
     {"string to search in", "substring to look for", "count of occurrences, `0` if not found"}},
    {"startswith", "", "(search: string, base: string) => result: boolean", C::kStrings, 0,
     "Returns true if the search string begins with the base string.",
     {"search string", "base string", "result of the prefix check"}},
    {"endswith", "", "(search: string, base: string) => result: boolean", C::kStrings, 0,
     "Returns true if the search string ends with the base string.",
     {"search string", "base string", "result of the suffix check"}},
    {"lower", "", "(x: string) => y: string", C::kStrings, 0, "Returns the input string but with all characters in lower-case.",
     {"string that is converted to lower-case", "lower-case of x"}},
    {"upper", "", "(x: string) => y: string", C::kStrings, 0, "Returns the input string but with all characters in upper-case.",
     {"string that is converted to upper-case", "upper-case of x"}},
    {"split", "", "(x: string, delimiter: string) => ys: array[string]", C::kStrings, 0,
     "Split returns an array containing elements of the input string split on a delimiter.",
     {"string that is split", "delimiter used for splitting", "split parts"}},
    {"strings.split_n", "", "(x: string, delimiter: string, n: number) => ys: array[string]", C::kStrings, 0,
     "Returns an array of at most `n` parts of `x` split on `delimiter`. If `n` is positive, returns the first "
     "`n` parts. If `n` is negative, returns the last `abs(n)` parts. If `n` is zero, returns an empty array. If "
     "`abs(n)` exceeds the number of parts, all parts are returned.",
     {"string that is split", "delimiter used for splitting",
      "number of parts to return; positive selects from the left, negative from the right, zero returns an empty "
      "array",
      "split parts"}},
    {"replace", "", "(x: string, old: string, new: string) => y: string", C::kStrings, kCtx,
     "Replace replaces all instances of a sub-string.",
     {"string being processed", "substring to replace", "string to replace `old` with", "string with replaced substrings"}},
    {"strings.replace_n", "", "(patterns: object[string: string], value: string) => output: string", C::kNone, kCtx,
     "Replaces a string from a list of old, new string pairs.\n"
     "Replacements are performed in the order they appear in the target string, without overlapping matches.\n"
     "The old string comparisons are done in argument order.",
     {"replacement pairs", "string to replace substring matches in", "string with replaced substrings"}},
    {"regex.replace", "", "(s: string, pattern: string, value: string) => output: string", C::kNone, kCtx,
     "Find and replaces the text using the regular expression pattern.",
     {"string being processed", "regex pattern to be applied", "regex value", "string with replaced substrings"}},
    {"trim", "", "(value: string, cutset: string) => output: string", C::kStrings, 0,
     "Returns `value` with all leading or trailing instances of the `cutset` characters removed.",
     {"string to trim", "string of characters that are cut off", "string trimmed of `cutset` characters"}},
    {"trim_left", "", "(value: string, cutset: string) => output: string", C::kStrings, 0,
     "Returns `value` with all leading instances of the `cutset` characters removed.",
     {"string to trim", "string of characters that are cut off on the left",
      "string left-trimmed of `cutset` characters"}},
    {"trim_prefix", "", "(value: string, prefix: string) => output: string", C::kStrings, 0,
     "Returns `value` without the prefix. If `value` doesn't start with `prefix`, it is returned unchanged.",
     {"string to trim", "prefix to cut off", "string with `prefix` cut off"}},
    {"trim_right", "", "(value: string, cutset: string) => output: string", C::kStrings, 0,
     "Returns `value` with all trailing instances of the `cutset` characters removed.",
     {"string to trim", "string of characters that are cut off on the right",
      "string right-trimmed of `cutset` characters"}},
    {"trim_suffix", "", "(value: string, suffix: string) => output: string", C::kStrings, 0,
     "Returns `value` without the suffix. If `value` doesn't end with `suffix`, it is returned unchanged.",
     {"string to trim", "suffix to cut off", "string with `suffix` cut off"}},
    {"trim_space", "", "(value: string) => output: string", C::kStrings, 0,
     "Return the given string with all leading and trailing white space removed.",
     {"string to trim", "string leading and trailing white space cut off"}},
    {"sprintf", "", "(format: string, values: array[any]) => output: string", C::kStrings, 0,
     "Returns the given string, formatted.",
     {"string to format", "arguments to format into formatting verbs", "`format` formatted by the values in `values`"}},
    {"strings.reverse", "", "(x: string) => y: string", C::kStrings, 0, "Reverses a given string.",
     {"string to reverse", "reversed string"}},
    {"strings.render_template", "", "(value: string, vars: object[string: any]) => result: string", C::kStrings, 0,
     "Renders a templated string with given template variables injected. For a given templated string and "
     "key/value mapping, values will be injected into the template where they are referenced by key.\n"
     "\tFor examples of the templating syntax, see the documentation of the text-template engine.",
     {"a templated string", "a mapping of template variable keys to values", "rendered template with template variables injected"}},

    // Numbers, identifiers, units, objects and encodings.
    {"rand.intn", "", "(str: string, n: number) => y: number", C::kNumbers, kNd | kCtx,
     "Returns a random integer between `0` and `n` (`n` exclusive). If `n` is `0`, then `y` is always `0`. For "
     "any given argument pair (`str`, `n`), the output will be consistent throughout a query evaluation.",
     {"seed string for the random number", "upper bound of the random number (exclusive)",
      "random integer in the range `[0, abs(n))`"}},
    {"numbers.range", "", "(a: number, b: number) => range: array[number]", C::kNone, kCtx,
     "Returns an array of numbers in the given (inclusive) range. If `a==b`, then `range == [a]`; if `a > b`, "
     "then `range` is in descending order.",
     {"the start of the range", "the end of the range (inclusive)", "the range between `a` and `b`"}},
    {"numbers.range_step", "", "(a: number, b: number, step: number) => range: array[number]", C::kNone, kCtx,
     "Returns an array of numbers in the given (inclusive) range incremented by a positive step.\n"
     "If `a==b`, then `range == [a]`; if `a > b`, then `range` is in descending order.\n"
     "If the provided `step` is less then 1, an error will be thrown.\n"
     "If `b` is not in the range of the provided `step`, `b` won't be included in the result.",
     {"the start of the range", "the end of the range (inclusive)", "the step between numbers in the range",
      "the range between `a` and `b` in `step` increments"}},
    {"units.parse", "", "(x: string) => y: number", C::kNone, 0,
     "Converts strings like \"10G\", \"5K\", \"4M\", \"1500m\", and the like into a number.\n"
     "This number can be a non-integer, such as 1.5, 0.22, etc. Scientific notation is supported,\n"
     "allowing values such as \"1e-3K\" (1) or \"2.5e6M\" (2.5 million M).\n"
     "\n"
     "Supports standard metric decimal and binary SI units (e.g., K, Ki, M, Mi, G, Gi, etc.) where\n"
     "m, K, M, G, T, P, and E are treated as decimal units and Ki, Mi, Gi, Ti, Pi, and Ei are treated as\n"
     "binary units.\n"
     "\n"
     "Note that 'm' and 'M' are case-sensitive to allow distinguishing between \"milli\" and \"mega\" units\n"
     "respectively. Other units are case-insensitive.",
     {"the unit to parse", "the parsed number"}},
    {"units.parse_bytes", "", "(x: string) => y: number", C::kNone, 0,
     "Converts strings like \"10GB\", \"5K\", \"4mb\", or \"1e6KB\" into an integer number of bytes.\n"
     "\n"
     "Supports standard byte units (e.g., KB, KiB, etc.) where KB, MB, GB, and TB are treated as decimal\n"
     "units, and KiB, MiB, GiB, and TiB are treated as binary units. Scientific notation is supported,\n"
     "enabling values like \"1.5e3MB\" (1500MB) or \"2e6GiB\" (2 million GiB).\n"
     "\n"
     "The bytes symbol (b/B) in the unit is optional; omitting it will yield the same result (e.g., \"Mi\"\n"
     "and \"MiB\" are equivalent).",
     {"the byte unit to parse", "the parsed number"}},
    {"uuid.rfc4122", "", "(k: string) => output: string", C::kNone, kNd | kCtx,
     "Returns a new UUIDv4.",
     {"seed string",
      "a version 4 UUID; for any given `k`, the output will be consistent throughout a query evaluation"}},
    {"uuid.parse", "", "(uuid: string) => result: object[string: any]", C::kNone, 0,
     "Parses the string value as an UUID and returns an object with the well-defined fields of the UUID if valid.",
     {"UUID string to parse", "Properties of UUID if valid (version, variant, etc). Undefined otherwise."}},
    {"json.filter", "",
     "(object: object[any: any], paths: any<array[any<string, array[any]>], set[any<string, array[any]>]>) => "
     "filtered: object[any: any]",
     C::kObject, 0,
     "Filters the object. For example: `json.filter({\"a\": {\"b\": \"x\", \"c\": \"y\"}}, [\"a/b\"])` will "
     "result in `{\"a\": {\"b\": \"x\"}}`). Paths are not filtered in-order and are deduplicated before being "
     "evaluated.",
     {"object to filter", "JSON string paths", "remaining data from `object` with only keys specified in `paths`"}},
    {"json.remove", "",
     "(object: object[any: any], paths: any<array[any<string, array[any]>], set[any<string, array[any]>]>) => "
     "output: object[any: any]",
     C::kObject, 0,
     "Removes paths from an object. For example: `json.remove({\"a\": {\"b\": \"x\", \"c\": \"y\"}}, [\"a/b\"])` "
     "will result in `{\"a\": {\"c\": \"y\"}}`. Paths are not removed in-order and are deduplicated before being "
     "evaluated.",
     {"object to remove paths from", "JSON string paths", "result of removing all keys specified in `paths`"}},
    {"json.patch", "", "(target: any, patches: array[object<op: string, path: any>[any: any]]) => output: any",
     C::kObject, 0,
     "Patches an object according to RFC6902. For example: `json.patch({\"a\": {\"foo\": 1}}, [{\"op\": \"add\", "
     "\"path\": \"/a/bar\", \"value\": 2}])` results in `{\"a\": {\"foo\": 1, \"bar\": 2}`. The patches are "
     "applied atomically: if any of them fails, the result will be undefined. Additionally works on sets, where a "
     "value contained in the set is considered to be its path.",
     {"the object to patch", "the JSON patches to apply", "result obtained after consecutively applying all patch operations in `patches`"}},
    {"object.subset", "",
     "(super: any<array[any], object[any: any], set[any]>, sub: any<array[any], object[any: any], set[any]>) => "
     "result: boolean",
     C::kNone, 0,
     "Determines if an object `sub` is a subset of another object `super`. Object `sub` is a subset of object "
     "`super` if and only if every key in `sub` is also in `super`, **and** for all keys which `sub` and `super` "
     "share, they have the same value. This function works with objects, sets, arrays and a set of array and set. "
     "If both arguments are objects, then the operation is recursive, e.g. `{\"c\": {\"x\": {10, 15, 20}}` is a "
     "subset of `{\"a\": \"b\", \"c\": {\"x\": {10, 15, 20, 25}, \"y\": \"z\"}`. If both arguments are sets, then "
     "this function checks if every element of `sub` is a member of `super`, but does not attempt to recurse. If "
     "both arguments are arrays, then this function checks if `sub` appears contiguously in order within "
     "`super`, and also does not attempt to recurse. If `super` is array and `sub` is set, then this function "
     "checks if `super` contains every element of `sub` with no consideration of ordering, and also does not "
     "attempt to recurse.",
     {"object to test if sub is a subset of", "object to test if super is a superset of",
      "`true` if `sub` is a subset of `super`, otherwise undefined"}},
    {"object.union", "", "(a: object[any: any], b: object[any: any]) => output: object[any: any]", C::kNone, 0,
     "Creates a new object of the asymmetric union of two objects. For example: `object.union({\"a\": 1, \"b\": 2, "
     "\"c\": {\"d\": 3}}, {\"a\": 7, \"c\": {\"d\": 4, \"e\": 5}})` will result in `{\"a\": 7, \"b\": 2, \"c\": "
     "{\"d\": 4, \"e\": 5}}`.",
     {"left-hand object", "right-hand object",
      "a new object which is the result of an asymmetric recursive union of two objects where conflicts are "
      "resolved by choosing the key from the right-hand object `b`"}},
    {"object.union_n", "", "(objects: array[object[any: any]]) => output: object[any: any]", C::kNone, 0,
     "Creates a new object that is the asymmetric union of all objects merged from left to right. For example: "
     "`object.union_n([{\"a\": 1}, {\"b\": 2}, {\"a\": 3}])` will result in `{\"b\": 2, \"a\": 3}`.",
     {"list of objects to merge",
      "asymmetric recursive union of all objects in `objects`, merged from left to right, where conflicts are "
      "resolved by choosing the key from the right-hand object"}},
    {"object.remove", "",
     "(object: object[any: any], keys: any<array[any], object[any: any], set[any]>) => output: object[any: any]",
     C::kNone, 0, "Removes specified keys from an object.",
     {"object to remove keys from", "keys to remove from x", "result of removing the specified `keys` from `object`"}},
    {"object.filter", "",
     "(object: object[any: any], keys: any<array[any], object[any: any], set[any]>) => filtered: object[any: any]",
     C::kNone, 0,
     "Filters the object by keeping only specified keys. For example: `object.filter({\"a\": {\"b\": \"x\", \"c\": "
     "\"y\"}, \"d\": \"z\"}, [\"a\"])` will result in `{\"a\": {\"b\": \"x\", \"c\": \"y\"}}`).",
     {"object to filter keys", "keys to keep in `object`", "remaining data from `object` with only keys specified in `keys`"}},
    {"object.get", "", "(object: object[any: any], key: any, default: any) => value: any", C::kNone, 0,
     "Returns value of an object's key if present, otherwise a default. If the supplied `key` is an `array`, then "
     "`object.get` will search through a nested object or array using each key in turn. For example: "
     "`object.get({\"a\": [{ \"b\": true }]}, [\"a\", 0, \"b\"], false)` results in `true`.",
     {"object to get `key` from", "key to lookup in `object`", "default to use when lookup fails",
      "`object[key]` if present, otherwise `default`"}},
    {"object.keys", "", "(object: object[any: any]) => value: set[any]", C::kNone, 0,
     "Returns a set of an object's keys. For example: `object.keys({\"a\": 1, \"b\": true, \"c\": \"d\")` results "
     "in `{\"a\", \"b\", \"c\"}`.",
     {"object to get keys from", "set of `object`'s keys"}},
    {"json.marshal", "", "(x: any) => y: string", C::kEncoding, 0, "Serializes the input term to JSON.",
     {"the term to serialize", "the JSON string representation of `x`"}},
    {"json.marshal_with_options", "",
     "(x: any, opts: object<indent: string, prefix: string, pretty: boolean>[string: any]) => y: string",
     C::kEncoding, 0,
     "Serializes the input term JSON, with additional formatting options via the `opts` parameter. `opts` accepts "
     "keys `pretty` (enable multi-line/formatted JSON), `prefix` (string to prefix lines with, default empty "
     "string) and `indent` (string to indent with, default `\\t`).",
     {"the term to serialize", "encoding options", "the JSON string representation of `x`, with configured prefix/indent string(s) as appropriate"}},
    {"json.unmarshal", "", "(x: string) => y: any", C::kEncoding, 0, "Deserializes the input string.",
     {"a JSON string", "the term deserialized from `x`"}},
    {"json.is_valid", "", "(x: string) => result: boolean", C::kEncoding, 0,
     "Verifies the input string is a valid JSON document.",
     {"a JSON string", "`true` if `x` is valid JSON, `false` otherwise"}},
    {"base64.encode", "", "(x: string) => y: string", C::kEncoding, 0, "Serializes the input string into base64 encoding.",
     {"string to encode", "base64 serialization of `x`"}},
    {"base64.decode", "", "(x: string) => y: string", C::kEncoding, 0, "Deserializes the base64 encoded input string.",
     {"string to decode", "base64 deserialization of `x`"}},
    {"base64.is_valid", "", "(x: string) => result: boolean", C::kEncoding, 0,
     "Verifies the input string is base64 encoded.",
     {"string to check", "`true` if `x` is valid base64 encoded value, `false` otherwise"}},
    {"base64url.encode", "", "(x: string) => y: string", C::kEncoding, 0,
     "Serializes the input string into base64url encoding.", {"string to encode", "base64url serialization of `x`"}},
    {"base64url.encode_no_pad", "", "(x: string) => y: string", C::kEncoding, 0,
     "Serializes the input string into base64url encoding without padding.",
     {"string to encode", "base64url serialization of `x`"}},
    {"base64url.decode", "", "(x: string) => y: string", C::kEncoding, 0,
     "Deserializes the base64url encoded input string.", {"string to decode", "base64url deserialization of `x`"}},
    {"urlquery.decode", "", "(x: string) => y: string", C::kEncoding, 0, "Decodes a URL-encoded input string.",
     {"the URL-encoded string", "URL-encoding deserialization of `x`"}},
    {"urlquery.encode", "", "(x: string) => y: string", C::kEncoding, 0, "Encodes the input string into a URL-encoded string.",
     {"the string to encode", "URL-encoding serialization of `x`"}},
    {"urlquery.encode_object", "",
     "(object: object[string: any<string, array[string], set[string]>]) => y: string", C::kEncoding, 0,
     "Encodes the given object into a URL encoded query string.",
     {"the object to encode", "the URL-encoded serialization of `object`"}},
    {"urlquery.decode_object", "", "(x: string) => object: object[string: array[string]]", C::kEncoding, 0,
     "Decodes the given URL query string into an object.",
     {"the query string", "the resulting object"}},
    {"uri.parse", "", "(uri: string) => output: object[string: string]", C::kNone, 0,
     "Parses a URI into its components following RFC 3986. Empty components are omitted. Besides the standard "
     "components, the object holds `raw_query` (to use with the `urlquery` functions) and `raw_path` (the path "
     "with its percent-encoding kept).",
     {"the URI to parse", "the components of `uri`"}},
    {"uri.is_valid", "", "(uri: string) => result: boolean", C::kNone, 0,
     "Verifies the input string is a valid URI.", {"the string to check", "`true` if `uri` is a valid URI, `false` otherwise"}},
    {"yaml.marshal", "", "(x: any) => y: string", C::kEncoding, 0, "Serializes the input term to YAML.",
     {"the term to serialize", "the YAML string representation of `x`"}},
    {"yaml.unmarshal", "", "(x: string) => y: any", C::kEncoding, 0, "Deserializes the input string.",
     {"a YAML string", "the term deserialized from `x`"}},
    {"yaml.is_valid", "", "(x: string) => result: boolean", C::kEncoding, 0,
     "Verifies the input string is a valid YAML document.",
     {"a YAML string", "`true` if `x` is valid YAML, `false` otherwise"}},
    {"hex.encode", "", "(x: string) => y: string", C::kEncoding, 0, "Serializes the input string using hex-encoding.",
     {"string to encode", "serialization of `x` using hex-encoding"}},
    {"hex.decode", "", "(x: string) => y: string", C::kEncoding, 0, "Deserializes the hex-encoded input string.",
     {"a hex-encoded string", "deserialized from `x`"}},

    // Tokens and time.
    {"io.jwt.decode", "", "(jwt: string) => output: array<object[any: any], object[any: any], string>", C::kTokens, 0,
     "Decodes a JSON Web Token and outputs it as an object.",
     {"JWT token to decode",
      "`[header, payload, sig]`, where `header` and `payload` are objects; `sig` is the hexadecimal "
      "representation of the signature on the token."}},
#define OSTREL_JWT_VERIFY(alg, name)                                                                  \
  {name, "", "(jwt: string, certificate: string) => result: boolean", C::kTokens, kCtx,              \
   "Verifies if a " alg " JWT signature is valid.",                                                  \
   {"JWT token whose signature is to be verified",                                                   \
    "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature", \
    "`true` if the signature is valid, `false` otherwise"}}
#define OSTREL_JWT_VERIFY_HS(alg, name)                                                               \
  {name, "", "(jwt: string, secret: string) => result: boolean", C::kTokens, kCtx,                   \
   "Verifies if a " alg " JWT signature is valid.",                                                  \
   {"JWT token whose signature is to be verified", "plain text secret used to verify the signature", \
    "`true` if the signature is valid, `false` otherwise"}}
    OSTREL_JWT_VERIFY("RS256", "io.jwt.verify_rs256"),
    OSTREL_JWT_VERIFY("RS384", "io.jwt.verify_rs384"),
    OSTREL_JWT_VERIFY("RS512", "io.jwt.verify_rs512"),
    OSTREL_JWT_VERIFY("PS256", "io.jwt.verify_ps256"),
    OSTREL_JWT_VERIFY("PS384", "io.jwt.verify_ps384"),
    OSTREL_JWT_VERIFY("PS512", "io.jwt.verify_ps512"),
    OSTREL_JWT_VERIFY("ES256", "io.jwt.verify_es256"),
    OSTREL_JWT_VERIFY("ES384", "io.jwt.verify_es384"),
    OSTREL_JWT_VERIFY("ES512", "io.jwt.verify_es512"),
    OSTREL_JWT_VERIFY("EdDSA", "io.jwt.verify_eddsa"),
    OSTREL_JWT_VERIFY_HS("HS256", "io.jwt.verify_hs256"),
    OSTREL_JWT_VERIFY_HS("HS384", "io.jwt.verify_hs384"),
    OSTREL_JWT_VERIFY_HS("HS512", "io.jwt.verify_hs512"),
#undef OSTREL_JWT_VERIFY
#undef OSTREL_JWT_VERIFY_HS
    {"io.jwt.decode_verify", "",
     "(jwt: string, constraints: object[string: any]) => output: array<boolean, object[any: any], object[any: any]>",
     C::kTokens, kNd | kCtx,
     "Verifies a JWT signature under parameterized constraints and decodes the claims if it is valid.\n"
     "Supports the following algorithms: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384, ES512, PS256, "
     "PS384, PS512, and EdDSA.",
     {"JWT token whose signature is to be verified and whose claims are to be checked",
      "claim verification constraints",
      "`[valid, header, payload]`: if the input token is verified and meets the requirements of `constraints` "
      "then `valid` is `true`; `header` and `payload` are objects containing the JOSE header and the JWT claim "
      "set; otherwise, `valid` is `false`, `header` and `payload` are `{}`"}},
    {"io.jwt.encode_sign_raw", "", "(headers: string, payload: string, key: string) => output: string",
     C::kTokenSign, kNd | kCtx, "Encodes and optionally signs a JSON Web Token.",
     {"JWS Protected Header", "JWS Payload", "JSON Web Key (RFC7517)", "signed JWT"}},
    {"io.jwt.encode_sign", "",
     "(headers: object[string: any], payload: object[string: any], key: object[string: any]) => output: string",
     C::kTokenSign, kNd | kCtx,
     "Encodes and optionally signs a JSON Web Token. Inputs are taken as objects, not encoded strings (see "
     "`io.jwt.encode_sign_raw`).",
     {"JWS Protected Header", "JWS Payload", "JSON Web Key (RFC7517)", "signed JWT"}},
    {"time.now_ns", "", "() => now: number", C::kNone, kNd | kCtx,
     "Returns the current time since epoch in nanoseconds.", {"nanoseconds since epoch"}},
    {"time.parse_ns", "", "(layout: string, value: string) => ns: number", C::kNone, 0,
     "Returns the time in nanoseconds parsed from the string in the given format. `undefined` if the result would "
     "be outside the valid time range that can fit within an `int64`.",
     {"format used for parsing", "input to parse according to `layout`", "`value` in nanoseconds since epoch"}},
    {"time.parse_rfc3339_ns", "", "(value: string) => ns: number", C::kNone, 0,
     "Returns the time in nanoseconds parsed from the string in RFC3339 format. `undefined` if the result would be "
     "outside the valid time range that can fit within an `int64`.",
     {"input string to parse in RFC3339 format", "`value` in nanoseconds since epoch"}},
    {"time.parse_duration_ns", "", "(duration: string) => ns: number", C::kNone, 0,
     "Returns the duration in nanoseconds represented by a string.",
     {"a duration like \"3m\"", "the `duration` in nanoseconds"}},
    {"time.format", "", "(x: any<number, array<number, string>, array<number, string, string>>) => formatted timestamp: string",
     C::kNone, 0,
     "Returns the formatted timestamp for the nanoseconds since epoch.",
     {"a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, "
      "and a timezone string; or a three-element array of ns, timezone string and a layout string or golang "
      "defined formatting constant",
      "the formatted timestamp represented for the nanoseconds since the epoch in the supplied timezone (or UTC)"}},
    {"time.date", "", "(x: any<number, array<number, string>>) => date: array<number, number, number>", C::kNone, 0,
     "Returns the `[year, month, day]` for the nanoseconds since epoch.",
     {"a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, "
      "and a timezone string",
      "an array of `year`, `month` (1-12), and `day` (1-31)"}},
    {"time.clock", "", "(x: any<number, array<number, string>>) => output: array<number, number, number>", C::kNone, 0,
     "Returns the `[hour, minute, second]` of the day for the nanoseconds since epoch.",
     {"a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, "
      "and a timezone string",
      "the `hour`, `minute` (0-59), and `second` (0-59) representing the time of day for the nanoseconds since "
      "epoch in the supplied timezone (or UTC)"}},
    {"time.weekday", "", "(x: any<number, array<number, string>>) => day: string", C::kNone, 0,
     "Returns the day of the week (Monday, Tuesday, ...) for the nanoseconds since epoch.",
     {"a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, "
      "and a timezone string",
      "the weekday represented by `ns` nanoseconds since the epoch in the supplied timezone (or UTC)"}},
    {"time.add_date", "", "(ns: number, years: number, months: number, days: number) => output: number", C::kNone, 0,
     "Returns the nanoseconds since epoch after adding years, months and days to nanoseconds. Month & day values "
     "outside their usual ranges after the operation and will be normalized - for example, October 32 would "
     "become November 1. `undefined` if the result would be outside the valid time range that can fit within an "
     "`int64`.",
     {"nanoseconds since the epoch", "number of years to add", "number of months to add", "number of days to add",
      "nanoseconds since the epoch representing the input time, with years, months and days added"}},
    {"time.diff", "",
     "(ns1: any<number, array<number, string>>, ns2: any<number, array<number, string>>) => output: array<number, "
     "number, number, number, number, number>",
     C::kNone, 0, "Returns the difference between two unix timestamps in nanoseconds (with optional timezone strings).",
     {"nanoseconds since the epoch; or a two-element array of the nanoseconds, and a timezone string",
      "nanoseconds since the epoch; or a two-element array of the nanoseconds, and a timezone string",
      "difference between `ns1` and `ns2` (in their supplied timezones, if supplied, or UTC) as array of numbers: "
      "`[years, months, days, hours, minutes, seconds]`"}},

    // Cryptography, graphs and types.
    {"crypto.x509.parse_certificates", "", "(certs: string) => output: array[object[string: any]]", C::kNone, 0,
     "Returns zero or more certificates from the given encoded string containing DER certificate data.\n"
     "\n"
     "If the input is empty, the function will return null. The input string should be a list of one or more "
     "concatenated PEM blocks. The whole input of concatenated PEM blocks can optionally be Base64 encoded.",
     {"base64 encoded DER or PEM data containing one or more certificates or a PEM string of one or more "
      "certificates",
      "parsed X.509 certificates represented as objects"}},
    {"crypto.x509.parse_and_verify_certificates", "",
     "(certs: string) => output: array<boolean, array[object[string: any]]>", C::kNone, 0,
     "Returns one or more certificates from the given string containing PEM\n"
     "or base64 encoded DER certificates after verifying the supplied certificates form a complete\n"
     "certificate chain back to a trusted root.\n"
     "\n"
     "The first certificate is treated as the root and the last is treated as the leaf,\n"
     "with all others being treated as intermediates.",
     {"base64 encoded DER or PEM data containing two or more certificates where the first is a root CA, the last "
      "is a leaf certificate, and all others are intermediate CAs",
      "array of `[valid, certs]`: if the input certificate chain could be verified then `valid` is `true` and "
      "`certs` is an array of X.509 certificates represented as objects; if the input certificate chain could "
      "not be verified then `valid` is `false` and `certs` is `[]`"}},
    {"crypto.x509.parse_and_verify_certificates_with_options", "",
     "(certs: string, options: object[string: any]) => output: array<boolean, array[object[string: any]]>", C::kNone,
     0,
     "Returns one or more certificates from the given string containing PEM\n"
     "or base64 encoded DER certificates after verifying the supplied certificates form a complete\n"
     "certificate chain back to a trusted root. A config option passed as the second argument can\n"
     "be used to configure the validation options used.\n"
     "\n"
     "The first certificate is treated as the root and the last is treated as the leaf,\n"
     "with all others being treated as intermediates.",
     {"base64 encoded DER or PEM data containing two or more certificates where the first is a root CA, the last "
      "is a leaf certificate, and all others are intermediate CAs",
      "object containing extra configs to verify the validity of certificates. `options` object supports four "
      "fields which maps to same fields in the certificate verification options. `DNSName`, `CurrentTime`: "
      "Nanoseconds since the Unix Epoch as a number, `MaxConstraintComparisons` and `KeyUsages`. `KeyUsages` is "
      "list and can have possible values as in: `\"KeyUsageAny\"`, `\"KeyUsageServerAuth\"`, "
      "`\"KeyUsageClientAuth\"`, `\"KeyUsageCodeSigning\"`, `\"KeyUsageEmailProtection\"`, "
      "`\"KeyUsageIPSECEndSystem\"`, `\"KeyUsageIPSECTunnel\"`, `\"KeyUsageIPSECUser\"`, "
      "`\"KeyUsageTimeStamping\"`, `\"KeyUsageOCSPSigning\"`, `\"KeyUsageMicrosoftServerGatedCrypto\"`, "
      "`\"KeyUsageNetscapeServerGatedCrypto\"`, `\"KeyUsageMicrosoftCommercialCodeSigning\"`, "
      "`\"KeyUsageMicrosoftKernelCodeSigning\"` ",
      "array of `[valid, certs]`: if the input certificate chain could be verified then `valid` is `true` and "
      "`certs` is an array of X.509 certificates represented as objects; if the input certificate chain could "
      "not be verified then `valid` is `false` and `certs` is `[]`"}},
    {"crypto.x509.parse_certificate_request", "", "(csr: string) => output: object[string: any]", C::kNone, 0,
     "Returns a PKCS #10 certificate signing request from the given PEM-encoded PKCS#10 certificate signing "
     "request.",
     {"base64 string containing either a PEM encoded or DER CSR or a string containing a PEM CSR",
      "X.509 CSR represented as an object"}},
    {"crypto.x509.parse_keypair", "", "(cert: string, pem: string) => output: object[string: any]", C::kNone, 0,
     "Returns a valid key pair. An invalid key pair makes the call fail with an error.",
     {"string containing PEM or base64 encoded DER certificates",
      "string containing PEM or base64 encoded DER keys", "if key pair is valid, returns the key pair as an object"}},
    {"crypto.x509.parse_rsa_private_key", "", "(pem: string) => output: object[string: any]", C::kNone, 0,
     "Returns a JWK for signing a JWT from the given PEM-encoded RSA private key.",
     {"base64 string containing a PEM encoded RSA private key", "JWK as an object"}},
    {"crypto.parse_private_keys", "", "(keys: string) => output: array[object[string: any]]", C::kNone, 0,
     "Returns zero or more private keys from the given encoded string containing DER certificate data.\n"
     "\n"
     "If the input is empty, the function will return null. The input string should be a list of one or more "
     "concatenated PEM blocks. The whole input of concatenated PEM blocks can optionally be Base64 encoded.",
     {"PEM encoded data containing one or more private keys as concatenated blocks. Optionally Base64 encoded.",
      "parsed private keys represented as objects"}},
    {"crypto.md5", "", "(x: string) => y: string", C::kNone, 0, "Returns a string representing the input string hashed with the MD5 function",
     {"input string", "MD5-hash of `x`"}},
    {"crypto.sha1", "", "(x: string) => y: string", C::kNone, 0, "Returns a string representing the input string hashed with the SHA1 function",
     {"input string", "SHA1-hash of `x`"}},
    {"crypto.sha256", "", "(x: string) => y: string", C::kNone, 0, "Returns a string representing the input string hashed with the SHA256 function",
     {"input string", "SHA256-hash of `x`"}},
    {"crypto.hmac.md5", "", "(x: string, key: string) => y: string", C::kNone, 0,
     "Returns a string representing the MD5 HMAC of the input message using the input key.",
     {"input string", "key to use", "MD5-HMAC of `x`"}},
    {"crypto.hmac.sha1", "", "(x: string, key: string) => y: string", C::kNone, 0,
     "Returns a string representing the SHA1 HMAC of the input message using the input key.",
     {"input string", "key to use", "SHA1-HMAC of `x`"}},
    {"crypto.hmac.sha256", "", "(x: string, key: string) => y: string", C::kNone, 0,
     "Returns a string representing the SHA256 HMAC of the input message using the input key.",
     {"input string", "key to use", "SHA256-HMAC of `x`"}},
    {"crypto.hmac.sha512", "", "(x: string, key: string) => y: string", C::kNone, 0,
     "Returns a string representing the SHA512 HMAC of the input message using the input key.",
     {"input string", "key to use", "SHA512-HMAC of `x`"}},
    {"crypto.hmac.equal", "", "(mac1: string, mac2: string) => result: boolean", C::kNone, 0,
     "Returns a boolean representing the result of comparing two MACs for equality without leaking timing "
     "information.",
     {"mac1 to compare", "mac2 to compare", "`true` if the MACs are equals, `false` otherwise"}},
    {"walk", "", "(x: any) => output: array<array[any], any>", C::kGraph, kRel,
     "Generates `[path, value]` tuples for all nested documents of `x` (recursively).  Queries can use `walk` to "
     "traverse documents nested under `x`.",
     {"value to walk",
      "pairs of `path` and `value`: `path` is an array representing the pointer to `value` in `x`. If `path` is "
      "assigned a wildcard (`_`), the `walk` function will skip path creation entirely for faster evaluation."}},
    {"graph.reachable", "",
     "(graph: object[any: any<array[any], set[any]>], initial: any<array[any], set[any]>) => output: set[any]",
     C::kNone, 0, "Computes the set of reachable nodes in the graph from a set of starting nodes.",
     {"object containing a set or array of neighboring vertices", "set or array of root vertices",
      "set of vertices reachable from the `initial` vertices in the directed `graph`"}},
    {"graph.reachable_paths", "",
     "(graph: object[any: any<array[any], set[any]>], initial: any<array[any], set[any]>) => output: "
     "set[array[any]]",
     C::kNone, 0, "Computes the set of reachable paths in the graph from a set of starting nodes.",
     {"object containing a set or array of root vertices", "initial paths",
      "paths reachable from the `initial` vertices in the directed `graph`"}},
    {"is_number", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns `true` if the input value is a number.",
     {"input value", "`true` if `x` is a number, `false` otherwise."}},
    {"is_string", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns `true` if the input value is a string.",
     {"input value", "`true` if `x` is a string, `false` otherwise."}},
    {"is_boolean", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns `true` if the input value is a boolean.",
     {"input value", "`true` if `x` is an boolean, `false` otherwise."}},
    {"is_array", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns `true` if the input value is an array.",
     {"input value", "`true` if `x` is an array, `false` otherwise."}},
    {"is_set", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns `true` if the input value is a set.",
     {"input value", "`true` if `x` is a set, `false` otherwise."}},
    {"is_object", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns true if the input value is an object",
     {"input value", "`true` if `x` is an object, `false` otherwise."}},
    {"is_null", "", "(x: any) => result: boolean", C::kTypes, 0, "Returns `true` if the input value is null.",
     {"input value", "`true` if `x` is null, `false` otherwise."}},
    {"type_name", "", "(x: any) => type: string", C::kTypes, 0, "Returns the type of its input value.",
     {"input value", "one of \"null\", \"boolean\", \"number\", \"string\", \"array\", \"object\", \"set\""}},

    // Network, schemas, policy introspection, tracing, printing and deprecated forms.
    {"http.send", "", "(request: object[string: any]) => response: object[any: any]", C::kNone, kNd | kCtx,
     "Returns a HTTP response to the given HTTP request.",
     {"the HTTP request object", "the HTTP response object"}},
    {"graphql.parse", "",
     "(query: any<string, object[any: any]>, schema: any<string, object[any: any]>) => output: "
     "array<object[any: any], object[any: any]>",
     C::kNone, kCtx,
     "Returns AST objects for a given GraphQL query and schema after validating the query against the schema. "
     "Returns undefined if errors were encountered during parsing or validation. The query and/or schema can be "
     "either GraphQL strings or AST objects from the other GraphQL builtin functions.",
     {"the GraphQL query", "the GraphQL schema",
      "`output` is of the form `[query_ast, schema_ast]`. If the GraphQL query is valid given the provided schema, "
      "then `query_ast` and `schema_ast` are objects describing the ASTs for the query and schema."}},
    {"graphql.parse_and_verify", "",
     "(query: any<string, object[any: any]>, schema: any<string, object[any: any]>) => output: array<boolean, "
     "object[any: any], object[any: any]>",
     C::kNone, kCtx,
     "Returns a boolean indicating success or failure alongside the parsed ASTs for a given GraphQL query and "
     "schema after validating the query against the schema. The query and/or schema can be either GraphQL strings "
     "or AST objects from the other GraphQL builtin functions.",
     {"the GraphQL query", "the GraphQL schema",
      " `output` is of the form `[valid, query_ast, schema_ast]`. If the query is valid given the provided schema, "
      "then `valid` is `true`, and `query_ast` and `schema_ast` are objects describing the ASTs for the GraphQL "
      "query and schema. Otherwise, `valid` is `false` and `query_ast` and `schema_ast` are `{}`."}},
    {"graphql.parse_query", "", "(query: string) => output: object[any: any]", C::kNone, 0,
     "Returns an AST object for a GraphQL query.",
     {"GraphQL query string", "AST object for the GraphQL query."}},
    {"graphql.parse_schema", "", "(schema: string) => output: object[any: any]", C::kNone, kCtx,
     "Returns an AST object for a GraphQL schema.",
     {"GraphQL schema string", "AST object for the GraphQL schema."}},
    {"graphql.is_valid", "",
     "(query: any<string, object[any: any]>, schema: any<string, object[any: any]>) => output: boolean", C::kNone,
     kCtx,
     "Checks that a GraphQL query is valid against a given schema. The query and/or schema can be either GraphQL "
     "strings or AST objects from the other GraphQL builtin functions.",
     {"the GraphQL query", "the GraphQL schema", "`true` if the query is valid under the given schema. `false` otherwise."}},
    {"graphql.schema_is_valid", "", "(schema: any<string, object[any: any]>) => output: boolean", C::kNone, kCtx,
     "Checks that the input is a valid GraphQL schema. The schema can be either a GraphQL string or an AST object "
     "from the other GraphQL builtin functions.",
     {"the schema to verify", "`true` if the schema is a valid GraphQL schema. `false` otherwise."}},
    {"json.verify_schema", "", "(schema: any<string, object[any: any]>) => output: array<boolean, any<null, string>>",
     C::kObject, kNd | kCtx,
     "Checks that the input is a valid JSON schema object. The schema can be either a JSON string or an JSON "
     "object. The schema keyword `pattern` is compiled as an RE2 regular expression; schemas that need features "
     "RE2 lacks (negative lookahead, for example) are rejected.",
     {"the schema to verify",
      "`output` is of the form `[valid, error]`. If the schema is valid, then `valid` is `true`, and `error` is "
      "`null`. Otherwise, `valid` is `false` and `error` is a string describing the error."}},
    {"json.match_schema", "",
     "(document: any<string, object[any: any]>, schema: any<string, object[any: any]>) => output: array<boolean, "
     "array[object<desc: string, error: string, field: string, type: string>]>",
     C::kObject, kNd | kCtx,
     "Checks that the document matches the JSON schema. The schema keyword `pattern` is compiled as an RE2 regular "
     "expression; schemas that need features RE2 lacks (negative lookahead, for example) are rejected.",
     {"document to verify by schema", "schema to verify document by",
      "`output` is of the form `[match, errors]`. If the document is valid given the schema, then `match` is "
      "`true`, and `errors` is an empty array. Otherwise, `match` is `false` and `errors` is an array of objects "
      "describing the error(s)."}},
    {"providers.aws.sign_req", "",
     "(request: object[string: any], aws_config: object[string: any], time_ns: number) => signed_request: "
     "object[any: any]",
     C::kProvidersAws, 0,
     "Signs an HTTP request object for Amazon Web Services. Currently implements AWS Signature Version 4 request "
     "signing by the Authorization header method.",
     {"HTTP request object", "AWS configuration object", "nanoseconds since the epoch",
      "HTTP request object with `Authorization` header"}},
    {"lirra.parse_module", "", "(filename: string, lirra: string) => output: object[string: any]", C::kNone, 0,
     "Parses the input policy module and returns the syntax tree as an object.",
     {"file name to attach to AST nodes' locations", "policy module", "AST object for the policy module"}},
    {"lirra.metadata.chain", "", "() => chain: array[any]", C::kNone, 0,
     "Returns the chain of metadata for the active rule.\n"
     "Ordered starting at the active rule, going outward to the most distant node in its package ancestry.\n"
     "A chain entry is a JSON document with two members: \"path\", an array representing the path of the node; "
     "and \"annotations\", a JSON document containing the annotations declared for the node.\n"
     "The first entry in the chain always points to the active rule, even if it has no declared annotations (in "
     "which case the \"annotations\" member is not present).",
     {"each array entry represents a node in the path ancestry (chain) of the active rule that also has declared "
      "annotations"}},
    {"lirra.metadata.rule", "", "() => output: any", C::kNone, 0,
     "Returns annotations declared for the active rule and using the _rule_ scope.",
     {"\"rule\" scope annotations for this rule; empty object if no annotations exist"}},
    {"pexo.runtime", "", "() => output: object[string: any]", C::kNone, kNd | kCtx,
     "Returns an object that describes the runtime environment where the engine is deployed.",
     {"includes a `config` key if the engine was started with a configuration file; an `env` key containing the "
      "environment variables that the engine was started with; and `version` and `commit` keys containing the "
      "version and build commit of the engine."}},
    {"trace", "", "(note: string) => result: boolean", C::kTracing, kCtx,
     "Emits `note` as a `Note` event in the query explanation. Query explanations show the exact expressions "
     "evaluated by the engine during policy execution. For example, `trace(\"Hello There!\")` includes `Note "
     "\"Hello There!\"` in the query explanation. To include variables in the message, use `sprintf`. For "
     "example, `person := \"Bob\"; trace(sprintf(\"Hello There! %v\", [person]))` will emit `Note \"Hello There! "
     "Bob\"` inside of the explanation.",
     {"the note to include", "always `true`"}},
    {"glob.match", "", "(pattern: string, delimiters: any<null, array[string]>, match: string) => result: boolean",
     C::kNone, kCtx,
     "Parses and matches strings against the glob notation. Not to be confused with `regex.globs_match`.",
     {"glob pattern",
      "glob pattern delimiters, e.g. `[\".\", \":\"]`, defaults to `[\".\"]` if unset. If `delimiters` is `null`, "
      "glob match without delimiter.",
      "string to match against `pattern`", "true if `match` can be found in `pattern` which is separated by `delimiters`"}},
    {"glob.quote_meta", "", "(pattern: string) => output: string", C::kNone, 0,
     "Returns a string which represents a version of the pattern where all asterisks have been escaped.",
     {"glob pattern", "the escaped string of `pattern`"}},
    {"net.cidr_intersects", "", "(cidr1: string, cidr2: string) => result: boolean", C::kNone, 0,
     "Checks if a CIDR intersects with another CIDR (e.g. `192.168.0.0/16` overlaps with `192.168.1.0/24`). "
     "Supports both IPv4 and IPv6 notations.",
     {"first CIDR", "second CIDR", "`true` if `cidr1` intersects with `cidr2`"}},
    {"net.cidr_expand", "", "(cidr: string) => hosts: set[string]", C::kNone, kCtx,
     "Expands CIDR to set of hosts  (e.g., `net.cidr_expand(\"192.168.0.0/30\")` generates 4 hosts: "
     "`{\"192.168.0.0\", \"192.168.0.1\", \"192.168.0.2\", \"192.168.0.3\"}`).",
     {"CIDR to expand", "set of IP addresses the CIDR `cidr` expands to"}},
    {"net.cidr_contains", "", "(cidr: string, cidr_or_ip: string) => result: boolean", C::kNone, 0,
     "Checks if a CIDR or IP is contained within another CIDR. `output` is `true` if `cidr_or_ip` (e.g. "
     "`127.0.0.64/26` or `127.0.0.1`) is contained within `cidr` (e.g. `127.0.0.1/24`) and `false` otherwise. "
     "Supports both IPv4 and IPv6 notations.",
     {"CIDR to check against", "CIDR or IP to check", "`true` if `cidr_or_ip` is contained within `cidr`"}},
    {"net.cidr_merge", "", "(addrs: any<array[any<string>], set[string]>) => output: set[string]", C::kNone, 0,
     "Merges IP addresses and subnets into the smallest possible list of CIDRs (e.g., "
     "`net.cidr_merge([\"192.0.128.0/24\", \"192.0.129.0/24\"])` generates `{\"192.0.128.0/23\"}`. This function "
     "merges adjacent subnets where possible, those contained within others and also removes any duplicates.\n"
     "Supports both IPv4 and IPv6 notations. IPv6 inputs need a prefix length (e.g. \"/128\").",
     {"CIDRs or IP addresses", "smallest possible set of CIDRs obtained after merging the provided list of IP "
                               "addresses and subnets in `addrs`"}},
    {"net.cidr_is_valid", "", "(cidr: string) => result: boolean", C::kNone, 0,
     "Parses an IPv4/IPv6 CIDR and returns a boolean indicating if the provided CIDR is valid.",
     {"CIDR to validate", "`true` if `cidr` is a valid CIDR"}},
    {"net.cidr_contains_matches", "",
     "(cidrs: any<string, array[any<string, array[any]>], object[string: any<string, array[any]>], "
     "set[any<string, array[any]>]>, cidrs_or_ips: any<string, array[any<string, array[any]>], object[string: "
     "any<string, array[any]>], set[any<string, array[any]>]>) => output: set[array<any, any>]",
     C::kNone, 0,
     "Checks if collections of cidrs or ips are contained within another collection of cidrs and returns matches. "
     "This function is similar to `net.cidr_contains` except it allows callers to pass collections of CIDRs or IPs "
     "as arguments and returns the matches (as opposed to a boolean result indicating a match between two CIDRs/"
     "IPs).",
     {"CIDRs to check against", "CIDRs or IPs to check",
      "tuples identifying matches where `cidrs_or_ips` are contained within `cidrs`"}},
    {"net.lookup_ip_addr", "", "(name: string) => addrs: set[string]", C::kNone, kNd | kCtx,
     "Returns the set of IP addresses (both v4 and v6) that the passed-in `name` resolves to using the standard "
     "name resolution mechanisms available.",
     {"domain name to resolve", "IP addresses (v4 and v6) that `name` resolves to"}},
    {"semver.is_valid", "", "(vsn: any) => result: boolean", C::kNone, 0,
     "Validates that the input is a valid SemVer string.",
     {"input to validate", "`true` if `vsn` is a valid SemVer; `false` otherwise"}},
    {"semver.compare", "", "(a: string, b: string) => result: number", C::kNone, 0,
     "Compares valid SemVer formatted version strings.",
     {"first version string", "second version string",
      "`-1` if `a < b`; `1` if `a > b`; `0` if `a == b`"}},
    {"print", "", "(any...) => void", C::kNone, kCtx, "", {}},
    {"internal.print", "", "(array[set[any]]) => void", C::kNone, kCtx, "", {}},
    {"internal.test_case", "", "(array[any]) => void", C::kNone, kCtx, "", {}},
    {"internal.template_string", "", "(array[any]) => string", C::kNone, 0, "", {}},
    {"set_diff", "", "(set[any], set[any]) => set[any]", C::kNone, kDep, "", {}},
    {"net.cidr_overlap", "", "(string, string) => boolean", C::kNone, kDep, "", {}},
    {"cast_array", "", "(any) => array[any]", C::kNone, kDep, "", {}},
    {"cast_set", "", "(any) => set[any]", C::kNone, kDep, "", {}},
    {"cast_string", "", "(any) => string", C::kNone, kDep, "", {}},
    {"cast_boolean", "", "(any) => boolean", C::kNone, kDep, "", {}},
    {"cast_null", "", "(any) => null", C::kNone, kDep, "", {}},
    {"cast_object", "", "(any) => object[any: any]", C::kNone, kDep, "", {}},
    {"re_match", "", "(string, string) => boolean", C::kNone, kDep | kCtx, "", {}},
    {"all", "", "(any<array[any], set[any]>) => boolean", C::kNone, kDep, "", {}},
    {"any", "", "(any<array[any], set[any]>) => boolean", C::kNone, kDep, "", {}},
};

// The sequence differs from that of kRows. Both begin with the same 14 names, `eq` to `div`, but
// index 14 is `round` in kRows and `ceil` here, and `sort` stands here after the graph functions.
// An index into one table therefore says nothing about the other, and the two are joined by name,
// with exact spelling. The length comes from the initialiser, and no statement here compares it
// with kRows, so a new built-in needs both a row there and a name here. Keep the comma after each
// name: adjacent string literals merge, so `"eq" "assign"` would compile as the single name
// `eqassign`.
constexpr std::string_view kRegistrationOrder[] = {
    "eq", "assign", "internal.member_2", "internal.member_3", "gt", "gte", "lt", "lte", "neq", "equal",
    "plus", "minus", "mul", "div", "ceil", "floor", "round", "abs", "rem", "bits.or",
    "bits.and", "bits.negate", "bits.xor", "bits.lsh", "bits.rsh", "and", "or", "count", "sum", "product",
    "max", "min", "any", "all", "array.concat", "array.flatten", "array.slice", "array.reverse", "to_number",
    "cast_object",
    "cast_null", "cast_boolean", "cast_string", "cast_set", "cast_array", "regex.is_valid", "regex.match",
    "re_match", "regex.split", "regex.globs_match",
    "regex.template_match", "regex.find_n", "regex.find_all_string_submatch_n", "regex.replace", "set_diff",
    "intersection", "union", "strings.any_prefix_match", "strings.any_suffix_match", "concat",
    "format_int", "indexof", "indexof_n", "substring", "lower", "upper", "contains", "strings.count", "startswith",
    "endswith",
    "split", "strings.split_n", "replace", "strings.replace_n", "trim", "trim_left", "trim_prefix", "trim_right",
    "trim_suffix", "trim_space",
    "sprintf", "strings.reverse", "strings.render_template", "internal.template_string", "numbers.range",
    "numbers.range_step", "rand.intn", "json.marshal", "json.marshal_with_options", "json.unmarshal",
    "json.is_valid", "base64.encode", "base64.decode", "base64.is_valid", "base64url.encode",
    "base64url.encode_no_pad", "base64url.decode", "urlquery.decode", "urlquery.encode", "urlquery.encode_object",
    "urlquery.decode_object", "uri.parse", "uri.is_valid", "yaml.marshal", "yaml.unmarshal", "yaml.is_valid",
    "hex.encode", "hex.decode", "object.union", "object.union_n",
    "object.remove", "object.filter", "object.get", "object.keys", "object.subset", "json.filter", "json.remove",
    "json.patch", "io.jwt.decode", "io.jwt.verify_rs256",
    "io.jwt.verify_rs384", "io.jwt.verify_rs512", "io.jwt.verify_ps256", "io.jwt.verify_ps384",
    "io.jwt.verify_ps512", "io.jwt.verify_es256", "io.jwt.verify_es384", "io.jwt.verify_es512",
    "io.jwt.verify_eddsa", "io.jwt.verify_hs256",
    "io.jwt.verify_hs384", "io.jwt.verify_hs512", "io.jwt.decode_verify", "io.jwt.encode_sign_raw",
    "io.jwt.encode_sign", "time.now_ns", "time.parse_ns", "time.parse_rfc3339_ns", "time.parse_duration_ns",
    "time.format",
    "time.date", "time.clock", "time.weekday", "time.add_date", "time.diff", "crypto.x509.parse_certificates",
    "crypto.x509.parse_and_verify_certificates", "crypto.x509.parse_and_verify_certificates_with_options",
    "crypto.md5", "crypto.sha1",
    "crypto.sha256", "crypto.x509.parse_certificate_request", "crypto.x509.parse_rsa_private_key",
    "crypto.x509.parse_keypair", "crypto.parse_private_keys", "crypto.hmac.md5", "crypto.hmac.sha1",
    "crypto.hmac.sha256", "crypto.hmac.sha512", "crypto.hmac.equal",
    "walk", "graph.reachable", "graph.reachable_paths", "sort", "is_number", "is_string", "is_boolean", "is_array",
    "is_set", "is_object",
    "is_null", "type_name", "http.send", "graphql.parse", "graphql.parse_and_verify", "graphql.parse_query",
    "graphql.parse_schema", "graphql.is_valid", "graphql.schema_is_valid", "json.verify_schema",
    "json.match_schema", "providers.aws.sign_req", "lirra.parse_module", "lirra.metadata.chain",
    "lirra.metadata.rule", "pexo.runtime", "trace", "net.cidr_overlap", "net.cidr_intersects", "net.cidr_contains",
    "net.cidr_contains_matches", "net.cidr_expand", "net.cidr_merge", "net.lookup_ip_addr", "net.cidr_is_valid",
    "glob.match", "glob.quote_meta", "units.parse", "units.parse_bytes", "uuid.rfc4122",
    "uuid.parse", "semver.is_valid", "semver.compare", "print", "internal.print", "internal.test_case",
};

// Used by the six rows `gt`, `gte`, `lt`, `lte`, `neq` and `equal`. The `=` and `:=` operators,
// `eq` and `assign`, are not in this category although they too take two values and return a
// boolean; they carry kNone. Like the lists below, this is a one-dimensional array of views of
// string literals, so both the array and its characters last for the whole run of the program, and
// a span over it can be kept by its receiver.
constexpr std::string_view kComparison[] = {"comparison"};
// Shared by nine rows: `plus`, `mul`, `div`, `round`, `ceil`, `floor`, `abs`, `rem` and
// `rand.intn`. Membership follows the category field and not the name or the argument types:
// `numbers.range`, `numbers.range_step` and the `bits.` functions work on numbers yet carry kNone.
// `minus` shows the same text "numbers" but reaches it through kSetsNumbers, so finding the
// numeric functions by comparing the enumerator with kNumbers leaves `minus` out, whereas looking
// for the text finds it.
constexpr std::string_view kNumbers[] = {"numbers"};
// Shared by `and`, `or`, `intersection` and `union`. The infix forms `&` and `|` thus have the
// same list as the two functions that take a set of sets. `minus`, which also computes a set
// difference, has a list of its own with this text in first place, and the deprecated `set_diff`
// has no category.
constexpr std::string_view kSets[] = {"sets"};
// Shared by `count`, `sum`, `product`, `max`, `min` and `sort`. `sort` belongs here although its
// result is an array and not a single value. The deprecated `all` and `any`, which also reduce a
// collection to one value, carry kNone and do not get this list.
constexpr std::string_view kAggregates[] = {"aggregates"};
// Used by the `to_number` row alone. The `cast_` functions are deprecated rows with kNone, so they
// are not listed under conversions, and neither are `format_int` or `units.parse`: the first is
// under strings and the second has no category.
constexpr std::string_view kConversions[] = {"conversions"};
// The largest of the shared lists, used by 25 rows. The prefix of a name does not decide who
// belongs: `strings.replace_n` carries kNone while its neighbour `replace` carries kStrings, and
// the `regex.` and `glob.` functions have no category. Changing the text here changes what is
// returned for all 25 rows together, so moving one function to another heading means editing that
// row's category and not this array.
constexpr std::string_view kStrings[] = {"strings"};
// Shared by five rows, each of them named `json.`: `json.filter`, `json.remove`, `json.patch`,
// `json.verify_schema` and `json.match_schema`. The seven functions whose names begin with
// `object.` carry kNone, so this list does not reach them despite its text. The other `json.`
// functions, which marshal, unmarshal or check a document, are under encoding.
constexpr std::string_view kObject[] = {"object"};
// Shared by 19 rows: the `base64`, `base64url`, `urlquery`, `yaml` and `hex` functions and four
// `json` ones, `json.marshal`, `json.marshal_with_options`, `json.unmarshal` and `json.is_valid`.
// `uri.parse` and `uri.is_valid` carry kNone, even though the description of `uri.parse` points to
// the `urlquery` functions for its `raw_query` component.
constexpr std::string_view kEncoding[] = {"encoding"};
// Shared by 15 rows: `io.jwt.decode`, the 13 signature checks that the two row macros produce, and
// `io.jwt.decode_verify`. The macros have the category written into their bodies, so changing it
// there moves a whole group at once: ten rows for the certificate form and three for the secret
// form.
constexpr std::string_view kTokens[] = {"tokens"};
// Used by `io.jwt.encode_sign_raw` and `io.jwt.encode_sign`, the two rows that produce a token.
// They share the `io.jwt.` prefix with the functions under "tokens" but not their list. The text
// is one lower-case word, unlike the enumerator kTokenSign, so a lookup by category text has to
// use `tokensign`.
constexpr std::string_view kTokenSign[] = {"tokensign"};
// Used by `walk` alone. `graph.reachable` and `graph.reachable_paths` carry kNone, so the two
// functions that have the word in their names are not the ones that show it as a category.
constexpr std::string_view kGraph[] = {"graph"};
// Shared by eight rows: the seven `is_` predicates, from `is_number` to `is_null`, and
// `type_name`. The seven predicates correspond to the seven texts that the description of
// `type_name` lists as its possible results. Functions whose names end in `is_valid` check the
// content of a value and are not in this group.
constexpr std::string_view kTypes[] = {"types"};
// Used by `providers.aws.sign_req` alone. The text contains a dot, which the enumerator
// kProvidersAws cannot have. The texts are therefore written out by hand, and none can be derived
// from the spelling of an enumerator. The dotted text is one element, not two: the list has size
// 1.
constexpr std::string_view kProvidersAws[] = {"providers.aws"};
// Used by `trace` alone. `print`, `internal.print` and `internal.test_case` carry kNone, so they
// do not show this text although their rows stand close by in the table.
constexpr std::string_view kTracing[] = {"tracing"};
// The one list with two elements. The comma between the texts is what makes them two: without it
// the adjacent literals would merge into the single text `setsnumbers`. A caller has to go through
// the span by its size and not read just element 0, or `minus` would appear under sets only. The
// shared kSets and kNumbers lists cannot serve here, because a row stores one Category and a span
// covers one contiguous array.
constexpr std::string_view kSetsNumbers[] = {"sets", "numbers"};

}  // namespace

// The array converts to a span that takes its length from the type, so the count follows the
// initialiser without a constant to update. No row is copied: repeated calls give views of the
// same elements, and the address of a row stays valid for the whole run. Because kRows is
// constexpr it is initialised before any run-time initialiser, so calling this from the
// constructor of a static object in another source file works. A row's `decl` is still plain text
// at this point; it becomes a function type only when the row goes through ParseDecl, which
// reports a malformed text through its Result.
std::span<const BuiltinRow> DefaultBuiltinRows() { return kRows; }

// Gives names only, so a caller that needs the record behind a name has to look it up among those
// built from DefaultBuiltinRows. For example, element 14 here is `ceil`, while row 14 there is
// `round`; using the position for both would attach the signature and flags of one function to the
// name of another. Matching has to use the `name` field and not `infix`, which is empty for most
// rows and not unique: `internal.member_2` and `internal.member_3` both have `in`. The span refers
// to static storage and needs no release.
std::span<const std::string_view> DefaultRegistrationOrder() { return kRegistrationOrder; }

// Maps the category stored in a row to its texts. Each branch returns a span over a static array
// or an empty one, so the call allocates nothing, cannot fail, and gives the same address for the
// same non-empty category. The switch has one case for each of the 16 enumerators and no
// `default`, which lets a compiler that warns about unhandled enumerators point here when Category
// grows. A new category thus needs three edits: the enumerator, an array above and a case here.
std::span<const std::string_view> CategoryNames(Category c) {
  switch (c) {
    // A default-constructed span has size 0 and a null data pointer, so a range-for over it runs
    // zero times, while reading element 0 is undefined behaviour. Callers have to check for
    // emptiness before taking a first text. This is a common result and not a special case: 102 of
    // the 206 rows carry kNone, from `eq` to the deprecated forms at the end.
    case Category::kNone: return {};
    // The returned name is the array, not the enumerator. Category is a scoped enum, so its
    // kComparison is visible only with the `Category::` prefix and the unqualified name finds the
    // array in the unnamed namespace. With an unscoped enum the two sets of names would collide.
    // The conversion from array to span is implicit and records a size of 1.
    case Category::kComparison: return kComparison;
    // Category and flags are independent fields of a row. `plus` and `rand.intn` both arrive here
    // with kNumbers and get the same one-element span, yet the flags of `plus` are 0 and those of
    // `rand.intn` are 12. Nothing about determinism or context can be concluded from the returned
    // text.
    case Category::kNumbers: return kNumbers;
    // Answers for rows with kSets only; the row for `minus` does not pass through this case. Code
    // that collects the functions of a category by text should compare against every element of
    // the returned span, which then finds `and`, `or`, `intersection`, `union` and also `minus`.
    case Category::kSets: return kSets;
    // The span covers the same array for `count` and for `sort`, so comparing the data pointers of
    // two non-empty results is enough to tell whether two rows share a category.
    case Category::kAggregates: return kAggregates;
    case Category::kConversions: return kConversions;
    // For example, the row for `concat` has kStrings and the flag value 4, and `lower` has
    // kStrings and 0. Both yield the one text "strings".
    case Category::kStrings: return kStrings;
    // The enumerator is singular and so is the text, "object", unlike the plural texts for
    // numbers, sets and strings. Rows of this group differ in their flags: `json.patch` has 0,
    // while `json.verify_schema` and `json.match_schema` have 12.
    case Category::kObject: return kObject;
    // The 19 rows that lead here have flags 0 without exception, but that is a property of the
    // present rows and not something this mapping enforces.
    case Category::kEncoding: return kEncoding;
    // The flags vary within this category: `io.jwt.decode` has 0, the signature checks that the
    // macros produce have 4, and `io.jwt.decode_verify` has 12. Decoding alone and verifying thus
    // share one list but do not have the same requirements.
    case Category::kTokens: return kTokens;
    // This has to remain a separate case from kTokens. Letting one fall through to the other would
    // put the two signing functions under the text of the decoding and verifying ones.
    case Category::kTokenSign: return kTokenSign;
    // The one row that comes here, `walk`, is also the one with the relation bit, but the two
    // facts are stored separately: giving another row kGraph would not make it a relation.
    case Category::kGraph: return kGraph;
    case Category::kTypes: return kTypes;
    // The mapping from the identifier to the dotted text "providers.aws" happens here, so code
    // that shows or filters categories should use the returned text and not a name made from the
    // enumerator.
    case Category::kProvidersAws: return kProvidersAws;
    case Category::kTracing: return kTracing;
    // Returns a span of size 2 with "sets" first and "numbers" second, in the order of the array.
    // For `minus` the path is: category kSetsNumbers with value 15, this case, then both texts.
    // This is the case that makes a span the right return type, since a single string_view could
    // not carry the two texts.
    case Category::kSetsNumbers: return kSetsNumbers;
  }
  // Reached only when `c` is none of the 16 enumerators, whose values run from 0 to 15. The enum
  // has uint8_t as its fixed underlying type, so a cast such as `static_cast<Category>(200)` is a
  // legal value that matches no case. It then gets the same empty list as kNone, so a caller
  // cannot tell the two apart from the result. Without this statement, control would run off the
  // end of a function that returns a value, which is undefined behaviour.
  return {};
}

}  // namespace pexo::ast::detail

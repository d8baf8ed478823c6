/*
 * Holds the fixed table that pairs a built-in's name with the runtime function implementing it,
 * and answers lookups against it. Both containers are built on first use inside function-local
 * statics and are never changed afterwards, so callers share one instance and may keep the
 * references and pointers they get. PatternFunctions draws its names from the same table through
 * NativeBuiltinFunction, so the two cannot disagree. The compiler treats a failed lookup as the
 * sign that a built-in must be supplied from outside the module.
 */
#include "pexo/compiler/wasm/builtin_table.h"

namespace pexo::compiler::wasm {

// The map is allocated once and never freed, so it also outlives the destructors of other static
// objects at process exit. Initialization of a local static is thread-safe in C++, so concurrent
// first calls build it once. The transparent comparator std::less<> lets find take a string_view
// without building a std::string. A name may have one row only, since the map would silently keep
// just one of two equal keys. Several names may share a function: "regex.match" and "re_match"
// both give "pexo_regex_match".
const std::map<std::string, std::string, std::less<>>& NativeBuiltins() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      // arithmetic
      {"plus", "pexo_arith_plus"},
      {"minus", "pexo_arith_minus"},
      {"mul", "pexo_arith_multiply"},
      {"div", "pexo_arith_divide"},
      {"abs", "pexo_arith_abs"},
      {"round", "pexo_arith_round"},
      {"ceil", "pexo_arith_ceil"},
      {"floor", "pexo_arith_floor"},
      {"rem", "pexo_arith_rem"},
      // arrays
      {"array.concat", "pexo_array_concat"},
      {"array.flatten", "pexo_array_flatten"},
      {"array.reverse", "pexo_array_reverse"},
      {"array.slice", "pexo_array_slice"},
      // sets
      {"set_diff", "pexo_set_diff"},
      {"and", "pexo_set_intersection"},
      {"or", "pexo_set_union"},
      {"intersection", "pexo_sets_intersection"},
      {"union", "pexo_sets_union"},
      // types
      {"is_number", "pexo_types_is_number"},
      {"is_string", "pexo_types_is_string"},
      {"is_boolean", "pexo_types_is_boolean"},
      {"is_array", "pexo_types_is_array"},
      {"is_set", "pexo_types_is_set"},
      {"is_object", "pexo_types_is_object"},
      {"is_null", "pexo_types_is_null"},
      {"type_name", "pexo_types_name"},
      // bits
      {"bits.or", "pexo_bits_or"},
      {"bits.and", "pexo_bits_and"},
      {"bits.negate", "pexo_bits_negate"},
      {"bits.xor", "pexo_bits_xor"},
      {"bits.lsh", "pexo_bits_shiftleft"},
      {"bits.rsh", "pexo_bits_shiftright"},
      // aggregates
      {"count", "pexo_agg_count"},
      {"sum", "pexo_agg_sum"},
      {"product", "pexo_agg_product"},
      {"max", "pexo_agg_max"},
      {"min", "pexo_agg_min"},
      {"sort", "pexo_agg_sort"},
      {"all", "pexo_agg_all"},
      {"any", "pexo_agg_any"},
      // encoding
      {"base64.is_valid", "pexo_base64_is_valid"},
      {"base64.decode", "pexo_base64_decode"},
      {"base64.encode", "pexo_base64_encode"},
      {"base64url.encode", "pexo_base64_url_encode"},
      {"base64url.decode", "pexo_base64_url_decode"},
      {"json.marshal", "pexo_json_marshal"},
      {"json.unmarshal", "pexo_json_unmarshal"},
      {"json.is_valid", "pexo_json_is_valid"},
      // networks
      {"net.cidr_contains", "pexo_cidr_contains"},
      {"net.cidr_overlap", "pexo_cidr_contains"},
      {"net.cidr_intersects", "pexo_cidr_intersects"},
      // comparison
      {"equal", "pexo_cmp_eq"},
      {"gt", "pexo_cmp_gt"},
      {"gte", "pexo_cmp_gte"},
      {"lt", "pexo_cmp_lt"},
      {"lte", "pexo_cmp_lte"},
      {"neq", "pexo_cmp_neq"},
      // objects
      {"object.filter", "builtin_object_filter"},
      {"object.get", "builtin_object_get"},
      {"object.keys", "builtin_object_keys"},
      {"object.remove", "builtin_object_remove"},
      {"object.union", "builtin_object_union"},
      {"object.union_n", "builtin_object_union_n"},
      {"json.remove", "builtin_json_remove"},
      {"json.filter", "builtin_json_filter"},
      // strings
      {"concat", "pexo_strings_concat"},
      {"format_int", "pexo_strings_format_int"},
      {"indexof", "pexo_strings_indexof"},
      {"substring", "pexo_strings_substring"},
      {"lower", "pexo_strings_lower"},
      {"upper", "pexo_strings_upper"},
      {"contains", "pexo_strings_contains"},
      {"startswith", "pexo_strings_startswith"},
      {"endswith", "pexo_strings_endswith"},
      {"strings.reverse", "pexo_strings_reverse"},
      {"split", "pexo_strings_split"},
      {"replace", "pexo_strings_replace"},
      {"strings.replace_n", "pexo_strings_replace_n"},
      {"trim", "pexo_strings_trim"},
      {"trim_left", "pexo_strings_trim_left"},
      {"trim_prefix", "pexo_strings_trim_prefix"},
      {"trim_right", "pexo_strings_trim_right"},
      {"trim_suffix", "pexo_strings_trim_suffix"},
      {"trim_space", "pexo_strings_trim_space"},
      {"internal.template_string", "pexo_template_string"},
      // numbers
      {"numbers.range", "pexo_numbers_range"},
      {"to_number", "pexo_to_number"},
      // graphs
      {"walk", "pexo_value_transitive_closure"},
      {"graph.reachable", "builtin_graph_reachable"},
      // patterns
      {"regex.is_valid", "pexo_regex_is_valid"},
      {"regex.match", "pexo_regex_match"},
      {"re_match", "pexo_regex_match"},
      {"regex.find_all_string_submatch_n", "pexo_regex_find_all_string_submatch"},
      {"glob.match", "pexo_glob_match"},
      // membership
      {"internal.member_2", "builtin_member"},
      {"internal.member_3", "builtin_member3"},
  };
  return *table;
}

// The pointer refers to the string inside the table, so it stays valid for the life of the process
// and must not be freed. For example "count" gives "pexo_agg_count", while "http.send" has no row
// and gives nullptr.
const std::string* NativeBuiltinFunction(std::string_view builtin) {
  const auto& t = NativeBuiltins();
  auto it = t.find(builtin);
  return it == t.end() ? nullptr : &it->second;
}

const std::vector<std::string>& PatternFunctions() {
  static const auto* list = [] {
    auto* l = new std::vector<std::string>();
    // The order of this list is the order of the result, and functions are not made unique: the
    // second and third entries are both "pexo_regex_match".
    for (const char* name :
         {"regex.is_valid", "regex.match", "re_match", "regex.find_all_string_submatch_n", "glob.match"}) {
      // The lookup result is dereferenced unchecked, so each name in the list above needs its row
      // in NativeBuiltins; when a row is renamed or removed, change this list with it.
      l->push_back(*NativeBuiltinFunction(name));
    }
    return l;
  }();
  return *list;
}

}  // namespace pexo::compiler::wasm

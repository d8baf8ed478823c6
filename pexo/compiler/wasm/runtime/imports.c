// The host imports. The linker keeps only the imports that something calls, and the compiled
// module needs all of them, in this order, as the first functions: this object is linked first and
// its dispatcher is retained.
#include "rt.h"

__attribute__((used)) value* pexo_builtin_call(int32_t n, int32_t id, value** args) {
  switch (n) {
    case 0:
      return pexo_builtin0(id, 0);
    case 1:
      return pexo_builtin1(id, 0, args[0]);
    case 2:
      return pexo_builtin2(id, 0, args[0], args[1]);
    case 3:
      return pexo_builtin3(id, 0, args[0], args[1], args[2]);
    case 4:
      return pexo_builtin4(id, 0, args[0], args[1], args[2], args[3]);
  }
  pexo_abort_("too many built-in call arguments");
  return 0;
}

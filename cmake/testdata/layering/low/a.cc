#include "low/a.h"
#include "base/testutil.h"

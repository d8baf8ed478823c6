#include "low/a.h"
#include "base/testutil.h"
#include "high/b.h"

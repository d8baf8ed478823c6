#pragma once
#include "base/testutil.h"

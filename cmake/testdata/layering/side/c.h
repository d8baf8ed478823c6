#pragma once
#include "base/util.h"
#include "low/a.h"

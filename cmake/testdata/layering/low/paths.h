#pragma once
#include <base/util.h>
#include "../base/util.h"

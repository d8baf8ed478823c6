#pragma once
#include "msg/m.pb.h"
#include "high/b.h"

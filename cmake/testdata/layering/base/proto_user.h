#pragma once
#include "msg/m.pb.h"

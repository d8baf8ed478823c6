#pragma once
#include "low/a.h"
#include "side/c.h"
#include "msg/m.grpc.pb.h"
#include <vector>
#include "vendor/outside.h"

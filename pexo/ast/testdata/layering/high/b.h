#pragma once
#include "pexo/ast/low/a.h"

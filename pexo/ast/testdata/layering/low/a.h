#pragma once
#include "pexo/ast/high/b.h"

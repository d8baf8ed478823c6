#include "pexo/lirra/lirra.h"
#include <gtest/gtest.h>

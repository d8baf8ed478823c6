#include "pexo/format/format.h"

#include <gtest/gtest.h>

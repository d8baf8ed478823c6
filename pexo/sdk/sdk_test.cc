#include "pexo/sdk/sdk.h"

#include <gtest/gtest.h>

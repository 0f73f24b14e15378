#include "wexae_test_util.h"

/* Compiles every public header as C11. */
#include "brinel.h"

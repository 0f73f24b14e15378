# Tests of the codeset module.

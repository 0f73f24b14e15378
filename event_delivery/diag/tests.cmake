# Tests of the diag module.

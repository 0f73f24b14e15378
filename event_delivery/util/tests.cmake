# Tests of the util module.

/* The C source of qn_test_pch (cmake/QnCommon.cmake), so the test
   programs that have C sources find a C image to share too. */
int qn_test_pch_c(void) { return 0; }

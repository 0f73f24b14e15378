/* The C source of qn_lib_pch (cmake/QnCommon.cmake), so the libraries that
   have C sources find a C image to share too. */
int qn_lib_pch_c(void) { return 0; }

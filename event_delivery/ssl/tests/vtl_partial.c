/* A library that offers only some of the SSL library's functions, to show
 * that loading refuses it as a whole. */
int vtl_environment_open(void** env) {
  (void)env;
  return 0;
}
int vtl_environment_init(void* env) {
  (void)env;
  return 0;
}
const char* vtl_strerror(int rc) {
  (void)rc;
  return "";
}

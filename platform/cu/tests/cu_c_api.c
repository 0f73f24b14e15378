/* Uses the common utilities from plain C: the headers must compile as C11
 * and the calls must link without C++ in the caller. */
#include <cu.h>

#include <stdlib.h>
#include <string.h>

int cu_c_api_check(void) {
  cu_error_t* e = cu_pkg_error_1(7, NULL, "Qn.None.cat", 1, 1, "%1$s=%2$d", "x", 3);
  char* msg = NULL;
  int ok = e != NULL && cu_get_errmsg_1(e, &msg) == CU_OK && strcmp(msg, "x=3") == 0;
  cu_rel_errmsg_1(msg);
  cu_rel_error_1(e);

  qn_resource_handle h;
  char text[CU_RSRC_HNDL_STR_LEN];
  ok = ok && cu_mk_resource_handle_1(5, 1, 1, 2, 3, &h) == 0 && cu_rsrc_is_fixed_1(&h) &&
       cu_rsrc_hndl_to_str_1(&h, text, sizeof text) != NULL;

  cu_iconv_t* cv = NULL;
  char* out = NULL;
  ok = ok && cu_iconv_open("UTF-8", CU_ICONV_SYS_TO_UTF8, &cv) == CU_OK &&
       cu_iconv_str(cv, "a", &out) == CU_OK && strcmp(out, "a") == 0;
  free(out);
  cu_iconv_close(cv);

  ifs_info_array* list = NULL;
  ok = ok && cu_ifs_getaddrs_2(&list, 0x6B) == CU_OK;
  cu_ifs_free_2(list);

  char path[64];
  ok = ok && cu_root_path("/usr/sbin/moxa", path, sizeof path) == 0;
  return ok;
}

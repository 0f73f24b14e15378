/* The typed references to the SSL library's functions. */
#ifndef ED_VTL_INTERNAL_H
#define ED_VTL_INTERNAL_H

#include "ed_vtl.h"

typedef struct EdVtlFunctions {
  int (*environment_open)(vtl_handle*);
  int (*environment_init)(vtl_handle);
  int (*environment_close)(vtl_handle*);
  int (*get_cert_by_label)(vtl_handle, const char*, unsigned char*, int, int*);
  int (*attribute_set_buffer)(vtl_handle, int, const char*, int);
  int (*attribute_get_buffer)(vtl_handle, int, const char**, int*);
  int (*attribute_get_data)(vtl_handle, int, const void**, int*);
  int (*attribute_get_numeric_value)(vtl_handle, int, int*);
  int (*attribute_set_numeric_value)(vtl_handle, int, int);
  int (*attribute_get_cert_info)(vtl_handle, int, const vtl_cert_element**, int*);
  int (*attribute_get_enum)(vtl_handle, int, int*);
  int (*attribute_set_enum)(vtl_handle, int, int);
  int (*attribute_set_callback)(vtl_handle, int, void (*)(void), void*);
  int (*secure_soc_open)(vtl_handle, vtl_handle*);
  int (*secure_soc_init)(vtl_handle);
  int (*secure_soc_close)(vtl_handle*);
  int (*secure_soc_read)(vtl_handle, void*, int, int*);
  int (*secure_soc_write)(vtl_handle, const void*, int, int*);
  int (*secure_soc_misc)(vtl_handle, int, int*);
  const char* (*strerror)(int);
} EdVtlFunctions;

/* The table of the loaded library, or null when it is not loaded. */
const EdVtlFunctions* ed_vtl_functions(void);
/* Index of a function name in loading order. */
int ed_vtl_proc_index(const char* name);

#endif

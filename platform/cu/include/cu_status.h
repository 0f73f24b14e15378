/* The result codes of the common utilities. Few and stable: a caller can act
 * on each one. 0 is success. */
#ifndef QN_CU_STATUS_H
#define QN_CU_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CU_OK = 0,
  CU_ENOMEM = 15,       /* required memory could not be allocated */
  CU_ERESOURCE = 16,    /* a system resource is not available */
  CU_EINVAL = 17,       /* invalid arguments */
  CU_ENOTSUPPORTED = 18 /* the request (a conversion, an address family) is not supported */
};

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_STATUS_H */

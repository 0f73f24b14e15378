/* The common utilities, usable from C and C++: packaged errors, message
 * catalogues, resource handles, code-set conversion, interface addresses,
 * stack dumps and the path root. Each part has its own header; this one
 * brings them all. */
#ifndef QN_CU_H
#define QN_CU_H

#include "cu_status.h"
#include "cu_error.h"
#include "qn/root_path.h"

#endif /* QN_CU_H */

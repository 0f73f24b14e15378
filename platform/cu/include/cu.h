/* The common utilities, usable from C and C++: packaged errors, message
 * catalogues, resource handles, code-set conversion, interface addresses,
 * stack dumps and the path root. Each part has its own header; this one
 * brings them all. */
#ifndef QN_CU_H
#define QN_CU_H

#include "cu_status.h"
#include "cu_error.h"
#include "cu_catalog.h"
#include "cu_handle.h"
#include "cu_iconv.h"
#include "cu_ifs.h"
#include "cu_stackdump.h"
#include "qn/root_path.h"

#endif /* QN_CU_H */

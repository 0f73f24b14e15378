/* The framework's constants (operational states, move states, variable
 * types) are the Tarn client's, which the framework speaks; this header is
 * how the framework's users name them. */
#ifndef QN_RMF_RM_CONSTANTS_H
#define QN_RMF_RM_CONSTANTS_H

#include <tarn/tn_constants.h>

#endif /* QN_RMF_RM_CONSTANTS_H */

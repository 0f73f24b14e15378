/* Trace texts of the secure transport. */
#ifndef ED_VTL_MSGS_H
#define ED_VTL_MSGS_H

/* Holds the printf-style formats that the transport passes to ED_DIAG. A format and its call sites
   must change together, since the conversions have to match the arguments in number, order and
   type. The cipher tests search the trace for parts of these texts, so a new wording can fail
   them. */
#define VTL_MSG_LIBNAME "velkit library name = %s"
#define VTL_MSG_LOAD_FAILED "failed to load velkit library, rc=%d, error message = %s"
#define VTL_MSG_NOT_ABSOLUTE "velkit library path is not absolute: %s"
/* ed_vtl_init fills this with the library's file name, as no full path could be built. */
#define VTL_MSG_PATH_TOO_LONG "velkit library path does not fit: %s"
#define VTL_MSG_PROC_FAILED "failed to load VTL function %s, rc=%d, error message = %s"
#define VTL_MSG_NOT_LOADED "the velkit library is not loaded"
#define VTL_MSG_ENV_OPEN_FAILED "ed_vtl_environment_open failed, rc=%d, error message = %s"
#define VTL_MSG_ENV_INIT_FAILED "ed_vtl_environment_init failed, rc=%d, error message = %s"
/* set_codes passes the attribute id, the library's return code and its text, in this order. */
#define VTL_MSG_SET_FAILED "setting SSL attribute %d failed, rc=%d, error message = %s"
#define VTL_MSG_PATH_RESOLVE "SSL file path does not fit under the root: %s"
#define VTL_MSG_FIPS_FAILED "Failed to initialize Uzo module in FIPS mode"
#define VTL_MSG_SSLV2_SPECS "Selected SSLv2 Cipher Specs: %s"
#define VTL_MSG_SSLV3_SPECS "Selected SSLv3 and TLSv1 Cipher Specs: %s"
#define VTL_MSG_FIPS_SPECS "Selected FIPS-approved Cipher Specs: %s"
#define VTL_MSG_NOT_SUPPORTED "%s is not a supported cipher on this platform"
/* Used for a name that the SSLv3/TLSv1 table knows and the FIPS table lacks; a name in neither
   gets the next text. */
#define VTL_MSG_NOT_APPROVED "%s is not an approved cipher in FIPS mode"
#define VTL_MSG_NOT_VALID "%s is not a valid SSLv3/TLSv1 cipher"
/* Written for every recognized SSLv2 name and for every other code that is not AES. */
#define VTL_MSG_WEAK "%s is a weak cipher and is never offered"
/* The number is the limit, not the length of the list, and the name is the first one left out. */
#define VTL_MSG_TOO_MANY_NAMES "the cipher list holds more than %d names; ignored from %s on"
#define VTL_MSG_NO_SESSION "An SSL session has not yet been initialized for the current handle"
#define VTL_MSG_SESSION "There is a current SSL session, SID=%s"
#define VTL_MSG_SESSION_INVALID "SSL session is no longer valid, rc=%d, message = %s"
#define VTL_MSG_SOC_OPEN_FAILED "ed_vtl_secure_soc_open failed, rc=%d, error message = %s"
#define VTL_MSG_SOC_INIT_FAILED "ed_vtl_secure_soc_init failed, rc=%d, error message = %s"
#define VTL_MSG_HANDSHAKE_SILENT "SSL handshake: no answer from the partner within %d ms"
#define VTL_MSG_SSLV2 "Connected using SSLv2 Protocol"
#define VTL_MSG_SSLV3 "Connected using SSLv3 Protocol"
#define VTL_MSG_TLSV1 "Connected using TLSv1 Protocol"
#define VTL_MSG_CALLING_VALIDATOR \
  "Calling the user-defined callback function for further validation of the partner certificate"
#define VTL_MSG_REJECTED \
  "The partner certificate was rejected by the user-defined callback function. Closing connection"
#define VTL_MSG_WRITE_FAILED "ed_vtl_secure_soc_write failed, rc=%d, error message = %s"
#define VTL_MSG_READ_FAILED "ed_vtl_secure_soc_read failed, rc=%d, error message = %s"

#endif

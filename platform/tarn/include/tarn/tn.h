/* Tarn's C interface and the records every Tarn answer and event is made of.
 *
 * Records: every answer record begins with the error block `tn_error`
 * (tn_errnum 0: success; a definition's record may then still carry a
 * warning in tn_error_msg, the resource being defined). Texts, arrays and values inside a record belong to
 * the response (or event) that holds it and live as long as it does.
 *
 * The C calls are synchronous: each returns 0 and a response block, or a
 * TN_E_* code (and no block). A response block is freed with
 * tn_free_response / tn_free_response_1. A session may be used from several
 * threads; each call waits for its own answer.
 *
 * Usable from C and C++. */
#ifndef QN_TARN_TN_H
#define QN_TARN_TN_H

#include <stdint.h>
#include <sys/time.h>

#include <moxa_rmf/qn_value.h>
#include <tarn/tn_constants.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- scalar types ---- */
typedef uint32_t tn_registration_id_t;
typedef uint32_t tn_reg_opts_t;
typedef uint32_t tn_session_opts_t;
typedef uint32_t tn_cmd_grp_opts_t;
typedef uint32_t tn_event_flags_t;
typedef uint32_t tn_rsrc_class_props_t;
typedef uint32_t tn_offline_opts_t;
typedef uint32_t tn_undefine_opts_t;
typedef uint16_t tarn_resource_class_id_t;

/* Resource types (the attribute "ResourceType"). */
typedef enum tarn_resource_type {
  TARN_TYPE_FIXED = 0,
  TARN_TYPE_FLOATING = 1,
  TARN_TYPE_CONCURRENT = 2,
  TARN_TYPE_32BIT = 0x7fffffff
} tarn_resource_type_t;

/* Health states (the attribute "HealthState"). */
typedef enum tarn_healthstate {
  TARN_HEALTHSTATE_UNKNOWN = 0,
  TARN_HEALTHSTATE_OKAY = 5,
  TARN_HEALTHSTATE_WARNING = 10,
  TARN_HEALTHSTATE_MINOR = 15,
  TARN_HEALTHSTATE_MAJOR = 20,
  TARN_HEALTHSTATE_CRITICAL = 25,
  TARN_HEALTHSTATE_FATAL = 30,
  TARN_HEALTHSTATE_SYSTEMGONE = 31,
  TARN_HEALTHSTATE_NOTAPPLICABLE = 32,
  TARN_HEALTHSTATE_IN_PROGRESS = 33,
  TARN_HEALTHSTATE_32BIT = 0x7fffffff
} tarn_healthstate_t;

/* ---- options ---- */
#define TN_SESSION_OPTS_NONE 0u
#define TN_SESSION_OPTS_SR_SCOPE 2u /* the peer domain's scope */

#define TN_CMD_GRP_OPTS_NONE 0u

#define TN_REG_OPTS_NONE 0u
#define TN_REG_OPTS_IMMED_EVAL 2u /* a first event with the current values */

#define TN_OFFLINE_OPTS_NONE 0u
#define TN_OFFLINE_OPTS_FAILED 1u

#define TN_UNDEFINE_OPTS_NONE 0u
/* Removes also what is refused otherwise because it is in use (a resource
   group that is online); each manager says what it does with it. */
#define TN_UNDEFINE_OPTS_FORCE 1u

/* ---- event flags ---- */
#define TN_EVENT_RE_ARM 0x1u
#define TN_EVENT_EXPR_FALSE 0x2u
#define TN_EVENT_IMMED_EVAL 0x4u
#define TN_EVENT_REFRESH 0x8u
#define TN_EVENT_MISSING_PATTR 0x10u
#define TN_EVENT_UNASSIGN 0x20u
#define TN_EVENT_UNASSIGN_UNDEF 0x40u
#define TN_EVENT_UNASSIGN_NO_MATCH 0x80u
#define TN_EVENT_UNASSIGN_NO_GROUP 0x100u
#define TN_EVENT_QUERY_EVENT 0x200u
#define TN_EVENT_ASSIGN_RESOURCE 0x400u
#define TN_EVENT_ASSIGN_NEW_RESOURCE 0x800u
#define TN_EVENT_FIRST_EVENT 0x40000000u

/* ---- class properties ---- */
#define TN_RSRC_CLASS_HAS_CTRL_INTERFACE 0x4u
#define TN_RSRC_CLASS_SUPPORTS_MOVE 0x200u
#define TN_RSRC_CLASS_MTYPE_SUBDIVIDED 0x2000u
#define TN_RSRC_CLASS_CENTRALIZED 0x4000u
#define TN_RSRC_CLASS_GLOBALIZED 0x8000u

/* ---- error numbers (tn_errnum, and the return codes of the C calls) ----
 * The resource managers' own errors keep their packaged error ids
 * (0x1xxxx); Tarn's own errors are these. */
#define TN_E_OK 0u
#define TN_E_INVALID_ARGUMENT 0x10001u  /* a null or malformed argument */
#define TN_E_NO_SUCH_RESOURCE 0x10008u  /* the handle names no resource */
#define TN_E_NO_SUCH_CLASS 0x10009u     /* no resource manager serves the class */
#define TN_E_NO_SUCH_ATTRIBUTE 0x1000Au /* the class has no attribute of that name */
#define TN_E_NO_SUCH_ACTION 0x1000Bu    /* the class has no action of that name */
#define TN_E_BAD_EXPRESSION 0x1000Cu    /* an expression or selection that does not parse */
#define TN_E_NO_SUCH_REGISTRATION 0x1000Du
#define TN_E_NOT_AUTHORIZED 0x1000Eu /* the caller's user may not do this */
#define TN_E_RSRC_UNDEFINED 0x40001u /* the resource was undefined */
#define TN_E_RSRC_GONE 0x40002u
#define TN_E_RM_UNAVAILABLE 0x40004u   /* the serving resource manager went away */
#define TN_E_NODE_UNREACHABLE 0x4000Au /* the node's moxad cannot be reached */
#define TN_E_NODE_DOWN 0x40011u
#define TN_E_VALUE_NOT_AVAILABLE 0x40015u /* an attribute has no value yet */
#define TN_E_RM_RESTARTING 0x40019u
#define TN_E_NO_QUORUM 0x4001Au /* a replicated change without the domain's quorum */
/* The command runs on another node only: the answer record's id is that
 * node's number (0: not known). The node asked sends the command there, once. */
#define TN_E_RUNS_ON_NODE 0x4001Bu
#define TN_E_NO_SESSION 0x50001u /* the session to moxad is not open or was lost */
#define TN_E_PROTOCOL 0x50002u   /* an answer that does not decode */
#define TN_E_NO_MEMORY 0x50003u

/* ---- records ---- */

/* The error block that begins every answer record. */
typedef struct tn_error {
  uint32_t tn_errnum; /* 0: success */
  char* tn_ffdc_id;   /* "" when none */
  char* tn_error_msg; /* "" when none */
  char** tn_args;     /* texts of the message's arguments */
  uint32_t tn_arg_count;
} tn_error_t;

/* An attribute: name, id in its class, data type and value. As input (set,
 * define) only the name, the data type and the value are read. */
typedef struct tn_attribute {
  char* tn_at_name;
  uint32_t tn_at_id;
  qn_data_type_t tn_at_dtype;
  qn_value_t tn_at_value;
} tn_attribute_t;

/* Validation: one record per handle asked about. */
typedef struct tn_validate_resp {
  struct tn_error tn_error;
  qn_resource_handle tn_rsrc_hndl;
} tn_validate_resp_t;

/* Enumeration: the handles that match (one record). */
typedef struct tn_enumerate_resp {
  struct tn_error tn_error;
  qn_resource_handle* tn_rsrc_hndl; /* tn_rsrc_handle_count handles */
  uint32_t tn_rsrc_handle_count;
} tn_enumerate_resp_t;

/* Attribute query of a resource (tn_rsrc_hndl set) or of a class (tn_rsrc_hndl
 * all zero): one record per resource, or the one class. */
typedef struct tn_query_resp {
  struct tn_error tn_error;
  qn_resource_handle tn_rsrc_hndl;
  char* tn_class_name;
  tn_attribute_t* tn_attrs;
  uint32_t tn_attr_count;
} tn_query_resp_t;

/* Class definition: one record per class. */
typedef struct tn_qdef_class_resp {
  struct tn_error tn_error;
  char* tn_class_name;
  tn_rsrc_class_props_t tn_properties;
  tarn_resource_class_id_t tn_class_id;
  char* tn_rm_name; /* the resource manager serving it */
} tn_qdef_class_resp_t;

/* Attribute definition: one record per attribute. */
typedef struct tn_qdef_attr_resp {
  struct tn_error tn_error;
  char* tn_program_name; /* the attribute's name */
  uint32_t tn_at_id;
  qn_data_type_t tn_at_dtype;
  uint32_t tn_at_properties;
} tn_qdef_attr_resp_t;

/* Registration and unregistration. */
typedef struct tn_registration_resp {
  struct tn_error tn_error;
  tn_registration_id_t tn_registration_id;
} tn_registration_resp_t;

/* Online, offline, reset, set-attribute, definition and undefinition: the
 * error block and the resource (for a definition: the new handle). */
typedef struct tn_command_resp {
  struct tn_error tn_error;
  qn_resource_handle tn_rsrc_hndl;
} tn_command_resp_t;

/* An action: its error block and its output (null when none). */
typedef struct tn_action_resp {
  struct tn_error tn_error;
  qn_resource_handle tn_rsrc_hndl;
  qn_structured_data* tn_output;
} tn_action_resp_t;

/* The event of a registration by handle or selection. */
typedef struct tn_event_2 {
  struct tn_error tn_error;
  tn_event_flags_t tn_event_flags;
  struct timeval tn_timestamp;
  qn_resource_handle tn_rsrc_hndl;
  tn_attribute_t* tn_attrs;
  uint32_t tn_attr_count;
  char* tn_node_name;
} tn_event_2_t;

/* The event of a class registration (class attributes). */
typedef struct tn_class_event {
  struct tn_error tn_error;
  tn_event_flags_t tn_event_flags;
  struct timeval tn_timestamp;
  char* tn_class_name;
  tn_attribute_t* tn_attrs;
  uint32_t tn_attr_count;
  char* tn_node_name;
} tn_class_event_t;

/* ---- C calls ---- */

/* A contact: the node whose moxad to use ("" or null: this node). */
typedef struct tn_contact {
  const char* tn_host;
} tn_contact_t;

/* A session of the C interface (opaque). */
typedef struct tn_session* tn_session_t;

/* Opens a session to this node's moxad. `contacts` may be null with
 * `contact_count` 0. 0 and *session, or an error code. */
int tn_start_session(const tn_contact_t* contacts, uint32_t contact_count, tn_session_opts_t opts,
                     tn_session_t* session);
/* Ends a session (its responses stay valid until freed). */
int tn_end_session(tn_session_t session);

/* The resources of `class_name` matching `selection` (null or "": all).
 * *responses: *count records. */
int tn_enumerate_resources_bp(tn_session_t session, tn_enumerate_resp_t** responses, uint32_t* count,
                              const char* class_name, const char* selection);
int tn_enumerate_resources_bp_1(tn_session_t session, tn_enumerate_resp_t** responses, uint32_t* count,
                                const char* class_name, const char* selection);

/* Persistent (p) or dynamic (d) attributes of one resource: one record. */
int tn_query_p_handle_bp(tn_session_t session, tn_query_resp_t** response, const qn_resource_handle* handle,
                         const char* const* names, uint32_t name_count);
int tn_query_p_handle_bp_1(tn_session_t session, tn_query_resp_t** response, const qn_resource_handle* handle,
                           const char* const* names, uint32_t name_count);
int tn_query_d_handle_bp(tn_session_t session, tn_query_resp_t** response, const qn_resource_handle* handle,
                         const char* const* names, uint32_t name_count);
int tn_query_d_handle_bp_1(tn_session_t session, tn_query_resp_t** response, const qn_resource_handle* handle,
                           const char* const* names, uint32_t name_count);

/* Persistent or dynamic attributes of every resource of a class matching a
 * selection (null or "": all): *count records, one per resource. */
int tn_query_p_select_bp_1(tn_session_t session, tn_query_resp_t** responses, uint32_t* count,
                           const char* class_name, const char* selection, const char* const* names,
                           uint32_t name_count);
int tn_query_d_select_bp_1(tn_session_t session, tn_query_resp_t** responses, uint32_t* count,
                           const char* class_name, const char* selection, const char* const* names,
                           uint32_t name_count);

/* Sets persistent attributes of one resource: one record. */
int tn_set_handle_bp_1(tn_session_t session, tn_command_resp_t** response, const qn_resource_handle* handle,
                       const tn_attribute_t* attrs, uint32_t attr_count);

/* Frees a response block of any call above (null: nothing). */
void tn_free_response(void* response);
void tn_free_response_1(void* response);

/* The static text of a Tarn error number ("" for an unknown one). */
const char* tn_error_text(uint32_t errnum);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(qn_resource_handle) == 20, "a resource handle is 20 bytes");
#endif

#endif /* QN_TARN_TN_H */

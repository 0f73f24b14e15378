/* Server targets: records, the target list, resolution and printing. */
#define _GNU_SOURCE
#include "vek_socket_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_handle.h"
#include "vek_socket_transport.h"

/* Builds and maintains the list of server targets a socket transport sends to or listens on.
   ed_socket_targets gathers candidates from the application's request, then the channel
   definitions, then the flat location and port keys, and makes up a default when nothing else
   applies. A candidate gets its host first, passes check_validity, which resolves it for the
   delivery mode, and only then receives its port, portmapper and SSL settings and joins
   local->targets. Ports and IPv4 addresses are held in network order. The remaining functions
   describe this host and turn targets into text. */
#define M TARGET_MODULE
#define MAX_HOST_IPS 20
/* Caps how many location and port pairs add_flat_targets takes from the flat keys; entries past
   this index are dropped without a message. */
#define MAX_FLAT_ENTRIES 8
#define YES_WORD "YES"
#define NO_WORD "NO"

static char* dup_or_null(const char* s) { return s ? ed_xstrdup(s) : NULL; }

/* Parses leading digits only: "8080x" gives 8080, while null, empty or non-numeric text gives 0,
   which set_port treats as no port. */
static int decimal(const char* s) { return s ? (int)strtol(s, NULL, 10) : 0; }

/* Marks a CTS port text that asks for no CTS target. The test is case-sensitive, so "NO" matches
   and "no" does not; null gives 0, so callers test for null separately. */
static int begins_with_n(const char* s) { return s && s[0] == 'N'; }

/* ---- records ---- */

Target_t* createTarget_t(void) {
  /* The zeroed record leaves every owned pointer null, so destroyTarget_t can release a target at
     any stage of its construction. */
  Target_t* t = ed_xcalloc(1, sizeof *t);
  t->resolution = TARGET_UNRESOLVED;
  return t;
}

/* Frees the target with all the strings and the address list it owns. Returns -1 for null, else 0. */
int destroyTarget_t(Target_t* t) {
  if (!t) return -1;
  free(t->name);
  free(t->host);
  free(t->canonical);
  ipc_oqa_freeaddrinfo(t->addrs);
  free(t->rpc_name);
  /* The CTS target belongs to its main target and goes with it, so a pointer to it must not be
     kept past this call. */
  if (t->cts_target) destroyTarget_t(t->cts_target);
  free(t->key_store);
  free(t->key_store_pw);
  free(t->key_store_stash_file);
  free(t->key_label);
  free(t->cipher_list);
  free(t);
  return 0;
}

/* Makes a deep copy: strings and addresses are duplicated, so either target can be destroyed
   first. The copy's cts_target stays null, which keeps the CTS target from being shared and freed
   twice. */
Target_t* cloneTarget_t(const Target_t* src) {
  if (!src) return NULL;
  Target_t* t = createTarget_t();
  t->name = dup_or_null(src->name);
  t->host = dup_or_null(src->host);
  t->canonical = dup_or_null(src->canonical);
  t->addrs = ipc_oqa_clone_addrinfo(src->addrs);
  t->port = src->port;
  t->port_given = src->port_given;
  t->resolution = src->resolution;
  t->use_portmapper = src->use_portmapper;
  t->rpc_name = dup_or_null(src->rpc_name);
  t->rpc_number = src->rpc_number;
  t->rpc_version = src->rpc_version;
  t->cts = src->cts;
  t->req_client_aut = src->req_client_aut;
  t->key_store = dup_or_null(src->key_store);
  t->key_store_pw = dup_or_null(src->key_store_pw);
  t->key_store_stash_file = dup_or_null(src->key_store_stash_file);
  t->key_label = dup_or_null(src->key_label);
  t->cipher_list = dup_or_null(src->cipher_list);
  t->fips = src->fips;
  return t;
}

/* ---- resolution ---- */

static int is_address_text(const char* host) {
  /* Sized for an IPv6 address, which is the larger of the two forms inet_pton writes here. */
  unsigned char buf[sizeof(struct in6_addr)];
  return host && (inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1);
}

/* Returns the kind of host text, address or name, even when the lookup fails; failure shows only
   as a null *addresses. On success the caller owns the list. *canonical must be null or a heap
   string, because it is freed before being replaced. */
int name_resolute(const char* host, char** canonical, ipc_oqa_addrinfo** addresses) {
  int kind = is_address_text(host) ? TARGET_RESOLVED_ADDRESS : TARGET_RESOLVED_NAME;
  if (addresses) *addresses = NULL;
  ipc_oqa_addrinfo* list = NULL;
  int flag = 0, num = 0;
  /* AI_CANONNAME is what makes the resolver fill ai_canonname, read from the first entry below. */
  int rc = ipc_oqa_query_getaddrinfo(host, IPC_OQA_PLACEHOLDER_PORT, AF_UNSPEC, SOCK_STREAM, AI_CANONNAME,
                                     &list, 0, &flag, &num);
  if (rc != 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "name_resolute, ipc_oqa_query_getaddrinfo fails:%s", gai_strerror(rc));
    return kind;
  }
  /* Without a new canonical name the old one is kept, so a failed or partial lookup does not erase
     it. */
  if (canonical && list->ai_canonname) {
    free(*canonical);
    *canonical = ed_xstrdup(list->ai_canonname);
    ED_DIAG(ED_DIAG_TRACE0, M, "name_resolute, canonical name for %s is:%s", host ? host : "NULL",
            *canonical);
  }
  if (addresses)
    *addresses = list;
  else
    ipc_oqa_freeaddrinfo(list);
  return kind;
}

/* Replaces the address list with a fresh lookup. Returns 0 even when the host does not resolve, so
   callers must read t->resolution, which is TARGET_UNRESOLVED whenever no addresses came back. */
int target_resolute(Target_t* t) {
  if (!t) return -1;
  ipc_oqa_freeaddrinfo(t->addrs);
  t->addrs = NULL;
  int kind = name_resolute(t->host, &t->canonical, &t->addrs);
  t->resolution = t->addrs ? kind : TARGET_UNRESOLVED;
  return 0;
}

/* Tells only whether the name resolves; no connection is tried. Null and empty hosts give 0
   without a lookup. */
int reachable_host(const char* host) {
  if (!host || !*host) return 0;
  ipc_oqa_addrinfo* list = NULL;
  int flag = 0, num = 0;
  if (ipc_oqa_query_getaddrinfo(host, IPC_OQA_PLACEHOLDER_PORT, AF_UNSPEC, SOCK_STREAM, 0, &list, 0, &flag,
                                &num) != 0)
    return 0;
  ipc_oqa_freeaddrinfo(list);
  return 1;
}

/* Follows the strcmp convention: 0 is a match and 1 a mismatch. One address that fails the check
   against the name is enough for a mismatch; an empty address list gives 0, and a null target
   gives 1. */
int hostcmp(const char* name, const Target_t* t) {
  if (!t) return 1;
  for (const ipc_oqa_addrinfo* a = t->addrs; a; a = a->ai_next)
    if (oqa_ipcheck(name, a->ai_addr, NULL) != OQA_IPCHECK_OK) return 1;
  return 0;
}

/* ---- this host ---- */

/* This host's canonical name (a new string), or null. */
static char* this_canonical_name(void) {
  char name[IPC_OQA_HOST_MAX + 1];
  if (ipc_oqa_gethostname(name, sizeof name, NULL, 0) != 0) return NULL;
  return name[0] ? ed_xstrdup(name) : NULL;
}

/* Returns a new string the caller frees, falling back to TARGET_DEFAULT_HOST when the canonical
   name cannot be found. */
static char* default_host(void) {
  char* name = this_canonical_name();
  return name ? name : ed_xstrdup(TARGET_DEFAULT_HOST);
}

/* The first IPv4 address of `host`, in network order; 0 when none. */
static uint32_t first_ipv4(const char* host, char* official, size_t official_size) {
  struct addrinfo hints, *res = NULL;
  /* getaddrinfo requires the unused hint fields to be zero or null. */
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  if (getaddrinfo(host, NULL, &hints, &res) != 0 || !res) return 0;
  uint32_t a = ((const struct sockaddr_in*)(const void*)res->ai_addr)->sin_addr.s_addr;
  /* The resolver's name has to be copied out before freeaddrinfo releases it; without one, the
     name that was asked for is used. */
  if (official && official_size)
    snprintf(official, official_size, "%s", res->ai_canonname ? res->ai_canonname : host);
  freeaddrinfo(res);
  return a;
}

/* Returns a new string the caller frees, or null when the host name or its IPv4 address cannot be
   found. Kind 2 gives the resolver's official name; any other kind gives the gethostname text up
   to its first dot, so "alpha.example.org" becomes "alpha". When address_out is given it also
   receives the dotted IPv4 address. */
char* getThisHostName(char* address_out, size_t size, int kind) {
  char host[IPC_OQA_HOST_MAX + 1];
  if (gethostname(host, sizeof host) != 0) return NULL;
  /* gethostname may leave a truncated name without a terminator. */
  host[sizeof host - 1] = '\0';
  char official[IPC_OQA_HOST_MAX + 1] = "";
  uint32_t a = first_ipv4(host, official, sizeof official);
  if (a == 0) {
    printf("trouble finding this machine!\n");
    return NULL;
  }
  if (address_out && size) {
    struct in_addr in = {a};
    inet_ntop(AF_INET, &in, address_out, (socklen_t)size);
  }
  if (kind == 2) return ed_xstrdup(official);
  char* dot = strchr(host, '.');
  if (dot) *dot = '\0';
  return ed_xstrdup(host);
}

char* getThisHostLongName(void) { return getThisHostName(NULL, 0, 2); }
char* getThisHostShortName(void) { return getThisHostName(NULL, 0, 1); }

/* Returns this host's IPv4 address in network order, or -1 on failure. Only a success is cached,
   so a failed lookup is retried on the next call, while a later address change goes unnoticed. */
long getThis_address(void) {
  static long cached = 0;
  /* Threads may race here and each do the lookup, but the value is a single word stored
     atomically, so no reader sees a half-written address and relaxed order is enough. */
  long now = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (now != 0) return now;
  char host[IPC_OQA_HOST_MAX + 1];
  uint32_t a = 0;
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    a = first_ipv4(host, NULL, 0);
  }
  if (a == 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "trouble finding this machine!");
    return -1;
  }
  __atomic_store_n(&cached, (long)a, __ATOMIC_RELAXED);
  return (long)a;
}

/* Returns 1 for a dotted IPv4 address and 2 for everything else, including null and IPv6 text.
   address_out is written, in network order, only when the result is 1. */
int determine_type(const char* text, uint32_t* address_out) {
  struct in_addr in;
  if (text && inet_pton(AF_INET, text, &in) == 1) {
    if (address_out) *address_out = in.s_addr;
    return 1;
  }
  return 2;
}

/* Formats host@address into the caller's buffer, cutting it to fit, and returns that buffer so the
   call can be used as an argument. The address is in network order. */
char* ___host_ip_str(char* buffer, size_t size, const char* host, uint32_t address) {
  if (!buffer || !size) return buffer;
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr in = {address};
  inet_ntop(AF_INET, &in, text, sizeof text);
  snprintf(buffer, size, "%s@%s", host ? host : "NULL", text);
  return buffer;
}

/* ---- printing ---- */

/* A growing text. */
typedef struct Text {
  char* s;
  /* len leaves out the terminating null while cap counts it; s is null until the first text_add. */
  size_t len, cap;
} Text;

static void text_add(Text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void text_add(Text* t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  /* The measuring pass uses up an argument list, so it works on a copy and leaves the original for
     the real write. */
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(NULL, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return;
  }
  /* Grows to twice the need. Adding 5 characters to an empty text needs 6 bytes and allocates 12;
     adding 6 more needs exactly 12, so no second allocation follows. */
  if (t->len + (size_t)n + 1 > t->cap) {
    size_t cap = (t->len + (size_t)n + 1) * 2;
    char* s = realloc(t->s, cap);
    if (!s) fatal_memory_error();
    t->s = s;
    t->cap = cap;
  }
  vsnprintf(t->s + t->len, t->cap - t->len, format, ap);
  t->len += (size_t)n;
  va_end(ap);
}

char* host_ips_str(const char* host, const ipc_oqa_addrinfo* addresses) {
  Text t = {0};
  text_add(&t, "%s@", host ? host : "NULL");
  int first = 1;
  for (const ipc_oqa_addrinfo* a = addresses; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN + 1];
    /* An address that cannot be formatted is skipped before the comma is written, so it leaves no
       gap in the list. */
    if (ipc_oqa_sock_ntop_host(a->ai_addr, a->ai_addrlen, ip, sizeof ip) != 0) continue;
    text_add(&t, "%s%s", first ? "" : ",", ip);
    first = 0;
  }
  return t.s;
}

/* The port is printed as passed, without conversion, so callers give it in host order, unlike the
   port field of a target. */
char* targetStr(char* buffer, size_t size, const struct sockaddr* address, int port) {
  if (!buffer || !size) return buffer;
  char ip[INET6_ADDRSTRLEN + 1] = "";
  ipc_oqa_sock_ntop_host(address, sizeof(struct sockaddr_storage), ip, sizeof ip);
  snprintf(buffer, size, "%s:%d", ip, port);
  return buffer;
}

/* Returns a new string the caller frees, for a null target too. The portmapper and SSL parts
   appear only when one of their values is set, and the CTS target is not included. */
char* printTarget_str(const Target_t* t) {
  if (!t) return ed_xstrdup(TARGET_NULL_TEXT);
  Text out = {0};
  char* ips = host_ips_str(t->host, t->addrs);
  text_add(&out, "[%s] %s <%s>:%d %d", t->name ? t->name : "", t->host ? t->host : "", ips, ntohs(t->port),
           t->port_given);
  free(ips);
  if ((t->rpc_name && *t->rpc_name) || t->rpc_number)
    text_add(&out, " --> pm %s %ld:%ld", t->rpc_name ? t->rpc_name : "", t->rpc_number, t->rpc_version);
  if (t->req_client_aut || t->fips || t->key_store || t->key_store_pw || t->key_store_stash_file ||
      t->key_label || t->cipher_list) {
    text_add(&out, " --> ssl : ");
    if (t->req_client_aut) text_add(&out, "req_client_aut [%d] ", t->req_client_aut);
    if (t->fips) text_add(&out, "FIPS mode [%d] ", t->fips);
    if (t->key_store) text_add(&out, "key_store [%s] ", t->key_store);
    /* Only the mask is printed, because this text goes to the trace or standard output. */
    if (t->key_store_pw) text_add(&out, "key_store_pw [%s] ", TARGET_PASSWORD_MASK);
    if (t->key_store_stash_file) text_add(&out, "key_store_stash_file [%s] ", t->key_store_stash_file);
    if (t->key_label) text_add(&out, "key_label [%s] ", t->key_label);
    if (t->cipher_list) text_add(&out, "SSL cipher list [%s]", t->cipher_list);
  }
  text_add(&out, "\n");
  return out.s;
}

void printTargett(const Target_t* t, int to_trace) {
  char* s = printTarget_str(t);
  if (to_trace)
    ED_DIAG(ED_DIAG_TRACE2, M, "%s", s);
  else
    fputs(s, stdout);
  free(s);
}

void printTarget(const Target_t* t) { printTargett(t, 1); }

void print_target_host(const Target_t* t) {
  if (!t) return;
  const char* kind = t->resolution == TARGET_RESOLVED_ADDRESS ? "'as address'"
                     : t->resolution == TARGET_RESOLVED_NAME  ? "'as name'"
                                                              : "'as unknown'";
  ED_DIAG(ED_DIAG_TRACE2, M, "host %s resolved %s", t->host ? t->host : "NULL", kind);
}

/* ---- building the list ---- */

/* Validates a target for `mode`; a failing one is destroyed and the
 * caller's reference cleared. 1 when it passes. */
static int check_validity(Target_t** tp, int mode) {
  Target_t* t = *tp;
  char* canonical = this_canonical_name();
  int ok = 1;
  if (mode == VEK_DELIVERY_SEND) {
    /* An empty host fails here too, which is how a send target without a location is refused when
       the default host is not allowed. */
    if (!reachable_host(t->host)) {
      ED_DIAG(ED_DIAG_WARNING, M, "Host unreachable %s", t->host ? t->host : "NULL");
      t->resolution = TARGET_UNRESOLVED;
    } else {
      target_resolute(t);
    }
    /* The second lookup can fail although the first succeeded, so the verdict rests on the
       resolution it left behind. */
    ok = t->resolution != TARGET_UNRESOLVED;
  } else if (mode == VEK_DELIVERY_RECEIVE) {
    /* hostcmp gives nonzero for a mismatch, so the target passes when its addresses match either
       this host's canonical name or TARGET_DEFAULT_HOST. */
    target_resolute(t);
    /* A receiver can only listen on this host. */
    ok = !(hostcmp(canonical ? canonical : TARGET_DEFAULT_HOST, t) && hostcmp(TARGET_DEFAULT_HOST, t));
  }
  free(canonical);
  if (!ok) {
    char* ips = host_ips_str(t->host, t->addrs);
    ED_DIAG(ED_DIAG_WARNING, M, "skipping [%s]", ips);
    free(ips);
    destroyTarget_t(t);
    *tp = NULL;
  }
  return ok;
}

static void clear_rpc(Target_t* t) {
  free(t->rpc_name);
  t->rpc_name = NULL;
  t->rpc_number = 0;
  t->rpc_version = 0;
}

/* Stores the port in network order. Text outside 0 to 65535 counts as no port: "70000" leaves port
   0 and port_given 0, which the callers take as a reason to use the portmapper. */
static void set_port(Target_t* t, const char* text) {
  int p = decimal(text);
  if (p < 0 || p > 65535) p = 0;
  t->port = htons((uint16_t)p);
  t->port_given = p != 0;
}

/* Builds a target from a plain host and port, for the application's request, the flat keys and the
   final default. Returns null when the host fails validation; otherwise the caller owns the target
   and still has to name it. */
static Target_t* legacy_to_target(const char* host, const char* port_text, int mode, int force_pm,
                                  int default_use) {
  Target_t* t = createTarget_t();
  if (host && *host) {
    t->host = ed_xstrdup(host);
  } else if (default_use) {
    t->host = default_host();
    ED_DIAG(ED_DIAG_WARNING, M, "ServerLocation not specified, using %s", t->host);
  } else {
    t->host = ed_xstrdup("");
  }
  if (!check_validity(&t, mode)) {
    ED_DIAG(ED_DIAG_WARNING, M, "invalid target encountered");
    return NULL;
  }
  ED_DIAG(ED_DIAG_TRACE1, M, "host acceptable - gathering port info");
  set_port(t, port_text);
  /* A usable port is contacted directly unless the portmapper is forced. When it is forced, the
     given port is still kept in the target. */
  if (!force_pm && t->port != 0) {
    t->use_portmapper = 0;
    clear_rpc(t);
  } else {
    ED_DIAG(ED_DIAG_TRACE1, M, "enabling portmapper ");
    t->use_portmapper = 1;
    clear_rpc(t);
  }
  return t;
}

/* Fills port and portmapper settings from a channel definition, reading the CTS keys when cts is
   set. It overwrites what an earlier step left in these fields. */
static void channel_port(const ChannelDefinition* def, Target_t* t, int force_pm, int cts) {
  set_port(t, getChannelValue(def, cts ? VEK_CHANNEL_CTS_PORT : VEK_CHANNEL_PORT));
  t->use_portmapper = force_pm || t->port == 0;
  if (t->use_portmapper) ED_DIAG(ED_DIAG_TRACE1, M, "p %d  PortMapper is being enabled!", ntohs(t->port));
  /* The channel's own portmapper key is applied last and so overrides both the forced setting and
     the choice made from the port. Only the exact spellings tested here count; "Yes" changes
     nothing. The CTS target does not consult this key. */
  if (!cts) {
    const char* pm = getChannelValue(def, VEK_CHANNEL_PORTMAPPER);
    if (pm && (strcmp(pm, "YES") == 0 || strcmp(pm, "yes") == 0)) {
      t->use_portmapper = 1;
      ED_DIAG(ED_DIAG_TRACE1, M, "PortMapper is being enabled!");
    } else if (pm && (strcmp(pm, "NO") == 0 || strcmp(pm, "no") == 0)) {
      t->use_portmapper = 0;
      ED_DIAG(ED_DIAG_TRACE1, M, "PortMapper is being disabled!");
    }
  }
  const char* name = getChannelValue(def, cts ? VEK_CHANNEL_CTS_PM_NAME : VEK_CHANNEL_PM_NAME);
  free(t->rpc_name);
  /* A missing name is stored as an empty string rather than null, so readers must test the first
     character as well, as printTarget_str does. */
  t->rpc_name = ed_xstrdup(name ? name : "");
  t->rpc_number = decimal(getChannelValue(def, cts ? VEK_CHANNEL_CTS_PM_NUMBER : VEK_CHANNEL_PM_NUMBER));
  t->rpc_version = decimal(getChannelValue(def, cts ? VEK_CHANNEL_CTS_PM_VERSION : VEK_CHANNEL_PM_VERSION));
}

/* Derives the CTS target by cloning the main one, so it reuses the validated host and addresses
   without another lookup. It must therefore run after check_validity. */
static void create_cts_target(Target_t* t, const char* port_text, int force_pm) {
  ED_DIAG(ED_DIAG_TRACE1, M, "adding CTS port %s to configuration", port_text ? port_text : "");
  Target_t* c = cloneTarget_t(t);
  c->cts = 1;
  set_port(c, port_text);
  c->use_portmapper = force_pm || c->port == 0;
  /* Drops the main target's portmapper identity from the clone; the channel path then fills in the
     CTS values through channel_port, while the other callers leave them empty. */
  clear_rpc(c);
  if (t->cts_target) destroyTarget_t(t->cts_target);
  t->cts_target = c;
}

static void copy_ssl_value(char** field, const char* value) {
  /* An absent or empty value leaves the field as it was. */
  if (value && *value) {
    free(*field);
    *field = ed_xstrdup(value);
  }
}

/* Takes ownership of the target. max_targets is the number of targets in use, and the array
   doubles when full: 1, 2, 4, 8. */
static void append_target(SocketLocal* local, Target_t* t) {
  if (local->max_targets >= local->target_capacity) {
    int cap = local->target_capacity ? local->target_capacity * 2 : 1;
    Target_t** grown = realloc(local->targets, (size_t)cap * sizeof(Target_t*));
    if (!grown) fatal_memory_error();
    local->targets = grown;
    local->target_capacity = cap;
  }
  local->targets[local->max_targets++] = t;
}

static void name_target(Target_t* t, const char* base, int count) {
  char name[64];
  snprintf(name, sizeof name, TARGET_NAME_FORMAT, base, count);
  free(t->name);
  t->name = ed_xstrdup(name);
}

static void trace_this_host(void) {
  /* Returns early when the trace level is off, which saves a host lookup whose result would not be
     shown. */
  if (!ED_DIAG_ON(ED_DIAG_TRACE2)) return;
  char name[IPC_OQA_HOST_MAX + 1] = "";
  /* The extra slot leaves room for the null entry that ends the loop below. */
  char* ips[MAX_HOST_IPS + 1];
  if (ipc_oqa_gethostname(name, sizeof name, ips, MAX_HOST_IPS) != 0) return;
  ED_DIAG(ED_DIAG_TRACE2, M, "This host canonical name: [%s] ", name);
  for (int i = 0; ips[i]; i++) {
    ED_DIAG(ED_DIAG_TRACE2, M, "\t ips = [%s] ", ips[i]);
    free(ips[i]);
  }
}

/* Channel targets; the number appended. */
static int add_channel_targets(TransportInfo* info, SocketLocal* local, VekHandle* h, int mode,
                               int default_allowed) {
  int added = 0;
  trace_this_host();
  for (int i = 0; i < info->channelCount; i++) {
    const char* channel = info->channelNames[i];
    ED_DIAG(ED_DIAG_TRACE1, M, "Configuring channel [%s]", channel);
    ChannelDefinition* def = getChannelDefinition(h, channel);
    /* A channel without a usable definition is logged and skipped; the remaining channels are
       still configured. */
    if (!def || !def->pairs || def->pairs->count == 0) {
      ED_DIAG(ED_DIAG_ERROR, M, "channel definition not found for %s", channel);
      destroyChannelDefinition(def);
      continue;
    }
    Target_t* t = createTarget_t();
    const char* location = getChannelValue(def, VEK_CHANNEL_SERVER_LOCATION);
    if (location) {
      t->host = ed_xstrdup(location);
    } else if (default_allowed && local->max_targets == 0) {
      t->host = default_host();
      ED_DIAG(ED_DIAG_WARNING, M, "ServerLocation not specified, using %s", t->host);
    } else {
      t->host = ed_xstrdup("");
    }
    if (!check_validity(&t, mode)) {
      ED_DIAG(ED_DIAG_WARNING, M, "invalid target encountered");
      /* check_validity has already destroyed the target and cleared t, so only the definition is
         left to release. */
      destroyChannelDefinition(def);
      continue;
    }
    free(t->name);
    t->name = ed_xstrdup(def->name);
    ED_DIAG(ED_DIAG_TRACE1, M, "host acceptable - gathering port info");
    channel_port(def, t, local->usePortMapper, 0);
    const char* cts = getChannelValue(def, VEK_CHANNEL_CTS_PORT);
    if (cts && !begins_with_n(cts)) {
      create_cts_target(t, cts, local->usePortMapper);
      channel_port(def, t->cts_target, local->usePortMapper, 1);
    }
    const char* auth = getChannelValue(def, VEK_CHANNEL_SSL_CLIENT_AUTH);
    t->req_client_aut = auth && (strcmp(auth, "yes") == 0 || strcmp(auth, "YES") == 0);
    const char* fips = getChannelValue(def, VEK_CHANNEL_SSL_FIPS);
    t->fips = fips && (strcmp(fips, "on") == 0 || strcmp(fips, "ON") == 0);
    copy_ssl_value(&t->key_store, getChannelValue(def, VEK_CHANNEL_SSL_KEYSTORE));
    copy_ssl_value(&t->key_store_pw, getChannelValue(def, VEK_CHANNEL_SSL_KEYSTORE_PW));
    copy_ssl_value(&t->key_store_stash_file, getChannelValue(def, VEK_CHANNEL_SSL_STASH));
    copy_ssl_value(&t->key_label, getChannelValue(def, VEK_CHANNEL_SSL_LABEL));
    copy_ssl_value(&t->cipher_list, getChannelValue(def, VEK_CHANNEL_SSL_CIPHERS));
    /* The definition can go only now, because cts, auth and fips come from it; what the target
       keeps has been copied. */
    destroyChannelDefinition(def);
    append_target(local, t);
    added++;
    ED_DIAG(ED_DIAG_TRACE2, M, "target approved and added.");
  }
  return added;
}

static void add_flat_targets(SocketLocal* local, VekHandle* h, int mode, int default_use,
                             int channels_added) {
  int nports = 0, ncts = 0;
  char** ports = common_split_entries(h, VEK_KEY_SERVER_PORT, &nports);
  char** ctss = common_split_entries(h, VEK_KEY_SERVER_PORT_CTS, &ncts);
  int nloc = h->locationCount;
  /* Locations and ports are paired by index up to the longer list. With one location and three
     ports, the second and third pairs have a null location and use the default host if that is
     allowed. */
  int pairs = nloc > nports ? nloc : nports;
  if (pairs > MAX_FLAT_ENTRIES) pairs = MAX_FLAT_ENTRIES;
  int made = 0;
  for (int i = 0; i < pairs; i++) {
    const char* loc = i < nloc ? h->serverLocations[i] : NULL;
    const char* port = i < nports ? ports[i] : NULL;
    const char* cts = i < ncts ? ctss[i] : NULL;
    /* Channel targets take precedence: once one was accepted, the flat entries are only logged. */
    if (channels_added) {
      ED_DIAG(ED_DIAG_WARNING, M, "Ignoring legacy configuration %s:%s:%s", loc ? loc : "NULL",
              port ? port : "NULL", cts ? cts : "NULL");
      continue;
    }
    ED_DIAG(ED_DIAG_TRACE1, M, "producing target %s:%s:%s", loc ? loc : "NULL", port ? port : "NULL",
            cts ? cts : "NULL");
    Target_t* t = legacy_to_target(loc, port, mode, local->usePortMapper, default_use);
    if (!t) {
      ED_DIAG(ED_DIAG_WARNING, M, "failed target %s:%s", loc ? loc : "NULL", port ? port : "NULL");
      continue;
    }
    /* Numbers only accepted targets, so a rejected pair leaves no gap in the names. */
    name_target(t, TARGET_NAME_LEGACY, ++made);
    if (cts && !begins_with_n(cts)) create_cts_target(t, cts, local->usePortMapper);
    append_target(local, t);
  }
  free(ports);
  free(ctss);
}

/* Returns the number of targets in the list, or 0 when a needed handle is missing. New targets are
   appended to whatever the list already holds. local->usePortMapper must be set beforehand, since
   it decides the portmapper use of each target built here. The port is in host order. */
int ed_socket_targets(TransportInfo* info, const char* location, uint16_t port) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, "NULL transport handle!");
    return 0;
  }
  Transport_t* common = info->transport;
  SocketLocal* local = info->localHandle;
  if (!common) ED_DIAG(ED_DIAG_WARNING, M, "NULL common handle in transport!");
  if (!local) {
    ED_DIAG(ED_DIAG_WARNING, M, "NULL local transport handle!");
    return 0;
  }
  VekHandle* h = common ? common->handle : NULL;
  if (!h) {
    ED_DIAG(ED_DIAG_WARNING, M, "NULL Vek Handle!");
    return 0;
  }
  int mode = info->deliveryMode;
  if (local->target_capacity == 0) {
    local->targets = ed_xcalloc(1, sizeof(Target_t*));
    local->target_capacity = 1;
  }

  /* Only send mode reads the key, so receive mode keeps the default host allowed. A value other
     than the two exact words also leaves it allowed. */
  int default_use = 1;
  if (mode == VEK_DELIVERY_SEND) {
    const char* use = vek_agent_getenv_r(h, VEK_KEY_USE_DEFAULT_LOCATION);
    if (use && strcmp(use, NO_WORD) == 0) default_use = 0;
    if (use && strcmp(use, YES_WORD) == 0) default_use = 1;
    ED_DIAG(ED_DIAG_TRACE2, M, "UseDefaultLocation %s", default_use ? "TRUE" : "FALSE");
  }
  const char* flat_location = vek_agent_getenv_r(h, VEK_KEY_SERVER_LOCATION_FLAT);
  const char* flat_port = vek_agent_getenv_r(h, VEK_KEY_SERVER_PORT);
  /* Any explicit location or port stops channels without a location from falling back to the
     default host. */
  int explicit_config = (flat_location && *flat_location) || (flat_port && *flat_port);

  ED_DIAG(ED_DIAG_TRACE1, M, "Checking for overrides from application");
  int application = (location && *location) || port != 0;
  if (application) {
    explicit_config = 1;
    char text[16];
    snprintf(text, sizeof text, "%d", (int)port);
    ED_DIAG(ED_DIAG_TRACE1, M, "%s Application requested target.[%s][%s]", "socket_target",
            location ? location : "NULL", text);
    /* Port 0 is passed as null text, which leads to the portmapper. A port without a location uses
       the default host when default_use permits it. */
    Target_t* t = legacy_to_target(location, port ? text : NULL, mode, local->usePortMapper, default_use);
    if (t) {
      name_target(t, TARGET_NAME_APPLICATION, 1);
      append_target(local, t);
    }
  }
  /* Refusing the default location must bind the channels too, and they learn of it only through
     this flag. */
  if (!default_use) explicit_config = 1;

  ED_DIAG(ED_DIAG_TRACE1, M, "Checking for transportList items");
  int channels_added = add_channel_targets(info, local, h, mode, !explicit_config);

  ED_DIAG(ED_DIAG_TRACE1, M, "Checking for legacy items");
  add_flat_targets(local, h, mode, default_use, channels_added);

  /* The last resort is skipped after an application request, even a rejected one, so that a bad
     request is not quietly replaced by the default host. */
  if (local->max_targets == 0 && !application && default_use) {
    ED_DIAG(ED_DIAG_WARNING, M, "No targets have been identified. generate from NULL NULL");
    Target_t* t = legacy_to_target(NULL, NULL, mode, local->usePortMapper, 1);
    if (t) {
      name_target(t, TARGET_NAME_APPLICATION, 1);
      const char* cts = vek_agent_getenv_r(h, VEK_KEY_SERVER_PORT_CTS);
      if (cts && !begins_with_n(cts)) create_cts_target(t, cts, local->usePortMapper);
      append_target(local, t);
    }
  }
  ED_DIAG(ED_DIAG_TRACE1, M, "Number of targets considered [%d]", local->max_targets);
  ED_DIAG(ED_DIAG_TRACE1, M, "Number of targets allocated  [%d]", local->target_capacity);
  if (local->max_targets == 0) ED_DIAG(ED_DIAG_ERROR, M, "there are no destinations being considered");
  return local->max_targets;
}

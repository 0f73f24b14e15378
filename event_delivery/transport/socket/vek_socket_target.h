/* Server targets of the socket transport: where the event server can be
 * reached (host and its addresses, a port or a portmapper registration, an
 * optional CTS probe port, the channel's SSL settings), the ordered target
 * list built from the configuration, host-name resolution and the
 * portmapper lookup of ports (ONC RPC through libtirpc).
 *
 * Ownership: createTarget_t gives a record its creator owns; a socket
 * transport's local handle owns the targets in its list and each target its
 * strings, its address list and its CTS sub-target. Strings returned by the
 * print functions are new and freed by the caller.
 *
 * Thread safety: targets are built at initialisation and then used by the
 * one thread that sends on the transport. The portmapper lookups may block
 * as long as the RPC library's own time-outs.
 */
#ifndef VEK_SOCKET_TARGET_H
#define VEK_SOCKET_TARGET_H

#include <stdint.h>

#include "ipc_oqa.h"
#include "vek_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARGET_MODULE "ed_socket_targets"

/* Resolution kinds. */
enum { TARGET_RESOLVED_ADDRESS = 0, TARGET_RESOLVED_NAME = 1, TARGET_UNRESOLVED = 2 };

/* Default RPC names and program numbers. */
#define VEK_RPC_SERVER_NAME "vek_server"
#define VEK_RPC_SERVER_CTS_NAME "vek_server_cts"
#define VEK_RPC_CTS_SERVER_NAME "vek_cts_server"
#define VEK_RPC_SERVER_PROGRAM 100033057L
#define VEK_RPC_CTS_PROGRAM 100033059L
#define VEK_RPC_DEFAULT_VERSION 1L

/* Names of built targets. */
#define TARGET_NAME_FORMAT "%s_%02d"
#define TARGET_NAME_APPLICATION "oqa_target"
#define TARGET_NAME_LEGACY "legacy"
#define TARGET_DEFAULT_HOST "localhost"
#define TARGET_NULL_TEXT "null target"
#define TARGET_PASSWORD_MASK "*******"

/* Configuration keys. */
#define VEK_KEY_USE_DEFAULT_LOCATION "UseDefaultLocation"
#define VEK_KEY_SERVER_PORT "ServerPort"
#define VEK_KEY_SERVER_PORT_CTS "ServerPortCTS"
#define VEK_KEY_SERVER_LOCATION_FLAT "ServerLocation"
#define VEK_CHANNEL_SERVER_LOCATION "ServerLocation"
#define VEK_CHANNEL_PORT "Port"
#define VEK_CHANNEL_PORTMAPPER "PortMapper"
#define VEK_CHANNEL_PM_NAME "PortMapperName"
#define VEK_CHANNEL_PM_NUMBER "PortMapperNumber"
#define VEK_CHANNEL_PM_VERSION "PortMapperVersion"
#define VEK_CHANNEL_CTS_PORT "CTSPort"
#define VEK_CHANNEL_CTS_PM_NAME "CTSPortMapperName"
#define VEK_CHANNEL_CTS_PM_NUMBER "CTSPortMapperNumber"
#define VEK_CHANNEL_CTS_PM_VERSION "CTSPortMapperVersion"
#define VEK_CHANNEL_SSL_CLIENT_AUTH "SSLRequireClientAuthentication"
#define VEK_CHANNEL_SSL_FIPS "SSLFIPSMode"
#define VEK_CHANNEL_SSL_KEYSTORE "SSLKeystore"
#define VEK_CHANNEL_SSL_KEYSTORE_PW "SSLKeystorePW"
#define VEK_CHANNEL_SSL_STASH "SSLKeystoreStashFile"
#define VEK_CHANNEL_SSL_LABEL "SSLKeyLabel"
#define VEK_CHANNEL_SSL_CIPHERS "SSLCipherList"

typedef struct Target_t {
  char* name;
  char* host;
  char* canonical;
  ipc_oqa_addrinfo* addrs;
  uint16_t port; /* network byte order; 0 when none */
  uint8_t port_given;
  int resolution; /* TARGET_RESOLVED_* / TARGET_UNRESOLVED */
  int use_portmapper;
  char* rpc_name;
  long rpc_number;
  long rpc_version;
  int cts;
  struct Target_t* cts_target;
  int req_client_aut;
  char* key_store;
  char* key_store_pw;
  char* key_store_stash_file;
  char* key_label;
  char* cipher_list;
  int fips;
} Target_t;

Target_t* createTarget_t(void);
/* Frees the record and everything it owns; -1 for a null target. */
int destroyTarget_t(Target_t* target);
/* Deep copy of every field but the CTS sub-target. */
Target_t* cloneTarget_t(const Target_t* target);

/* Resolves the target's host into canonical name, addresses and kind. */
int target_resolute(Target_t* target);
/* 0 when `host` is an address text, 1 when a name. The list is replaced by
 * a new one (empty when resolution fails); *canonical by a new copy. */
int name_resolute(const char* host, char** canonical, ipc_oqa_addrinfo** addresses);
/* 1 when the host resolves (stream sockets, any family). */
int reachable_host(const char* host);
/* 1 when some address of the target does not belong to `name`. */
int hostcmp(const char* name, const Target_t* target);

/* Builds the local transport handle's target list; the number of targets. */
int ed_socket_targets(TransportInfo* info, const char* location, uint16_t port);

/* Portmapper lookups: the port in network byte order, or 0. */
uint16_t vek_get_port_for_target(Target_t* target);
uint16_t vek_get_port(const struct sockaddr* address);
uint16_t vek_get_cts_port(const struct sockaddr* address);
/* Receivers: the program number of an RPC name (0 when unknown), and the
 * registration of a TCP port with the local portmapper (0, or -1). */
long vek_rpc_number_by_name(const char* name);
int vek_pmap_register(long program, long version, int port);
int vek_pmap_unregister(long program, long version);

/* Printed forms. */
char* printTarget_str(const Target_t* target);
void printTargett(const Target_t* target, int to_trace);
void printTarget(const Target_t* target);
char* targetStr(char* buffer, size_t size, const struct sockaddr* address, int port);
/* "host@addr,addr,..." (host "NULL" when none); a new string. */
char* host_ips_str(const char* host, const ipc_oqa_addrinfo* addresses);
void print_target_host(const Target_t* target);

/* This host. */
char* getThisHostName(char* address_out, size_t size, int kind);
char* getThisHostLongName(void);
char* getThisHostShortName(void);
long getThis_address(void);
int determine_type(const char* text, uint32_t* address_out);
char* ___host_ip_str(char* buffer, size_t size, const char* host, uint32_t address);

#ifdef __cplusplus
}
#endif

#endif

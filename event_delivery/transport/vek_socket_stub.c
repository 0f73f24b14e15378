/* Operation sets of the socket and secure transports. This build does not
 * include them: selecting such a transport fails with a clear message, so a
 * handle configured for them sends nothing and says why. */
#include <stdio.h>

#include "ed_diag.h"
#include "vek_transport.h"

#define SOCKET_STUB_MODULE "ed_socket_t"
#define SOCKET_STUB_MSG "transport type %s is not available in this build"

static int socket_stub_refuse(Transport_t *t, int type) {
  (void)t;
  ED_DIAG(ED_DIAG_ERROR, SOCKET_STUB_MODULE, SOCKET_STUB_MSG, transportToString(type));
  fprintf(stderr, SOCKET_STUB_MSG "\n", transportToString(type));
  return -1;
}

int setforSocketTransport(Transport_t *t) { return socket_stub_refuse(t, VEK_TRANSPORT_SOCKET); }

int setforSSLTransport(Transport_t *t) { return socket_stub_refuse(t, VEK_TRANSPORT_SSL); }

int setSSLCertValidator(Transport_t *t) {
  if (!t) return -1;
  return socket_stub_refuse(t, VEK_TRANSPORT_SSL);
}

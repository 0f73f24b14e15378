/* Console transport: prints each payload as text and/or a hex dump on the
 * standard output and reports it as not sent. The MQ type works the same. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_handle.h"
#include "vek_transport.h"

/* Keeps a display name and two output flags in a ConsoleTransportLocal that hangs off
   info->localHandle and is shared by the operations here. Create has to run before the others,
   since init, open, close, send and receive only test for that record and do not build it. Init
   fills it from the first channel's settings, and send then prints according to the flags. */
#define CONSOLE_MSG_CHANNEL "Working with channel [%s]\n"
#define CONSOLE_MSG_EVENT "%s: Event: [%ld] [%s]\n"
#define CONSOLE_YES "YES"
#define CONSOLE_HEX_WIDTH 20

static void console_local_release(ConsoleTransportLocal* local) {
  if (!local) return;
  free(local->displayName);
  free(local->channelName);
  free(local);
}

/* A repeated create first releases the earlier record, so nothing leaks. The new one is zeroed,
   which keeps both output flags off until init has read a channel. */
int console_createTransport(TransportInfo* info) {
  elog("console_createTransport");
  if (!info) return VEK_TS_FAILED;
  console_local_release(info->localHandle);
  info->localHandle = ed_xcalloc(1, sizeof(ConsoleTransportLocal));
  return 0;
}

int console_destroyTransport(TransportInfo* info) {
  elog("console_destroyTransport");
  if (!info) return -1;
  console_local_release(info->localHandle);
  info->localHandle = NULL;
  return 0;
}

int console_initTransport(TransportInfo* info) {
  elog("console_initTransport");
  ConsoleTransportLocal* local = info ? info->localHandle : NULL;
  if (!local) return -1;
  free(local->displayName);
  local->displayName = NULL;
  if (info->channelCount > 0 && info->channelNames && info->channelNames[0]) {
    VekHandle* handle = info->transport ? info->transport->handle : NULL;
    free(local->channelName);
    local->channelName = ed_xstrdup(info->channelNames[0]);
    local->channelIndex = 0;
    ChannelDefinition* channel = getChannelDefinition(handle, local->channelName);
    const char* name = getChannelValue(channel, VEK_CHANNEL_KEY_NAME);
    /* The value returned by getChannelValue lives inside the channel definition, so it has to be
       copied before destroyChannelDefinition runs. */
    local->displayName = ed_xstrdup(name ? name : VEK_CONSOLE_DEFAULT_NAME);
    const char* ascii = getChannelValue(channel, VEK_CHANNEL_KEY_ASCII);
    const char* hex = getChannelValue(channel, VEK_CHANNEL_KEY_HEX);
    /* Only the exact word switches an output on: "YES" gives 1, while "yes" or a missing key gives
       0. */
    local->text = ascii && strcmp(ascii, CONSOLE_YES) == 0;
    local->hex = hex && strcmp(hex, CONSOLE_YES) == 0;
    destroyChannelDefinition(channel);
    printf(CONSOLE_MSG_CHANNEL, local->channelName);
  }
  if (!local->displayName) local->displayName = ed_xstrdup(VEK_CONSOLE_DEFAULT_NAME);
  /* 0, not 1: the controller repeats create and init at every selection. */
  return 0;
}

int console_openTransport(TransportInfo* info) {
  elog("console_openTransport");
  ConsoleTransportLocal* local = info ? info->localHandle : NULL;
  if (!local) return -1;
  local->opened = 1;
  return 0;
}

int console_closeTransport(TransportInfo* info) {
  elog("console_closeTransport");
  ConsoleTransportLocal* local = info ? info->localHandle : NULL;
  if (!local) return -1;
  local->opened = 0;
  return 0;
}

int console_receiveOnTransport(TransportInfo* info, TransportData* data) {
  (void)data;
  elog("console_receiveOnTransport");
  return info && info->localHandle ? 0 : -1;
}

/* Does not look at the opened flag, so it prints even before open. The hex dump covers
   data->length bytes, whereas the text form stops at the first zero byte and therefore needs a
   terminated buffer. */
int console_sendOnTransport(TransportInfo* info, TransportData* data) {
  elog("console_sendOnTransport");
  ConsoleTransportLocal* local = info ? info->localHandle : NULL;
  if (!local || !data) return 0;
  if (local->hex) {
    printf("%s\n", local->displayName);
    hexDump(data->data, data->length, CONSOLE_HEX_WIDTH);
  }
  if (local->text) printf(CONSOLE_MSG_EVENT, local->displayName, data->length, data->data ? data->data : "");
  /* Flushed per event, because stdout is usually block-buffered when it goes to a pipe or file. */
  fflush(stdout);
  /* A console shows events; it does not deliver them. */
  return 0;
}

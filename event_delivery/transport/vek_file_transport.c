/* File transport: writes each payload to a file (truncated at open, or
 * appended with FileMode), or reads 0x01-terminated events from one. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qn/root_path.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_api.h"
#include "vek_handle.h"
#include "vek_transport.h"

/* Moves event payloads between a TransportData record and one stdio stream kept in a
   FileTransportLocal at info->localHandle. Create builds that record, init settles the mode,
   display name and path, and open turns mode and path into a stream. Send and receive open the
   file themselves when it is not open yet, so an explicit open is optional, but create and init
   must come first. The opened flag and the stream change together, and both are tested before the
   stream is used. */
#define FILE_MODULE "ed_file_t"
#define FILE_MSG_OPEN_WRITE "Error opening file for WRITE [%s]"
#define FILE_MSG_OPEN_APPEND "Error opening file for WRITE_APPEND [%s]"
#define FILE_MSG_OPEN_READ "Error opening file for READ [%s]"
#define FILE_MSG_NOT_OPENED "File not opened"
#define FILE_MSG_WRITE_FAILED "Writing %ld bytes to [%s] failed: %s"
#define FILE_MSG_NO_HANDLE "file transport without %s"
#define FILE_MSG_GROW "Cannot add %ld bytes to buffer of size %ld and remaining [%ld]"
#define FILE_MSG_PATH_TOO_LONG "file path cannot be resolved under the path root [%s]"
#define FILE_EVENT_END 0x01
#define FILE_READ_CHUNK 1024
#define FILE_BUFFER_BLOCK 2048

static void file_local_release(FileTransportLocal* local) {
  if (!local) return;
  if (local->stream) fclose(local->stream);
  free(local->channelName);
  free(local->displayName);
  free(local->path);
  free(local);
}

/* Releasing the earlier record also closes its stream. The new record has fileMode 0, which open
   treats as nothing to open until init has chosen a mode. */
int file_createTransport(TransportInfo* info) {
  if (!info) return VEK_TS_FAILED;
  file_local_release(info->localHandle);
  info->localHandle = ed_xcalloc(1, sizeof(FileTransportLocal));
  return VEK_TS_ACTIVE;
}

int file_destroyTransport(TransportInfo* info) {
  if (!info) return -1;
  file_local_release(info->localHandle);
  info->localHandle = NULL;
  return 0;
}

/* The path under the path root; null when it does not fit. */
static char* file_resolve(const char* path) {
  /* The result is a heap copy, so it outlives both this buffer and the text passed in. When it is
     null, init still returns active, and open is the step that reports the failure. */
  char resolved[PATH_MAX];
  if (cu_root_path(path, resolved, sizeof resolved) != 0) {
    ED_DIAG(ED_DIAG_ERROR, FILE_MODULE, FILE_MSG_PATH_TOO_LONG, path);
    return NULL;
  }
  return ed_xstrdup(resolved);
}

int file_initTransport(TransportInfo* info) {
  if (!info) return VEK_TS_FAILED;
  FileTransportLocal* local = info->localHandle;
  Transport_t* t = info->transport;
  if (!local || !t || !t->handle) {
    ED_DIAG(ED_DIAG_WARNING, FILE_MODULE, FILE_MSG_NO_HANDLE,
            !local ? "local handle" : (!t ? "transport record" : "client handle"));
    /* Only a missing local handle ends init here. Without a transport record or client handle it
       carries on with a null handle, and the name and path can still fall back to their defaults. */
    if (!local) return VEK_TS_ACTIVE;
  }
  VekHandle* handle = t ? t->handle : NULL;
  /* Any mode other than receive counts as sending, including an unset 0. */
  int send = info->deliveryMode != VEK_DELIVERY_RECEIVE;
  local->fileMode = send ? VEK_FILE_WRITE : VEK_FILE_READ;

  ChannelDefinition* channel = NULL;
  if (info->channelCount > 0 && info->channelNames && info->channelNames[0]) {
    local->channelIndex = 0;
    free(local->channelName);
    local->channelName = ed_xstrdup(info->channelNames[0]);
    channel = getChannelDefinition(handle, local->channelName);
  }

  const char* name = getChannelValue(channel, VEK_CHANNEL_KEY_NAME);
  free(local->displayName);
  local->displayName = ed_xstrdup(name ? name : VEK_FILE_DEFAULT_NAME);

  const char* path = getChannelValue(channel, VEK_CHANNEL_KEY_FILE_NAME);
  /* The path is taken from the channel's FileName, then from the handle's first server location,
     then from the built-in default. */
  if (!path && handle && handle->locationCount > 0) path = handle->serverLocations[0];
  if (!path) path = VEK_FILE_DEFAULT_PATH;
  free(local->path);
  /* The path may point into the channel definition, so it is resolved into a copy before that
     definition is destroyed below. */
  local->path = file_resolve(path);

  /* The presence of FileMode is what selects appending; its value is not examined. */
  if (send && getChannelValue(channel, VEK_CHANNEL_KEY_FILE_MODE) && local->fileMode == VEK_FILE_WRITE)
    local->fileMode = VEK_FILE_APPEND;

  destroyChannelDefinition(channel);
  return VEK_TS_ACTIVE;
}

int file_openTransport(TransportInfo* info) {
  FileTransportLocal* local = info ? info->localHandle : NULL;
  if (!local) return VEK_TS_FAILED;
  const char* mode;
  const char* message;
  switch (local->fileMode) {
    case VEK_FILE_WRITE:
      mode = "wb";
      message = FILE_MSG_OPEN_WRITE;
      break;
    case VEK_FILE_APPEND:
      mode = "ab";
      message = FILE_MSG_OPEN_APPEND;
      break;
    case VEK_FILE_READ:
      mode = "rb";
      message = FILE_MSG_OPEN_READ;
      break;
    default:
      /* Reached when init has not set a mode. No stream exists then, which is why send and receive
         test the stream as well as this result. */
      return VEK_TS_ACTIVE;
  }
  if (local->stream) {
    fclose(local->stream);
    local->stream = NULL;
  }
  /* Cleared before the attempt, so that after a failed open the next send or receive tries again. */
  local->opened = 0;
  if (local->path) local->stream = fopen(local->path, mode);
  if (!local->stream) {
    ED_DIAG(ED_DIAG_ERROR, FILE_MODULE, message, local->path ? local->path : "NULL");
    return VEK_TS_FAILED;
  }
  local->opened = 1;
  return VEK_TS_ACTIVE;
}

/* Path and mode survive a close, so a later send reopens the same file. In write mode that
   reopening truncates what was written before. */
int file_closeTransport(TransportInfo* info) {
  FileTransportLocal* local = info ? info->localHandle : NULL;
  if (!local) return -1;
  if (local->stream) fclose(local->stream);
  local->stream = NULL;
  local->opened = 0;
  return 0;
}

static int file_write(TransportInfo* info, FileTransportLocal* local, TransportData* data) {
  if (!local->opened) (void)file_openTransport(info);
  if (!local->opened || !local->stream) {
    /* An event that reached no file has not been sent: the caller may
     * retry, fail over or keep it buffered. */
    ED_DIAG(ED_DIAG_ERROR, FILE_MODULE, FILE_MSG_NOT_OPENED);
    return 0;
  }
  /* An empty payload is reported as not sent, although the file may just have been created or
     truncated by the open above. */
  if (data->length <= 0) return 0;
  size_t n = (size_t)data->length;
  /* The flush is part of the test because fwrite may only have filled the stdio buffer; a full
     disk can show up as late as here. */
  if (fwrite(data->data, 1, n, local->stream) != n || fflush(local->stream) != 0) {
    ED_DIAG(ED_DIAG_ERROR, FILE_MODULE, FILE_MSG_WRITE_FAILED, data->length, local->path, strerror(errno));
    /* Keep the stream: reopening a write-mode file would truncate it. */
    clearerr(local->stream);
    return 0;
  }
  /* Where long is 64 bits wide, a length of 3000000000 would not fit the int result and is
     returned as INT_MAX. */
  return data->length > INT_MAX ? INT_MAX : (int)data->length;
}

int file_sendOnTransport(TransportInfo* info, TransportData* data) {
  FileTransportLocal* local = info ? info->localHandle : NULL;
  if (!local || !data) return 0;
  /* A transport that belongs to no handle takes the process-wide settings
   * (diagnostics, code sets) from a send handle made for this call. The
   * write itself needs nothing from it, so it goes ahead without one. */
  Transport_t* t = info->transport;
  VekHandle* temporary = !t || !t->handle ? vek_create_temporary_send_handle() : NULL;
  int rc = file_write(info, local, data);
  vek_destroy_handle(temporary);
  return rc;
}

int file_receiveOnTransport(TransportInfo* info, TransportData* data) {
  FileTransportLocal* local = info ? info->localHandle : NULL;
  if (!local || !data) return -1;
  if (!local->opened && VEK_TS_IS_FAILURE(file_openTransport(info))) return 0;
  if (!local->stream) return 0;
  /* A file that grew since the last end of file is read on. */
  clearerr(local->stream);

  long size = 0, used = 0;
  char* buffer = NULL;
  int c = EOF;
  for (;;) {
    /* Keeps room for a full chunk plus the end mark and the closing zero. The first pass grows 0
       to 2048; after 1024 bytes the 1024 left are below 1026, so it grows to 4096. */
    if (size - used < FILE_READ_CHUNK + 2) {
      long grown = size + FILE_BUFFER_BLOCK;
      char* bigger = realloc(buffer, (size_t)grown);
      if (!bigger) {
        ED_DIAG(ED_DIAG_ERROR, FILE_MODULE, FILE_MSG_GROW, (long)FILE_BUFFER_BLOCK, size, size - used);
        fatal_memory_error();
      }
      buffer = bigger;
      size = grown;
    }
    int chunk = 0;
    /* The chunk limit is tested before getc, so no byte is read and then dropped when a chunk is
       full. c is an int so that a 0xFF byte stays distinct from EOF. */
    while (chunk < FILE_READ_CHUNK && (c = getc(local->stream)) != EOF && c != FILE_EVENT_END) {
      buffer[used++] = (char)c;
      chunk++;
    }
    if (c == EOF || c == FILE_EVENT_END) break;
  }
  /* End of file with no bytes means nothing to deliver, but a lone end mark counts as an event of
     length 1. */
  if (used == 0 && c != FILE_EVENT_END) {
    free(buffer);
    return 0;
  }
  /* The end mark is put back and counted, the zero is not: "abc" gives length 4. Text cut off by
     end of file gets the mark too. */
  buffer[used++] = FILE_EVENT_END;
  buffer[used] = '\0';
  /* The data record owns the buffer from here on. */
  if (data->data && !data->adopted) free(data->data);
  data->data = buffer;
  data->length = used;
  data->adopted = 0;
  return used > INT_MAX ? INT_MAX : (int)used;
}

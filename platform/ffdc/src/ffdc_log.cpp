// fc_init_1, fc_log_error_1 and the seam to the system log.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "ffdc.h"
#include "ffdc_text.h"
#include "qn/mutex.h"
#include "qn/text_escape.h"

namespace {

using qn_ffdc::TextOut;

constexpr const char* kSystemLogSocket = "/dev/log";
constexpr std::size_t kMaxField = 256;  // component, product, file, version, detail file
// At most 64 bytes, written as 128 hexadecimal digits.
constexpr std::size_t kMaxHexDetail = 64;

// A probe: it connects and closes again without sending anything.
bool canConnect(int type) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path stays
  // zero-terminated.
  std::strncpy(addr.sun_path, kSystemLogSocket, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The log socket may be of either kind, and connecting with the wrong type fails, so the second is
// tried before giving up.
int realUsable(void*) { return canConnect(SOCK_DGRAM) || canConnect(SOCK_STREAM); }

void realWrite(void*, int priority, const char* record) {
  static std::once_flag opened;
  // call_once keeps threads that log at the same time from opening the log twice.
  std::call_once(opened, [] { openlog(nullptr, LOG_PID, LOG_DAEMON); });
  // The record is data, never a format.
  syslog(LOG_DAEMON | priority, "%s", record);
}

constexpr fc_syslog_seam_t kRealSeam = {realUsable, realWrite, nullptr};

// mu guards the seam and the set-up flag together, so a new seam is not seen with the old flag.
// The sequence is atomic because identifiers are made outside the lock.
struct State {
  qn::Mutex mu;
  fc_syslog_seam_t seam QN_GUARDED_BY(mu) = kRealSeam;
  bool initialised QN_GUARDED_BY(mu) = false;
  std::atomic<uint32_t> sequence{0};
};

State& state() {
  static State* s = new State;  // never destroyed: static destructors may still log
  return *s;
}

// Probes the system log unless capture is set up already. Returns the seam
// to write through, or false when the system log cannot be reached.
bool usableSeam(fc_syslog_seam_t* seam) {
  State& s = state();
  qn::MutexLock lock(s.mu);
  *seam = s.seam;
  // A successful probe is remembered and not repeated; a failed one leaves the flag false, so the
  // next call probes again. The seam is copied out under the lock, which lets the caller write
  // after releasing it.
  if (!s.initialised) s.initialised = seam->usable(seam->ctx) != 0;
  return s.initialised;
}

int priorityOf(int logEvent) {
  switch (logEvent) {
    case FC_LOG_EVENT_INFO:
      return LOG_INFO;
    case FC_LOG_EVENT_WARNING:
      return LOG_WARNING;
    default:
      return LOG_ERR;
  }
}

// The input is bounded before escaping and the result again by the buffer, since escaping can make
// a text longer. An empty text becomes "-" just like a null one, so the fields of a record keep
// their places.
void appendField(TextOut& out, const char* s) {
  char field[kMaxField];
  TextOut f(field, sizeof field);
  f.append(s != nullptr && s[0] != '\0' ? qn::escapeText(qn::boundedField(s, kMaxField)) : std::string("-"));
  out.append(field);
}

}  // namespace

extern "C" int fc_init_1(int flags) {
  if (flags != 0) return FC_EINVAL;
  State& s = state();
  qn::MutexLock lock(s.mu);
  // The flag may also have been set by an earlier fc_log_error_1 whose probe succeeded, in which
  // case even the first call here returns FC_INIT_ALREADY.
  if (s.initialised) return FC_INIT_ALREADY;
  if (s.seam.usable(s.seam.ctx) == 0) return FC_NO_SYSLOG;
  s.initialised = true;
  return FC_SUCCESS;
}

extern "C" int fc_init(int flags) { return fc_init_1(flags); }

extern "C" void fc_set_syslog_seam(const fc_syslog_seam_t* seam) {
  State& s = state();
  qn::MutexLock lock(s.mu);
  // A seam lacking either function is replaced as a whole by the real one, so the calls through it
  // need no null checks. Clearing the flag makes the new seam be probed before use.
  s.seam = seam != nullptr && seam->usable != nullptr && seam->write != nullptr ? *seam : kRealSeam;
  s.initialised = false;
}

extern "C" int fc_log_error_1(fc_eid_t fc_id_out, int /*reserved1*/, const char* component,
                              const char* product, const char* file, const char* version, int line,
                              int /*reserved2*/, int log_event, uint32_t error_id, const void* detail_data,
                              int detail_len, const char* detail_file, const char* text) {
  // Cleared first, so the early return below leaves the empty text; the identifier is copied out
  // after the record has been written.
  if (fc_id_out != nullptr) fc_id_out[0] = '\0';
  fc_syslog_seam_t seam;
  if (!usableSeam(&seam)) return FC_NO_SYSLOG;

  char id[FC_EID_SIZE];
  // Ten digits of time in seconds, six of the process id and six of the sequence number make 22,
  // and the zero fills FC_EID_SIZE. The masks hold the parts to 40, 24 and 24 bits, since %x
  // widths are minimums and a larger value would push the later parts out of the buffer.
  std::snprintf(id, sizeof id, "%010llx%06x%06x",
                static_cast<unsigned long long>(std::time(nullptr)) & 0xffffffffffULL,
                static_cast<unsigned>(::getpid()) & 0xffffffu,
                state().sequence.fetch_add(1, std::memory_order_relaxed) & 0xffffffu);

  char record[FC_MAX_SYSLOG_RECORD];
  TextOut out(record, sizeof record);
  appendField(out, component);
  out.append(" ");
  appendField(out, product);
  out.append(" [");
  out.append(id);
  out.append("] ");
  if (text != nullptr) {
    char cut[FC_MAX_SYSLOG_MSG];
    TextOut t(cut, sizeof cut);
    // The text may carry names and output from outside: escaped as in every
    // other log, so it can neither forge a record nor drive a terminal.
    t.append(qn::escapeText(qn::boundedField(text, FC_MAX_SYSLOG_MSG)));
    out.append(cut);
  } else if (detail_data != nullptr && detail_len > 0) {
    out.append("detail 0x");
    // The length is known to be positive here, so the conversion to an unsigned type cannot turn a
    // negative length into a huge one.
    std::size_t n = static_cast<std::size_t>(detail_len);
    out.hex(static_cast<const unsigned char*>(detail_data), n < kMaxHexDetail ? n : kMaxHexDetail);
  } else {
    out.append("(no text)");
  }
  // Large enough for both uses: the error part takes 20 characters and the line part at most 17,
  // even for the lowest int.
  char tail[64];
  std::snprintf(tail, sizeof tail, " (error 0x%08x, ", error_id);
  out.append(tail);
  appendField(out, file);
  out.append(" ");
  appendField(out, version);
  std::snprintf(tail, sizeof tail, " line %d", line);
  out.append(tail);
  // Left out altogether when null or empty, unlike the other fields, which show "-".
  if (detail_file != nullptr && detail_file[0] != '\0') {
    out.append(", detail file ");
    appendField(out, detail_file);
  }
  out.append(")");

  // Called through the copied seam with the lock released, so a slow writer does not hold up other
  // threads that log.
  seam.write(seam.ctx, priorityOf(log_event), record);
  if (fc_id_out != nullptr) std::memcpy(fc_id_out, id, sizeof id);
  return FC_SUCCESS;
}

extern "C" int fc_log_error(fc_eid_t fc_id_out, int reserved1, const char* component, const char* product,
                            const char* file, const char* version, int line, int reserved2, int log_event,
                            uint32_t error_id, const void* detail_data, int detail_len,
                            const char* detail_file, const char* text) {
  return fc_log_error_1(fc_id_out, reserved1, component, product, file, version, line, reserved2, log_event,
                        error_id, detail_data, detail_len, detail_file, text);
}

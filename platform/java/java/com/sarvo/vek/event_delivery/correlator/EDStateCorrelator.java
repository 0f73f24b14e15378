package com.sarvo.vek.event_delivery.correlator;

import java.util.HashMap;
import java.util.Map;

/**
 * State correlation of the event-delivery client: an event that repeats the
 * last state sent for the same resource is suppressed; every other event is
 * handed back to the client, which sends it (processNonCorrelatedEvent).
 *
 * <p>An event text is a list of "key=value;" fields. The resource is the
 * value of "ax_resource_name" (another key when the configuration gives
 * "StateCorrelationResourceKey"); its state is the text of all fields whose
 * key holds "status_" (c_status_*, ax_status_*). An event without a resource
 * is always sent. A state counts as sent only when the client's send
 * succeeded, so a failed send is not suppressed when it comes again.
 */
public final class EDStateCorrelator {
  private final byte[] handle;
  private final String resourceKey;
  private final Map<String, String> lastSent = new HashMap<>();

  private EDStateCorrelator(byte[] handle, String resourceKey) {
    this.handle = handle.clone();
    this.resourceKey = resourceKey;
  }

  /** Sends one event through the client handle; true when it was sent. */
  private static native boolean processNonCorrelatedEvent(byte[] handle, String event);

  public static EDStateCorrelator createStateCorrelator(byte[] handle, String configuration) {
    if (handle == null) return null;
    String key = "ax_resource_name";
    if (configuration != null) {
      for (String line : configuration.split("\n")) {
        String t = line.trim();
        int eq = t.indexOf('=');
        if (eq > 0 && t.substring(0, eq).trim().equalsIgnoreCase("StateCorrelationResourceKey")) {
          String v = t.substring(eq + 1).trim();
          if (!v.isEmpty()) key = v;
        }
      }
    }
    return new EDStateCorrelator(handle, key);
  }

  public static boolean correlateCEvent(Object correlator, String event) {
    if (!(correlator instanceof EDStateCorrelator) || event == null) return false;
    return ((EDStateCorrelator) correlator).correlate(event);
  }

  public static String deleteStateCorrelator(Object correlator) {
    if (correlator instanceof EDStateCorrelator) {
      EDStateCorrelator c = (EDStateCorrelator) correlator;
      synchronized (c) {
        int n = c.lastSent.size();
        c.lastSent.clear();
        return "state correlator ended (" + n + " resources)";
      }
    }
    return "no state correlator";
  }

  private synchronized boolean correlate(String event) {
    String resource = null;
    StringBuilder state = new StringBuilder();
    for (String field : event.split(";")) {
      int eq = field.indexOf('=');
      if (eq <= 0) continue;
      String key = field.substring(0, eq);
      if (key.equals(resourceKey)) {
        resource = field.substring(eq + 1);
      } else if (key.contains("status_")) {
        state.append(field).append(';');
      }
    }
    if (resource == null || state.length() == 0) return processNonCorrelatedEvent(handle, event);
    String now = state.toString();
    if (now.equals(lastSent.get(resource))) return true;
    boolean sent = processNonCorrelatedEvent(handle, event);
    if (sent) lastSent.put(resource, now);
    return sent;
  }
}

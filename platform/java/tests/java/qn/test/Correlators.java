package qn.test;

import com.sarvo.vek.event_delivery.correlator.EDStateCorrelator;

/**
 * Correlators for the tests of the client's correlation: each class keeps
 * the interface of the system's correlator and one behaviour.
 */
public final class Correlators {
  private Correlators() {}

  /** Answers false for every event and sends nothing. */
  public static final class Refusing {
    private static native boolean processNonCorrelatedEvent(byte[] handle, String event);

    public static EDStateCorrelator createStateCorrelator(byte[] handle, String configuration) {
      return EDStateCorrelator.createStateCorrelator(handle, configuration);
    }

    public static boolean correlateCEvent(Object correlator, String event) {
      return false;
    }

    public static String deleteStateCorrelator(Object correlator) {
      return "";
    }
  }

  /** Throws from every call after its creation. */
  public static final class Throwing {
    private static native boolean processNonCorrelatedEvent(byte[] handle, String event);

    public static EDStateCorrelator createStateCorrelator(byte[] handle, String configuration) {
      return EDStateCorrelator.createStateCorrelator(handle, configuration);
    }

    public static boolean correlateCEvent(Object correlator, String event) {
      throw new IllegalStateException("correlation failed on purpose");
    }

    public static String deleteStateCorrelator(Object correlator) {
      throw new IllegalStateException("deletion failed on purpose");
    }
  }

  /** Calls back with a forged handle identity, then with the right one. */
  public static final class Forging {
    private static native boolean processNonCorrelatedEvent(byte[] handle, String event);

    private static volatile byte[] last;

    public static EDStateCorrelator createStateCorrelator(byte[] handle, String configuration) {
      last = handle.clone();
      return EDStateCorrelator.createStateCorrelator(handle, configuration);
    }

    public static boolean correlateCEvent(Object correlator, String event) {
      byte[] real = last;
      byte[] forged = real.clone();
      forged[0] ^= 0x5a;
      forged[forged.length - 1] ^= 0x33;
      if (processNonCorrelatedEvent(forged, "forged " + event)) return false;
      if (processNonCorrelatedEvent(new byte[1], "short " + event)) return false;
      return processNonCorrelatedEvent(real, event);
    }

    public static String deleteStateCorrelator(Object correlator) {
      return "";
    }
  }

  /** Keeps nothing: its creation gives null. */
  public static final class Null {
    private static native boolean processNonCorrelatedEvent(byte[] handle, String event);

    public static EDStateCorrelator createStateCorrelator(byte[] handle, String configuration) {
      return null;
    }

    public static boolean correlateCEvent(Object correlator, String event) {
      return true;
    }

    public static String deleteStateCorrelator(Object correlator) {
      return "";
    }
  }

  /** Sends, for every event, the configuration text it was created with. */
  public static final class ConfigEcho {
    private static native boolean processNonCorrelatedEvent(byte[] handle, String event);

    private static volatile byte[] handle;
    private static volatile String configuration;

    public static EDStateCorrelator createStateCorrelator(byte[] h, String c) {
      handle = h.clone();
      configuration = c;
      return EDStateCorrelator.createStateCorrelator(h, c);
    }

    public static boolean correlateCEvent(Object correlator, String event) {
      return processNonCorrelatedEvent(handle, "config:" + String.valueOf(configuration).replace('\n', '|'));
    }

    public static String deleteStateCorrelator(Object correlator) {
      return "";
    }
  }
}

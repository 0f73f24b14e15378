package com.quor.ruk.adapter;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.Properties;

/**
 * The automation adapter: pulls every event of its publisher program and
 * hands it to the listener its configuration names, until the program's
 * queue ends.
 *
 * <p>Configuration (property "com.quor.ruk.adapter.configFile", a Java
 * properties file): "listener" gives the target, "file:/path" or
 * "socket:host:port".
 */
public final class RUKAdapterMain {
  private RUKAdapterMain() {}

  public static void main(String[] args) throws IOException {
    int n = run();
    System.err.println("RUKAdapterMain: " + n + " events delivered");
  }

  /** As main; the number of events delivered. */
  public static int main_int(String[] args) throws IOException {
    return run();
  }

  private static int run() throws IOException {
    String config = System.getProperty("com.quor.ruk.adapter.configFile");
    if (config == null) throw new IOException("no adapter configuration (com.quor.ruk.adapter.configFile)");
    Properties p = new Properties();
    try (InputStream in = new FileInputStream(config)) {
      p.load(in);
    }
    String target = p.getProperty("listener", "").trim();
    if (target.isEmpty()) throw new IOException(config + " names no listener");
    PublisherBridge bridge = PublisherBridge.open();
    int n = 0;
    try (EventListener listener = EventListener.open(target)) {
      for (String event = bridge.next(); event != null; event = bridge.next()) {
        listener.deliver(event);
        n++;
      }
    }
    return n;
  }
}

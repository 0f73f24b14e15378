package com.quor.ruk.adapter;

import java.io.Closeable;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

/**
 * Where the adapter hands its events: a file (appended) or a TCP socket, one
 * event text per line, each handed to the system before the next is pulled
 * (it survives the adapter's end, not the machine's).
 */
final class EventListener implements Closeable {
  private final String target;
  private final Socket socket;
  private final OutputStream out;

  private EventListener(String target, Socket socket, OutputStream out) {
    this.target = target;
    this.socket = socket;
    this.out = out;
  }

  /** "file:/path" (or a bare absolute path) or "socket:host:port". */
  static EventListener open(String target) throws IOException {
    if (target.startsWith("socket:")) {
      String hp = target.substring("socket:".length());
      int colon = hp.lastIndexOf(':');
      if (colon <= 0) throw new IOException("listener socket needs host:port: " + target);
      Socket s = new Socket();
      s.connect(new InetSocketAddress(hp.substring(0, colon), Integer.parseInt(hp.substring(colon + 1))), 10000);
      return new EventListener(target, s, s.getOutputStream());
    }
    String path = target.startsWith("file:") ? target.substring("file:".length()) : target;
    return new EventListener(target, null, new FileOutputStream(path, true));
  }

  // One write per event, its line end included: a process killed between
  // an event and its line end would leave a line that the next process's
  // first event (appended to the same file) runs on into.
  void deliver(String event) throws IOException {
    out.write((event.replace('\n', ' ') + "\n").getBytes(StandardCharsets.UTF_8));
    out.flush();
  }

  String target() {
    return target;
  }

  @Override
  public void close() throws IOException {
    out.close();
    if (socket != null) socket.close();
  }
}

package com.quor.ruk.adapter;

/**
 * The adapter's way to the publisher program's event queue: the program
 * hands the address of its event function in the property
 * "com.quor.zal.ixoapi.ptr"; the bridge library (property
 * "com.quor.ruk.adapter.bridge", an absolute path) calls it.
 */
final class PublisherBridge {
  private final long function;

  private PublisherBridge(long function) {
    this.function = function;
  }

  /** The next event text, blocking; null once the program's queue ended. Calls are one at a
   * time: the program's text is only good until its next call. */
  private static synchronized native String getEvent(long function);

  static PublisherBridge open() {
    String lib = System.getProperty("com.quor.ruk.adapter.bridge");
    if (lib == null || lib.isEmpty()) throw new IllegalStateException("no bridge library (com.quor.ruk.adapter.bridge)");
    String ptr = System.getProperty("com.quor.zal.ixoapi.ptr");
    if (ptr == null) throw new IllegalStateException("no event function (com.quor.zal.ixoapi.ptr)");
    String hex = ptr.startsWith("0x") || ptr.startsWith("0X") ? ptr.substring(2) : ptr;
    long fn = Long.parseUnsignedLong(hex, 16);
    if (fn == 0) throw new IllegalStateException("the event function's address is 0");
    System.load(lib);
    return new PublisherBridge(fn);
  }

  String next() {
    return getEvent(function);
  }
}

package qn.test;

/** Main classes for the tests of the adapter program's Java start. */
public final class Adapters {
  private Adapters() {}

  /** main_int gives 40 plus the number of arguments that are set. */
  public static final class IntMain {
    public static int main_int(String[] args) {
      int set = 0;
      for (String a : args) if (a != null) set++;
      return 40 + set;
    }
  }

  /** main throws. */
  public static final class ThrowingMain {
    public static void main(String[] args) {
      throw new IllegalStateException("adapter failed on purpose");
    }
  }
}

package com.quor.ruk.reporting;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;

/**
 * The reporting broker: stores each resource and domain status event it is
 * given as one row of the table "events" of a SQLite reporting database.
 *
 * <p>The database is named in the publisher's configuration file (element 0
 * of every array, a path under the node root): "reporting-database" gives
 * its file; without it the file
 * is "/var/qn/reporting/" followed by "reporting-ossa-name" (default
 * "automation") and ".db", under the node root (property "qn.root"). The
 * database runs in WAL mode with synchronous commits, and every event is
 * committed before the call returns: an event acknowledged here is in the
 * database even when the process is killed right after.
 *
 * <p>Answers are (level, text) pairs: level "1" a note, "2" an error the
 * caller logs; an empty answer means done.
 */
public final class RUKReportingObjectBroker {
  static final String SCHEMA =
      "CREATE TABLE IF NOT EXISTS events ("
          + " id INTEGER PRIMARY KEY AUTOINCREMENT,"
          + " time_ms INTEGER NOT NULL,"
          + " kind TEXT NOT NULL,"
          + " resource TEXT NOT NULL,"
          + " domain TEXT NOT NULL,"
          + " observed TEXT, previous_observed TEXT,"
          + " desired TEXT, previous_desired TEXT,"
          + " operational TEXT, previous_operational TEXT,"
          + " compound TEXT, previous_compound TEXT,"
          + " desired_request TEXT, previous_desired_request TEXT,"
          + " control TEXT, previous_control TEXT)";
  static final String INDEX = "CREATE INDEX IF NOT EXISTS events_time_resource ON events(time_ms, resource)";
  static final String INSERT =
      "INSERT INTO events (time_ms, kind, resource, domain, observed, previous_observed, desired,"
          + " previous_desired, operational, previous_operational, compound, previous_compound,"
          + " desired_request, previous_desired_request, control, previous_control)"
          + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

  private static String openConfig;
  private static Connection connection;
  private static PreparedStatement insert;

  private RUKReportingObjectBroker() {}

  public static synchronized String[] sendBaseEvent(String[] event) {
    if (event == null || event.length == 0 || event[0] == null) {
      return new String[] {"2", "reporting broker: no configuration path in the event"};
    }
    try {
      open(event[0]);
      if (event.length == 1) {
        try (Statement s = connection.createStatement()) {
          s.executeQuery("SELECT count(*) FROM events").close();
        }
        return new String[] {"1", "reporting database " + databaseFile(event[0]) + " ready"};
      }
      if (event.length == 16) {
        store(event, "resource", event[2], event[3]);
      } else if (event.length == 5) {
        String[] row = new String[16];
        row[1] = event[1];
        row[4] = event[4];
        store(row, "domain", event[2], event[3]);
      } else {
        return new String[] {"2", "reporting broker: an event of " + event.length + " elements is not known"};
      }
      return new String[0];
    } catch (SQLException | IOException | RuntimeException e) {
      close();
      return new String[] {"2", "reporting database write failed: " + e};
    }
  }

  private static void store(String[] e, String kind, String resource, String domain) throws SQLException {
    long time;
    try {
      time = Long.parseLong(e[1]);
    } catch (NumberFormatException ex) {
      time = System.currentTimeMillis();
    }
    insert.setLong(1, time);
    insert.setString(2, kind);
    insert.setString(3, resource == null ? "" : resource);
    insert.setString(4, domain == null ? "" : domain);
    for (int i = 4; i < 16; i++) insert.setString(i + 1, e[i]);
    insert.executeUpdate();
  }

  private static void open(String config) throws SQLException, IOException {
    if (connection != null && config.equals(openConfig)) return;
    close();
    Path file = Paths.get(databaseFile(config));
    Path dir = file.getParent();
    if (dir != null) Files.createDirectories(dir);
    try {
      Class.forName("org.sqlite.JDBC");
    } catch (ClassNotFoundException e) {
      throw new SQLException("the SQLite JDBC driver is not on the class path", e);
    }
    Connection c = DriverManager.getConnection("jdbc:sqlite:" + file);
    try (Statement s = c.createStatement()) {
      s.execute("PRAGMA journal_mode=WAL");
      s.execute("PRAGMA synchronous=FULL");
      s.execute("PRAGMA busy_timeout=5000");
      s.execute(SCHEMA);
      s.execute(INDEX);
    } catch (SQLException e) {
      c.close();
      throw e;
    }
    connection = c;
    insert = c.prepareStatement(INSERT);
    openConfig = config;
  }

  private static void close() {
    try {
      if (insert != null) insert.close();
      if (connection != null) connection.close();
    } catch (SQLException ignored) {
      // The connection is given up either way.
    }
    insert = null;
    connection = null;
    openConfig = null;
  }

  static String databaseFile(String config) throws IOException {
    String file = null;
    String name = null;
    for (String line : readLines(config)) {
      int eq = line.indexOf('=');
      if (eq <= 0) continue;
      String key = line.substring(0, eq).trim();
      String value = line.substring(eq + 1).trim();
      if (key.equals("reporting-database") && !value.isEmpty()) file = value;
      if (key.equals("reporting-ossa-name") && !value.isEmpty()) name = value;
    }
    if (file == null) {
      String base = name == null ? "automation" : name.replace('/', '_');
      file = "/var/qn/reporting/" + base + ".db";
    }
    return underRoot(file);
  }

  /** An absolute path of the system under the node root (property "qn.root"). */
  static String underRoot(String path) {
    if (!path.startsWith("/")) return path;
    String root = System.getProperty("qn.root", "");
    while (root.endsWith("/")) root = root.substring(0, root.length() - 1);
    return root + path;
  }

  private static List<String> readLines(String config) throws IOException {
    List<String> lines = new ArrayList<>();
    try (BufferedReader r = Files.newBufferedReader(Paths.get(underRoot(config)), StandardCharsets.UTF_8)) {
      for (String line = r.readLine(); line != null; line = r.readLine()) {
        String t = line.trim();
        if (!t.isEmpty() && !t.startsWith("#")) lines.add(t);
      }
    }
    return lines;
  }
}

# The peer scheduler's configuration equivalent to the rules-engine benchmark
# (bench/wexae_decide): `resources` Dummy primitives, five to a group, on
# three nodes; the groups chained in runs of five, each group ordered after
# (mandatory) and colocated with (INFINITY) the one before it. Each
# primitive has the recurring monitor a real configuration gives it (every
# 10 s, as the agent's own metadata suggests), so the peer plans those too.
# Fencing off, quorum loss ignored, every node online, nothing running.
#
#   awk -v resources=10000 -f peer_cib.awk > cib.xml
#
# Plain POSIX awk (mawk and gawk alike).
BEGIN {
  per_group = 5
  per_run = 5
  nodes = 3
  if (resources == "" || resources <= 0 || resources % (per_group * per_run) != 0) {
    print "peer_cib.awk: resources must be a positive multiple of " (per_group * per_run) > "/dev/stderr"
    exit 1
  }
  groups = resources / per_group

  # No crm_feature_set: an input stamped newer than the installed scheduler
  # is refused, and an older schema is upgraded by any later version.
  print "<cib validate-with=\"pacemaker-3.0\" epoch=\"1\" num_updates=\"0\" admin_epoch=\"0\" have-quorum=\"1\" dc-uuid=\"1\">"
  print "  <configuration>"
  print "    <crm_config>"
  print "      <cluster_property_set id=\"cib-bootstrap-options\">"
  print "        <nvpair id=\"opt-stonith-enabled\" name=\"stonith-enabled\" value=\"false\"/>"
  print "        <nvpair id=\"opt-no-quorum-policy\" name=\"no-quorum-policy\" value=\"ignore\"/>"
  print "      </cluster_property_set>"
  print "    </crm_config>"
  print "    <nodes>"
  for (n = 1; n <= nodes; n++) printf "      <node id=\"%d\" uname=\"node%d\"/>\n", n, n
  print "    </nodes>"
  print "    <resources>"
  r = 0
  for (g = 1; g <= groups; g++) {
    printf "      <group id=\"grp%d\">\n", g
    for (k = 0; k < per_group; k++) {
      r++
      printf "        <primitive id=\"rsc%d\" class=\"ocf\" provider=\"pacemaker\" type=\"Dummy\">\n", r
      print "          <operations>"
      printf "            <op id=\"rsc%d-monitor-interval-10s\" name=\"monitor\" interval=\"10s\" timeout=\"20s\"/>\n", r
      print "          </operations>"
      print "        </primitive>"
    }
    print "      </group>"
  }
  print "    </resources>"
  print "    <constraints>"
  for (g = 1; g <= groups; g++) {
    if ((g - 1) % per_run == 0) continue
    printf "      <rsc_order id=\"order-grp%d\" first=\"grp%d\" then=\"grp%d\" kind=\"Mandatory\"/>\n", g, g - 1, g
    printf "      <rsc_colocation id=\"colocation-grp%d\" rsc=\"grp%d\" with-rsc=\"grp%d\" score=\"INFINITY\"/>\n", g, g, g - 1
  }
  print "    </constraints>"
  print "  </configuration>"
  print "  <status>"
  for (n = 1; n <= nodes; n++) {
    printf "    <node_state id=\"%d\" uname=\"node%d\" in_ccm=\"true\" crmd=\"online\" join=\"member\" expected=\"member\">\n", n, n
    printf "      <lrm id=\"%d\">\n", n
    print "        <lrm_resources/>"
    print "      </lrm>"
    print "    </node_state>"
  }
  print "  </status>"
  print "</cib>"
}

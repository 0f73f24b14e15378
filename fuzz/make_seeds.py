#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/): a few small
valid inputs of each format, so a short run starts past the first checks.
Run it again after a format changes; the files are checked in."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


# Tarn wire: a choice byte (piece size, 0 = whole), then frames.
def tarn_frame(ftype, body):
    return struct.pack("<IHHI", 0x4E524154, 1, ftype, len(body)) + body


hello = struct.pack("<I", 1) + text("fuzz-client")
ack = struct.pack("<III", 0, 1, 0) + text("n1")[:0] + text("n1") + text("Alpha")
put("tarn_wire_fuzz", "hello", b"\x00" + tarn_frame(1, hello))
put("tarn_wire_fuzz", "hello_pieces", b"\x05" + tarn_frame(1, hello) + tarn_frame(2, struct.pack("<II", 0, 1) + text("n1") + text("Alpha")))
put("tarn_wire_fuzz", "request_short", b"\x00" + tarn_frame(3, struct.pack("<IH", 7, 2) + b"\x00" * 24))

# Control channel: choice byte, then frames (magic, version, type, length, id).
def cc_frame(ftype, fid, payload):
    return struct.pack("<IHHII", 0x43434E51, 1, ftype, len(payload), fid) + payload


put("control_channel_fuzz", "hello", b"\x00" + cc_frame(1, 1, struct.pack("<II", 1, 0) + b"moxa"))
put("control_channel_fuzz", "request", b"\x03" + cc_frame(3, 2, struct.pack("<hhhHI", 1, 0, 0, 0, 3) + b"abc"))
put("control_channel_fuzz", "bad_magic", b"\x00" + b"XXXX" + b"\x00" * 12)

put("moxad_settings_fuzz", "auto", b"# membership\nmembership  auto\n")
put("moxad_settings_fuzz", "peerlink", b"membership\tpeerlink\n")
put("moxad_settings_fuzz", "twice", b"membership corosync\nmembership auto\n")

put("domain_definition_fuzz", "two_nodes",
    b"# Peer domain definition\nversion 1\ncluster Alpha\nlocal 2\n"
    b"node 1 0x8f3a5b6c7d8e9f01 n1 192.168.1.1\nnode 2 0x8f3a5b6c7d8e9f02 n2 192.168.1.2 7431\n")
put("domain_definition_fuzz", "cut_short", b"version 1\ncluster Alpha\nlocal 1\nnode 1 0x1 n1 h1")

put("critical_report_fuzz", "two",
    b"qn-critical 1\nwriter 4242 987654\n"
    b"resource Quor.ServiceIP 0x00054000 0x00000000 0x00000701 0x00000001 0x00000007\n"
    b"resource Quor.Application 0x00064000 0x00000000 0x00000701 0x00000002 0x00000007\n")
put("critical_report_fuzz", "empty_list", b"qn-critical 1\nwriter 1 1\n")

# Registry update buffers: choice byte 1 (fit length and checksum), then a
# 48-byte header and one item.
item = struct.pack("<HHIII", 1, 0, 2, 1, 16 + 20 + 8) + b"\x01" * 20 + struct.pack("<II", 1, 0)
head = struct.pack("<IHHIIQQIIII", 0x55524E51, 1, 1, 48, 48 + len(item), 0, 1, 1, 0, 0, 0)
put("registry_update_fuzz", "one_item", b"\x01" + head + item)
put("registry_update_fuzz", "header_only", b"\x01" + struct.pack("<IHHIIQQIIII", 0x55524E51, 1, 2, 48, 48, 0, 0, 0, 0, 0, 0))


# QXT containers: choice byte (bit 0 fit the head, bit 2 deck for the
# engine target), head (fitted by the target), sections.
def section(tag, payload):
    pad = (-len(payload)) % 4
    return struct.pack("<II", tag, len(payload)) + payload + b"\x00" * pad


def tag(s):
    return (ord(s[0]) << 24) | (ord(s[1]) << 16) | (ord(s[2]) << 8) | ord(s[3])


def qxt(kind, sections):
    body = b"".join(sections)
    return struct.pack("<IIIIIII", 0x51585442, kind, 28 + len(body), 1, len(sections), 0, 0) + body


cmds = qxt(2, [section(tag("CMND"), b"stamp"), section(tag("CMND"), b"resources *"),
               section(tag("CMND"), b"show x"), section(tag("CMND"), b"evaluate")])
deck = qxt(1, [section(tag("STMP"), b"fuzz-deck"), section(tag("LEVL"), struct.pack("<I", 3))])
put("wexae_workitem_fuzz", "commands", b"\x01" + cmds)
put("wexae_workitem_fuzz", "deck", b"\x05" + deck)
put("brinel_qxt_fuzz", "commands", b"\x05" + cmds)
put("brinel_qxt_fuzz", "deck", b"\x01" + deck)
put("brinel_qxt_fuzz", "event_data", b"\x09" + qxt(3, [section(tag("TABL"), struct.pack("<IIII", 0, 1, 1, 0))]))

# Snapshot: choice byte 1 (the target makes the head; 3 the head of version 1,
# whose stamp "texts" carries), then a payload.
put("wexae_snapshot_fuzz", "empty_payload", b"\x01")
put("wexae_snapshot_fuzz", "texts", b"\x03" + text("Alpha") + text("wexae-snapshot-1") + text("") + struct.pack("<I", 0))

# Peer link: choice byte 1 (a valid hello first), then frames.
put("peerlink_fuzz", "two_frames", b"\x01" + struct.pack(">I", 2) + b"ok" + struct.pack(">I", 3) + b"abc")
put("peerlink_fuzz", "bad_length", b"\x01" + struct.pack(">I", 0xFFFFFFFF) + b"x")
put("peerlink_fuzz", "raw_hello", b"\x00QNPL\x00\x00\x00\x01\x00\x00\x00\x01" + struct.pack(">I", 1) + b"z")

# Service address texts: an address, a newline, a mask.
put("service_address_fuzz", "ipv4_mask", b"10.1.1.5\n255.255.255.0")
put("service_address_fuzz", "ipv6_prefix", b"2001:db8::1\nx/64")
put("service_address_fuzz", "link_local", b"fe80::1\nabc/97")
put("service_address_fuzz", "bad_ipv4", b"1.2.3.999\n")

# Application command lines: a program, a shell line, an interpreter's script.
put("command_files_fuzz", "program", b"/bin/true start")
put("command_files_fuzz", "shell_line", b"/bin/true && /usr/bin/env > /dev/null 2>&1")
put("command_files_fuzz", "interpreter", b"/bin/sh /etc/hostname start")
put("command_files_fuzz", "dots_and_links", b"/proc/self/root/../bin/./true")
put("command_files_fuzz", "leading_vertical_tab", b"\x0b/bin/true")

# Event texts: the class, slots, and the closing field.
put("event_map_fuzz", "severity", b"QLM_Event;severity=CRITICAL;msg=disk full;END")
put("event_map_fuzz", "quoted", b'QLM_Event;msg="a;b""c";origin;END')
put("event_map_fuzz", "clearing", b"QLM_Clearing;;END")

# Subsystem lists.
put("subsystem_list_fuzz", "two", b"# name start program\nQuor.Morvane  auto  /usr/sbin/moxa/bin/Quor.Morvaned\n"
    b"Quor.Pimdal\tmanual LANG=C TZ=UTC /usr/sbin/moxa/bin/Quor.Pimdald --verbose -x\n")
put("subsystem_list_fuzz", "twice", b"A auto /bin/a\nA manual /bin/b\n")
put("subsystem_list_fuzz", "root_set", b"A auto QN_ROOT=/x /bin/a\n")

# Expressions: a choice byte (bit 0: selection), then the text.
put("tarn_expression_fuzz", "event", b"\x00OpState!=OpState@P && Count>3")
put("tarn_expression_fuzz", "event_field", b"\x80(OpState==1 || Ratio<0.25) && Name==\"node1\"")
put("tarn_expression_fuzz", "selection_like", b"\x01Name like 'node%' && OpState=2")
put("tarn_expression_fuzz", "selection_in", b"\x03Name=~\"^n.*\" || Count in {1,2,3}")

# The event-delivery client's configuration.
put("vek_config_fuzz", "keys", b"# a comment\nFilterMode=IN\nPreFilterMode = OUT\ngetport_timeout_seconds=5\n"
    b"eipc_verify_portmapper=YES\nssl_keystore_password=secret\n")
put("vek_config_fuzz", "filters", b"NO_UTF8_CONVERSION=YES\nFilter:Class=LogFile;Severity=Error\n"
    b"FilterCache:Class=Other\nPreFilter:hostname=n1\n")


# Event-server frames: a choice byte (payload limit, read size), then frames.
def edc_frame(tag, payload):
    return tag + b"\x00" * 20 + struct.pack(">I", len(payload)) + b"\x00" * 4 + payload


put("event_frames_fuzz", "data_and_control",
    b"\x2c" + edc_frame(b"<START>>", b"\x03event one\x01") + edc_frame(b"<CNTL>>>", b"PING") +
    edc_frame(b"<START>>", b"\x03two\x01"))
put("event_frames_fuzz", "unknown_tag", b"\x1f" + edc_frame(b"<START>>", b"ok") + edc_frame(b"<OTHER>>", b"x"))
put("event_frames_fuzz", "too_long", b"\x03" + edc_frame(b"<START>>", b"123456789"))

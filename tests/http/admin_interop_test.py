#!/usr/bin/env python3
"""The administration side of a running relaysvc against outside tools.

A gateway with an SMPP connection to the npm "smpp" fake SMSC, its SMPP
server open and an administrator configured with the scrambled password the
configuration program writes:
  - the scrambled password is replaced by a hash in the INI file;
  - the XML status document parses with xml.etree and lists every connection;
    /ADMIN/status.json says the same;
  - "promtool check metrics" accepts /metrics, and its counters move as
    messages go through the fake SMSC and an SMPP client binds;
  - provisioning adds, modifies, checks credit and deletes, each with a bad
    parameter too;
  - a wrong password, an address outside "AdminIPAddressList", a form post
    without the page's token, one from another site and a log file named by
    path are all refused;
  - with no address list, a browser's request made by another site's page is
    refused on every route, /metrics is served to loopback only, and failed
    logins slow down their own address however many good logins come between;
  - with no AdminUser the pages say administration is off and how to switch it
    on; a password typed into the INI file in clear logs in, and so does one
    set by "relaycfg /SETADMINPASSWORD" from standard input.

Usage: admin_interop_test.py <relaysvc> <fake_smsc.js> <hold_port.py> <relaycfg>
"""
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

RELAYSVC, FAKE_SMSC, HOLD_PORT, RELAYCFG = sys.argv[1:5]
ADMIN, PASSWORD = "Admin", "S3cret pass"


def scramble(clear):
    """The configuration program's stored form, written out from its rule."""
    key = b"qelvirt"
    out = ""
    for i, c in enumerate(clear.encode()):
        k = key[(i + 2) % 7]
        x = ((c ^ key[i % 7]) - (((k << 4) | (k >> 4)) & 0xFF)) & 0xFF
        out += chr(ord("A") + (x >> 4)) + chr(ord("K") + (x & 15))
    return out


def wait_for(what, fn, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Gateway:
    def __init__(self, admin_list="127.0.0.1", extra="", admin_user=ADMIN,
                 admin_password=scramble(PASSWORD)):
        self.home = tempfile.mkdtemp(prefix="kel-admin-") + "/"
        self.settings = (admin_user, admin_password, admin_list, extra)
        self.procs = []
        self.svc = None
        self.out = None
        # A start that fails half-way stops what it has started: nothing
        # may outlive the test holding the run's output.
        try:
            self.start()
        except BaseException:
            self.stop()
            raise

    def start(self):
        admin_user, admin_password, admin_list, extra = self.settings
        self.record = self.home + "smsc.jsonl"
        with open(self.home + "smsc.json", "w") as f:
            json.dump({"record": self.record}, f)
        # The fake SMSC runs until its standard input closes.
        smsc = subprocess.Popen(["node", FAKE_SMSC, self.home + "smsc.json"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(smsc)
        line = smsc.stdout.readline()
        assert line.startswith("LISTENING "), line
        self.smsc_port = int(line.split()[1])
        self.web_port = self.hold()
        self.smpp_port = self.hold()
        self.closed_port = self.hold()  # bound, never listening: connections are refused
        ini = ("[RELAYCFG]\r\nWebPort=%d\r\nSMPPPort=%d\r\nAdminUser=%s\r\nAdminPassword=%s\r\n"
               "AdminPasswordDelete=DeleteMe\r\nAdminIPAddressList=%s\r\n"
               "SDKLinkEnabled=Yes\r\nDebug=Yes\r\nModem1=SMPP - 127.0.0.1:%d\r\n"
               "Modem2=SMPP - 127.0.0.1:%d\r\n%s"
               % (self.web_port, self.smpp_port, admin_user, admin_password, admin_list,
                  self.smsc_port, self.closed_port, extra))
        with open(self.home + "RELAYCFG.INI", "w", newline="") as f:
            f.write(ini)
        self.out = open(self.home + "stdout.txt", "w")
        env = dict(os.environ, RELAY_HOME=self.home, RELAY_CONSOLE="Yes")
        self.svc = subprocess.Popen([RELAYSVC], cwd=self.home, env=env, stdout=self.out,
                                    stderr=subprocess.STDOUT)
        wait_for("the web port", lambda: "Web server started on port number %d" % self.web_port
                 in self.output())

    def output(self):
        with open(self.home + "stdout.txt", encoding="latin1") as f:
            return f.read()

    def hold(self):
        holder = subprocess.Popen([sys.executable, HOLD_PORT], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.procs.append(holder)
        return int(holder.stdout.readline())

    def request(self, method, path, body=None, auth=(ADMIN, PASSWORD), headers=None,
                source="127.0.0.1"):
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=30,
                                          source_address=(source, 0))
        h = dict(headers or {})
        if auth:
            h["Authorization"] = "Basic " + base64.b64encode(
                ("%s:%s" % auth).encode()).decode()
        if body is not None:
            h["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read().decode("utf-8", "replace")
        conn.close()
        return r.status, r.getheader("Content-Type") or "", data

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def submits(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(l) for l in f if '"command":"submit_sm"' in l.replace(" ", "")]

    def stop(self):
        if self.svc:
            self.svc.send_signal(signal.SIGTERM)
            try:
                self.svc.wait(20)
            except subprocess.TimeoutExpired:
                self.svc.kill()
                self.svc.wait()
        for p in self.procs:
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if p.stdout:
                p.stdout.close()
        if self.out:
            self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)


def metrics(text):
    """Sample name with labels -> value."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


def smpp_bind(port, user, password):
    """Binds as a transceiver with a raw bind PDU; returns the socket and the status."""
    body = user.encode() + b"\0" + password.encode() + b"\0" + b"\0" + bytes([0x34, 0, 0]) + b"\0"
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(struct.pack(">IIII", 16 + len(body), 0x00000009, 0, 1) + body)
    header = b""
    while len(header) < 16:
        header += s.recv(16 - len(header))
    length, command, status, _ = struct.unpack(">IIII", header)
    rest = length - 16
    while rest > 0:
        rest -= len(s.recv(rest))
    assert command == 0x80000009, hex(command)
    return s, status


class AdminInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway()

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()

    def status_json(self):
        status, _, body = self.gw.get("/ADMIN/status.json")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_1_password_is_stored_as_hash(self):
        # Replaced as the web listener starts, before it serves a request.
        def read_ini():
            with open(self.gw.home + "RELAYCFG.INI", encoding="latin1") as f:
                text = f.read()
            return text if text.count("=pbkdf2-sha256-cs$") == 2 else None

        ini = wait_for("both passwords hashed", read_ini, 10)
        self.assertRegex(ini, r"AdminPassword=pbkdf2-sha256-cs\$")
        self.assertRegex(ini, r"AdminPasswordDelete=pbkdf2-sha256-cs\$")
        self.assertNotIn(scramble(PASSWORD), ini)
        self.assertNotIn("DeleteMe", ini)

    def test_2_refusals(self):
        status, _, body = self.gw.get("/ADMIN/STATUS", auth=(ADMIN, "wrong"))
        self.assertEqual(status, 401)
        for path in ("/ADMIN/STATUS", "/ADMIN/XMLSTATUS", "/metrics",
                     "/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=x"):
            status, _, body = self.gw.get(path, source="127.0.0.2")
            self.assertEqual(status, 403, path)
            self.assertIn("Connection not allowed from 127.0.0.2", body)
        # Account changes need the page's token, and not from another site.
        form = "AdminAction=Add&Name=intruder&Password=x"
        status, _, body = self.gw.request("POST", "/ADMIN/SMSUSERS", body=form)
        self.assertEqual(status, 403, body)
        _, _, page = self.gw.get("/ADMIN/SMSUSERS")
        token = re.search(r'name="AdminToken" value="([0-9a-f]{32})"', page).group(1)
        status, _, body = self.gw.request(
            "POST", "/ADMIN/SMSUSERS", body=form + "&AdminToken=" + token,
            headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403, body)
        status, _, body = self.gw.get("/PROVISION?Type=SMS&AdminAction=Add&Name=intruder",
                                      headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual(status, 403, body)
        # A GET never changes anything.
        self.gw.get("/ADMIN/SMSUSERS?AdminAction=Add&Name=intruder&AdminToken=" + token)
        _, _, page = self.gw.get("/ADMIN/SMSUSERS")
        self.assertNotIn("intruder", page)
        # Log files by listed name only.
        status, _, listing = self.gw.get("/ADMIN/LOGFILES")
        self.assertIn("SMSDEBUG.LOG", listing)
        status, ctype, log = self.gw.get("/ADMIN/LOGFILES?LogFile=SMSDEBUG.LOG")
        self.assertEqual((status, ctype), (200, "text/plain"))
        for name in ("../RELAYCFG.INI", "RELAYCFG.INI", "/etc/passwd", "..%2FUSERS.DB"):
            status, _, _ = self.gw.get("/ADMIN/LOGFILES?LogFile=" + urllib.parse.quote(name))
            self.assertEqual(status, 404, name)

    def test_3_status_and_metrics_follow_messages(self):
        wait_for("both connections' states", lambda: [
            c["status"] for c in self.status_json()["connections"]] == ["OK", "ERROR"])
        status, ctype, xml_text = self.gw.get("/ADMIN/XMLSTATUS")
        self.assertEqual((status, ctype), (200, "application/xml"))
        root = ET.fromstring(xml_text)
        self.assertEqual(root.tag, "KelSMSStatus")
        names = [e.findtext("Name") for e in root.findall("SMSCStatus")]
        self.assertEqual(names, ["SMPP - 127.0.0.1:%d" % self.gw.smsc_port,
                                 "SMPP - 127.0.0.1:%d" % self.gw.closed_port])
        first, second = root.findall("SMSCStatus")
        self.assertEqual(first.findtext("Status"), "OK")
        self.assertEqual(second.findtext("Status"), "ERROR")
        self.assertTrue(second.findtext("StatusDetail"))
        for tag in ("SMSOUTQ", "SMSINQ", "SMSRCPTQ", "MMSOUTQ"):
            self.assertTrue(root.findtext(tag).isdigit(), tag)
        self.assertIsNotNone(root.find("SMPPClientList"))

        def scrape():
            status, ctype, text = self.gw.get("/metrics", auth=None)
            self.assertEqual(status, 200)
            self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
            check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                   capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
            return metrics(text)

        label = '{connection="SMPP - 127.0.0.1:%d"}' % self.gw.smsc_port
        before = scrape()
        self.assertEqual(before["kelsms_connection_up" + label], 1)
        sent_before = root.find("SMSSent").findtext("MessagesToday")
        for n in range(3):
            status, _, body = self.gw.get("/?PhoneNumber=4477009001%02d&Text=hello" % n, auth=None)
            self.assertEqual(status, 200, body)
        wait_for("three submits", lambda: len(self.gw.submits()) >= 3)
        after = wait_for("the sent counter", lambda: (lambda m: m if m[
            "kelsms_connection_messages_sent_total" + label] >= 3 else None)(scrape()))
        self.assertEqual(after["kelsms_connection_messages_sent_total" + label]
                         - before["kelsms_connection_messages_sent_total" + label], 3)
        self.assertGreater(after['kelsms_http_requests_total{code="200"}'],
                           before.get('kelsms_http_requests_total{code="200"}', 0))
        # The sent total and the connection's count are separate files,
        # written one after the other: wait for both.
        xml_after = ET.fromstring(wait_for("the counter files", lambda: (
            lambda t: t if ET.fromstring(t).find("SMSSent").findtext("MessagesToday")
            != sent_before and ET.fromstring(t).find("SMSCStatus").findtext("MessagesToday")
            == "3" else None)(self.gw.get("/ADMIN/XMLSTATUS")[2])))
        self.assertEqual(int(xml_after.find("SMSSent").findtext("MessagesToday"))
                         - int(sent_before), 3)
        self.assertEqual(int(xml_after.find("SMSCStatus").findtext("MessagesToday")), 3)
        j = self.status_json()
        self.assertEqual([c["name"] for c in j["connections"]], names)
        self.assertEqual(j["connections"][0]["sinceStart"]["sent"], 3)

        # An SMPP client bound to the gateway shows in all three.
        status, _, body = self.gw.get("/PROVISION?Type=SMS&AdminAction=Add&Name=esme1"
                                      "&Password=pw1&EnableSmppLogin=Yes")
        self.assertEqual(body.split("\r\n")[0], "OK", body)
        client, bind_status = smpp_bind(self.gw.smpp_port, "esme1", "pw1")
        try:
            self.assertEqual(bind_status, 0)
            root = ET.fromstring(wait_for("the SMPP client", lambda: (
                lambda t: t if "<ActiveConnection>" in t else None)(
                    self.gw.get("/ADMIN/XMLSTATUS")[2])))
            active = root.find("SMPPClientList/ActiveConnection")
            self.assertEqual(active.findtext("Name"), "esme1")
            self.assertEqual(active.findtext("ConnectionType"), "Transceiver")
            self.assertTrue(active.findtext("IPAddress").startswith("127.0.0.1:"))
            m = scrape()
            self.assertEqual(m['kelsms_smpp_server_binds_total{result="accepted"}'], 1)
            self.assertEqual(m["kelsms_smpp_server_clients"], 1)
        finally:
            client.close()

    def test_4_unsendable_messages_are_shown(self):
        # An MMS handed on to a VASP: only the MMSC library, absent from this
        # build, sends those.
        queue = self.gw.home + "VASPQ/"
        os.makedirs(queue, exist_ok=True)
        with open(queue + "00000001.mms", "wb") as f:
            f.write(b"\x8c\x80")
        reason = ("waiting in the VASP queue for the MMSC library (mmscore), which is not part "
                  "of this build")
        j = self.status_json()
        self.assertEqual(j["queues"]["MMSOUTQ"], 1)
        self.assertIn({"kind": "MMS", "count": 1, "reason": reason}, j["unsendable"])
        _, _, page = self.gw.get("/ADMIN/STATUS")
        self.assertIn("1 MMS message(s): " + reason, page)
        _, _, text = self.gw.get("/metrics", auth=None)
        self.assertEqual(metrics(text)['kelsms_unsendable_messages{kind="MMS"}'], 1)
        self.assertEqual(ET.fromstring(self.gw.get("/ADMIN/XMLSTATUS")[2]).findtext("MMSOUTQ"), "1")
        shutil.rmtree(queue)

    def test_5_provisioning(self):
        def provision(query, auth=(ADMIN, PASSWORD)):
            status, ctype, body = self.gw.get("/PROVISION?" + query, auth=auth)
            self.assertEqual(ctype, "text/plain")
            return [status] + body.split("\r\n")[:2]

        # Every refusal keeps its "ERROR" body and carries a 4xx status.
        cases = [
            ("Type=SMS&AdminAction=Add&Name=prov1&Password=p&EnableCreditBalance=Yes"
             "&CreditsToAdd=10&MessageLimitPerDay=5&MessageLimitPerMonth=100"
             "&RecipientAddresses=447700900555", [200, "OK", "Credits=10"]),
            ("Type=SMS&AdminAction=Add&Name=prov1",
             [409, "ERROR", "UserName prov1 already defined"]),
            ("Type=SMS&AdminAction=Add&Name=bad%2Fname", [400, "ERROR", "Invalid UserName bad/name"]),
            ("Type=SMS&AdminAction=Modify&Name=prov1&CreditsToAdd=5&FullName=Pro+Vision",
             [200, "OK", "Credits=15"]),
            ("Type=SMS&AdminAction=Modify&Name=prov1&WebOptions=Everything",
             [400, "ERROR", "Invalid WebOptions"]),
            ("Type=SMS&AdminAction=CreditCheck&Name=prov1", [200, "OK", "Credits=15"]),
            ("Type=SMS&AdminAction=CreditCheck", [400, "ERROR", "No UserName specified"]),
            ("Type=SMS&AdminAction=Delete&Name=prov1", [200, "OK", ""]),
            ("Type=SMS&AdminAction=Delete&Name=prov1", [404, "ERROR", "User prov1 not found"]),
            # Modify never creates an account.
            ("Type=SMS&AdminAction=Modify&Name=ghost&Password=p&EnableCreditBalance=Yes"
             "&CreditsToAdd=5", [404, "ERROR", "User ghost not found"]),
            ("Type=SMS&AdminAction=Delete&Name=ghost", [404, "ERROR", "User ghost not found"]),
            ("Type=SMS&AdminAction=Rename&Name=prov1",
             [400, "ERROR", "Unsupported request (invalid or missing AdminAction)"]),
            ("Type=SDKLink&Action=Add&PhoneNumber=447700900777&IPAddress=10.1.2.3&IPPort=9000",
             [200, "OK", ""]),
            ("Type=SDKLink&Action=Add&PhoneNumber=447700900778&IPAddress=10.1.2.300&IPPort=9000",
             [400, "ERROR", "Invalid IPAddress 10.1.2.300"]),
            ("Type=SDKLink&Action=Delete&PhoneNumber=447700900777", [200, "OK", ""]),
            ("Type=MMS&AdminAction=Add&PhoneNumber=1",
             [400, "ERROR", "MMSC users are not available: "
                            "the MMSC library is not part of this build"]),
            ("AdminAction=Add", [400, "ERROR", "Unsupported request (no Type parameter)"]),
            ("Type=SMSX&AdminAction=Add&Name=x",
             [400, "ERROR", "Unsupported request (unknown Type SMSX; SMS, MMS or SDKLink "
                            "expected)"]),
        ]
        for query, expected in cases:
            self.assertEqual(provision(query), expected, query)
        self.assertFalse(os.path.exists(self.gw.home + "USERS/ghost"))
        with open(self.gw.home + "RELAYCFG.INI", encoding="latin1") as f:
            ini = f.read()
        self.assertNotIn("prov1=", ini)  # the routing entry went with the account
        self.assertNotIn("447700900777=", ini)
        # The virtual link is registered only with the administrator's credentials.
        status, _, _ = self.gw.get("/PROVISION?Type=SDKLink&Action=Add&PhoneNumber=1&IPPort=1",
                                   auth=None)
        self.assertEqual(status, 401)


class WebGuardTest(unittest.TestCase):
    """A gateway with web logins and no administration address list: another
    site's page cannot act through a logged-in browser, and /metrics is
    served to this host's loopback address only."""
    USER, USER_PASSWORD = "webby", "Webby-Pw3"

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(admin_list="", extra="WebAuth=Yes\r\n")
        status, _, body = cls.gw.get(
            "/PROVISION?Type=SMS&AdminAction=Add&Name=%s&Password=%s&EnableWebLogin=Yes"
            % (cls.USER, cls.USER_PASSWORD))
        assert status == 200 and body.startswith("OK"), body

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()

    def user_request(self, method, path, headers, body=None):
        return self.gw.request(method, path, body=body, headers=headers,
                               auth=(self.USER, self.USER_PASSWORD))

    def test_1_cross_site_requests_are_refused(self):
        origin = "http://127.0.0.1:%d" % self.gw.web_port
        foreign = [{"Sec-Fetch-Site": "cross-site"}, {"Origin": "http://evil.example"},
                   {"Origin": "null"}, {"Referer": "http://evil.example/page.html"}]
        own = [{}, {"Sec-Fetch-Site": "same-origin", "Origin": origin},
               {"Sec-Fetch-Site": "none"}, {"Referer": origin + "/"}]
        refused, accepted = [], []
        for n, headers in enumerate(foreign + own):
            number = "4477009001%02d" % n
            (refused if n < len(foreign) else accepted).append(number)
            get = self.user_request("GET", "/?PhoneNumber=%s&Text=hi" % number, headers)
            post = self.user_request("POST", "/", headers,
                                     body="PhoneNumber=%s9&Text=hi" % number)
            dlist = self.user_request("GET", "/DLists?DListName=friends&DListAction=Delete",
                                      headers)
            for what, (status, _, body) in (("GET", get), ("POST", post), ("DLists", dlist)):
                if n < len(foreign):
                    self.assertEqual(status, 403, (what, headers, body))
                    self.assertIn("Requests from other sites&#39; pages are not accepted", body)
                else:
                    self.assertNotEqual(status, 403, (what, headers, body))
        # A page without parameters is still shown to a link from anywhere.
        status, _, _ = self.user_request("GET", "/", {"Sec-Fetch-Site": "cross-site"})
        self.assertNotEqual(status, 403)
        sent = lambda: {s["fields"]["destination_addr"] for s in self.gw.submits()}
        wait_for("the accepted messages",
                 lambda: all(n in sent() and n + "9" in sent() for n in accepted))
        for n in refused:
            self.assertNotIn(n, sent())
            self.assertNotIn(n + "9", sent())

    def test_2_metrics_only_for_loopback(self):
        status, _, body = self.gw.get("/metrics", auth=None)
        self.assertEqual(status, 200, body)
        self.assertIn("kelsms_connection_up", body)
        status, _, body = self.gw.get("/metrics", auth=None, source="127.0.0.2")
        self.assertEqual(status, 403, body)
        self.assertIn("/metrics is served to this host only", body)
        self.assertNotIn("kelsms_connection_up", body)

    def timed_login(self, source, auth):
        start = time.monotonic()
        status, _, _ = self.gw.request("GET", "/", auth=auth, source=source)
        return status, time.monotonic() - start

    def test_3_failed_logins_slow_their_own_address(self):
        good = (self.USER, self.USER_PASSWORD)
        for n in (1, 2, 3):
            status, took = self.timed_login("127.0.0.4", (self.USER, "guess%d" % n))
            self.assertEqual(status, 401)
            self.assertGreaterEqual(took, n - 0.1)
            # A good login in between gains the guesser nothing.
            status, _ = self.timed_login("127.0.0.4", good)
            self.assertNotEqual(status, 401)
        # The fourth failure from that address waits four seconds, whatever
        # name it tries.
        status, took = self.timed_login("127.0.0.4", ("ghost", "guess"))
        self.assertEqual(status, 401)
        self.assertGreaterEqual(took, 3.9)
        # Another address's first failure waits its own one second.
        status, other = self.timed_login("127.0.0.5", ("ghost2", "guess"))
        self.assertEqual(status, 401)
        self.assertGreaterEqual(other, 0.9)
        self.assertLess(other, took)


class AdminSetupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(admin_user="", admin_password="")

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()

    def ini(self):
        with open(self.gw.home + "RELAYCFG.INI", encoding="latin1") as f:
            return f.read()

    def set_ini(self, key, value):
        ini = re.sub(r"(?m)^%s=[^\r\n]*" % key, lambda m: "%s=%s" % (key, value), self.ini())
        with open(self.gw.home + "RELAYCFG.INI", "w", newline="", encoding="latin1") as f:
            f.write(ini)

    def test_1_administration_off_says_how_to_switch_it_on(self):
        for path in ("/ADMIN/STATUS", "/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=x"):
            status, _, body = self.gw.get(path, auth=("admin", "anything"))
            self.assertEqual(status, 403, body)
            self.assertIn("Administration is switched off: set AdminUser and AdminPassword in "
                          "[RELAYCFG] of RELAYCFG.INI (or run relaycfg /SETADMINPASSWORD with "
                          "the name) to switch it on.", body)

    def test_2_password_typed_in_clear_and_set_by_relaycfg(self):
        self.set_ini("AdminUser", "admin")
        self.set_ini("AdminPassword", "AdminPw1")
        # The service notices the edited file within a few seconds.
        wait_for("the typed password to log in", lambda: self.gw.get(
            "/ADMIN/STATUS", auth=("admin", "AdminPw1"))[0] == 200)
        self.assertRegex(self.ini(), r"AdminPassword=pbkdf2-sha256-cs\$")
        self.assertNotIn("AdminPw1", self.ini())
        env = dict(os.environ, RELAY_HOME=self.gw.home)
        r = subprocess.run([RELAYCFG, "/SETADMINPASSWORD"], input="New-Admin9\n", text=True,
                           capture_output=True, env=env, cwd=self.gw.home, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "Administrator admin: password set.\n")
        wait_for("the new password to log in", lambda: self.gw.get(
            "/ADMIN/STATUS", auth=("admin", "New-Admin9"))[0] == 200)
        status, _, _ = self.gw.get("/ADMIN/STATUS", auth=("admin", "AdminPw1"))
        self.assertEqual(status, 401)
        status, _, _ = self.gw.get("/ADMIN/STATUS", auth=("admin", "NEW-ADMIN9"))
        self.assertEqual(status, 401)

    def test_3_case_folded_hash_is_upgraded_at_login(self):
        # Earlier versions hashed the lower-cased password; such a hash logs
        # in in any letter case once, and is then replaced by a hash of the
        # password as typed.
        salt = b"0123456789abcdef"
        digest = hashlib.pbkdf2_hmac("sha256", b"old-admin7", salt, 10)
        self.set_ini("AdminUser", "admin")
        self.set_ini("AdminPassword", "pbkdf2-sha256$10$%s$%s" % (salt.hex(), digest.hex()))
        wait_for("the folded hash to log in", lambda: self.gw.get(
            "/ADMIN/STATUS", auth=("admin", "Old-Admin7"))[0] == 200)
        self.assertRegex(self.ini(), r"AdminPassword=pbkdf2-sha256-cs\$")
        status, _, _ = self.gw.get("/ADMIN/STATUS", auth=("admin", "old-admin7"))
        self.assertEqual(status, 401)
        status, _, _ = self.gw.get("/ADMIN/STATUS", auth=("admin", "Old-Admin7"))
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

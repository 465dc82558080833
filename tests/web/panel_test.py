#!/usr/bin/env python3
"""The web panel in a real headless browser.

Starts vorn linked to a small loopback hub played by this script, opens the
panel in Debian's chromium through chromium-driver, and walks a user's
paths: register, log out, log in, change a setting (seen reaching IRC through
the hub), edit a channel's user list, log out. A screenshot of every page is
kept in the artifact directory.

Usage: panel_test.py VORN_BINARY SOURCE_DIR ARTIFACT_DIR
Exits 77 (skipped) with the reason when chromium, its driver or selenium is
missing.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait, Select
    from selenium.webdriver.support import expected_conditions as EC
except ImportError:
    skip("python3-selenium is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM:
    skip("chromium is not installed")
if not DRIVER:
    skip("chromium-driver is not installed")

LIMIT = 30 * float(os.environ.get("VORN_TEST_TIME_SCALE", "1"))


class Hub:
    """The uplink: accepts vorn's link, bursts a tiny network, answers pings
    and keeps every line vorn sends."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.lines = []
        self.lock = threading.Lock()
        self.conn = None
        self.linked = threading.Event()

    def send(self, line):
        self.conn.sendall((line + "\r\n").encode())

    def run(self):
        self.listener.settimeout(LIMIT)
        self.conn, _ = self.listener.accept()
        buf = b""
        burst_sent = False
        while True:
            try:
                data = self.conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                with self.lock:
                    self.lines.append(line)
                if line.startswith("SVINFO") and not burst_sent:
                    burst_sent = True
                    now = int(time.time())
                    for out in ["PASS hubpass :TS", "CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE",
                                "SERVER hub.test 1 :Test hub", "SVINFO 3 3 0 :%d" % now, "BURST",
                                "NICK alice 1 1000 +io alice alice.example hub.test 0 2130706433 :Alice",
                                ":hub.test SJOIN 900 #chan +nt :@alice",
                                "PING :hub.test"]:
                        self.send(out)
                elif " PONG " in line and not self.linked.is_set():
                    self.send("BURST 0")
                    self.linked.set()
                elif line.startswith("PING ") or " PING " in line:
                    token = line.split(":")[-1]
                    self.send(":hub.test PONG hub.test :" + token)

    def seen(self, pattern):
        with self.lock:
            return any(re.search(pattern, l) for l in self.lines)


def wait_for(cond, what):
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    vorn, source, artifacts = (os.path.abspath(a) for a in sys.argv[1:])
    os.makedirs(artifacts, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="vorn-panel-")
    hub = Hub()
    with open(os.path.join(workdir, "vorn.conf"), "w") as f:
        f.write("""
"server" { "hostname" "services.test"; "description" "Test services"; "max_cycles" "0"; };
"uplinks" { "hub" { "address" "127.0.0.1"; "port" "%d"; "password" "linkpass"; "uplink_password" "hubpass"; "max_tries" "3"; }; };
"services" {
    "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; };
    "chanserv" { "nick" "ChanServ"; };
};
"http" { "enabled" "on"; "address" "127.0.0.1"; "port" "0"; "web_root" "%s/web"; };
""" % (hub.port, source))
    threading.Thread(target=hub.run, daemon=True).start()
    proc = subprocess.Popen([vorn, "-f", "-d", "-c", "vorn.conf"], cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        if not hub.linked.wait(LIMIT):
            raise AssertionError("vorn never linked")
        port = None

        def listening():
            nonlocal port
            try:
                log = open(os.path.join(workdir, "main.log")).read()
            except OSError:
                return False
            m = re.search(r"Listening for HTTP on 127\.0\.0\.1 port (\d+)", log)
            if m:
                port = int(m.group(1))
            return port is not None
        wait_for(listening, "the HTTP listener")

        # An account and a channel from IRC, so the panel has one to edit
        # (alice is an operator: the first account needs one).
        hub.send(":alice PRIVMSG NickServ@services.test :register alice Al1ce-pass")
        wait_for(lambda: hub.seen(r"NOTICE alice :.*(egistered|created)"), "alice's account")
        hub.send(":alice PRIVMSG ChanServ :god on")
        hub.send(":alice PRIVMSG ChanServ :register #chan")
        wait_for(lambda: hub.seen(r":ChanServ NOTICE alice :.*ownership of"), "#chan registered")

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=420,900", "--user-data-dir=" + os.path.join(workdir, "chrome")]:
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        driver.set_page_load_timeout(LIMIT)
        wait = WebDriverWait(driver, LIMIT)
        base = "http://127.0.0.1:%d/" % port

        def shot(name):
            driver.save_screenshot(os.path.join(artifacts, name + ".png"))

        def fill(field, value):
            el = driver.find_element(By.ID, field)
            el.clear()
            el.send_keys(value)

        def output_contains(text):
            wait.until(lambda d: text in d.find_element(By.ID, "output").text)

        def no_console_errors():
            try:
                logs = driver.get_log("browser")
            except Exception:
                return
            bad = [l for l in logs if l.get("level") == "SEVERE" and "favicon" not in l.get("message", "")]
            assert not bad, bad

        driver.get(base)
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))
        shot("01-welcome")
        # Every input has a label.
        for inp in driver.find_elements(By.CSS_SELECTOR, "input, select"):
            iid = inp.get_attribute("id")
            assert driver.find_elements(By.CSS_SELECTOR, "label[for='%s']" % iid), "no label for " + iid

        # Register: logged in at once (no mail on this network).
        fill("register-account", "webby")
        fill("register-password", "Secr3t-enough")
        driver.find_element(By.CSS_SELECTOR, "#register-form button").click()
        wait.until(EC.visibility_of_element_located((By.ID, "page-account")))
        wait.until(lambda d: "webby" in d.find_element(By.ID, "who").text)
        shot("02-registered")
        # The token is kept out of the address bar.
        assert "token" not in driver.current_url.lower()

        driver.find_element(By.ID, "logout").click()
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))

        # Log in as alice with the keyboard alone.
        fill("login-account", "alice")
        fill("login-password", "Al1ce-pass\n")
        wait.until(EC.visibility_of_element_located((By.ID, "page-account")))
        wait.until(lambda d: "alice" in d.find_element(By.ID, "account-details").text)
        shot("03-account")

        # A setting: the info line, seen through the services' answer.
        Select(driver.find_element(By.ID, "set-name")).select_by_value("INFO")
        fill("set-value", "set in a browser")
        driver.find_element(By.CSS_SELECTOR, "#set-form button").click()
        output_contains("set in a browser")

        # Channels: open #chan, add webby, change the topic (reaches IRC).
        driver.find_element(By.CSS_SELECTOR, "#page-account .tab[data-page='page-channels']").click()
        wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, "#channel-list button")))
        driver.find_element(By.CSS_SELECTOR, "#channel-list button").click()
        wait.until(lambda d: "alice" in d.find_element(By.ID, "channel-users").text)
        fill("adduser-account", "webby")
        Select(driver.find_element(By.ID, "adduser-level")).select_by_value("op")
        driver.find_element(By.CSS_SELECTOR, "#adduser-form button[data-action='ADDUSER']").click()
        wait.until(lambda d: "webby" in d.find_element(By.ID, "channel-users").text)
        fill("chanset-name", "DEFAULTTOPIC")
        fill("chanset-value", "topic from a browser")
        driver.find_element(By.CSS_SELECTOR, "#chanset-form button").click()
        output_contains("topic from a browser")
        # The topic, set in the browser, reaches the network.
        fill("topic-text", "set from a browser")
        driver.find_element(By.CSS_SELECTOR, "#topic-form button").click()
        wait_for(lambda: hub.seen(r"TOPIC #chan .*set from a browser"), "the topic on the link")
        shot("04-channel")

        driver.find_element(By.ID, "logout").click()
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))
        shot("05-logged-out")
        no_console_errors()
        print("1 passed, 0 failed")
        return 0
    except Exception as e:
        if driver:
            try:
                driver.save_screenshot(os.path.join(artifacts, "failure.png"))
                print("output: " + driver.find_element(By.ID, "output").text)
                print("status: " + driver.find_element(By.ID, "status").text)
            except Exception:
                pass
        print("FAILED: %r" % (e,))
        with hub.lock:
            print("\n".join(hub.lines[-30:]))
        try:
            print(open(os.path.join(workdir, "main.log")).read()[-4000:])
        except OSError:
            pass
        print("0 passed, 1 failed")
        return 1
    finally:
        if driver:
            driver.quit()
        proc.kill()
        proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

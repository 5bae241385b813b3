#!/usr/bin/python3
"""The operator's console in headless Chromium through Selenium, against a real
`kestro-otpd serve` speaking TLS on a certificate made here, with a real token (the built
`kestro` and its agent) registering with the code the page shows.

Signs in; enrolls a user and reads the code from the page; registers the token with it; verifies
a passcode through the API; finds the user registered with a last-verified time, the verify in
the audit table and on the chart; locks the user with wrong passcodes, sees "locked until",
unlocks from the page and verifies again; disables (a verify is refused) and enables; deletes.
The browser's log must hold no error at the end. Screenshots of each page go to --artifacts.
Then, with 10 000 users, prints how long the users page takes from its request to its first
page on screen (performance marks in the page): a figure, not an assertion.

Run by ctest: console_browser_test.py --otpd BIN --kestro BIN --agent LIB --artifacts DIR
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

TOKEN_SECRETS = "KEY-0123456789ABCDEF\n135790\n"  # the token's key and PIN, on stdin only
STEP = 30
TOOLS = {
    "/usr/bin/chromium": "chromium",
    "/usr/bin/chromedriver": "chromium-driver",
    "/usr/bin/openssl": "openssl",
    "/usr/share/javascript/chart.js/chart.min.js": "libjs-chart.js",
}


def fail(message):
    raise AssertionError(message)


class Server:
    """kestro-otpd serve with its API on TLS, stopped by its PID."""

    def __init__(self, otpd, folder):
        self.folder = folder
        self.log = open(folder / "server.log", "wb")
        args = [otpd, "serve", "--db", str(folder / "users.db"), "--port", "0",
                "--group", "modp1024", "--http-port", "0", "--http-listen", "127.0.0.1",
                "--api-token-file", str(folder / "api.token"),
                "--tls-cert", str(folder / "cert.pem"), "--tls-key", str(folder / "key.pem"),
                "--audit-log", str(folder / "audit.log"),
                "--max-failures", "3", "--lock-seconds", "600"]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log,
                                        stdin=subprocess.DEVNULL)
        self.port = self.http_port = 0
        deadline = time.monotonic() + 30
        while (not self.port or not self.http_port) and time.monotonic() < deadline:
            line = self.process.stdout.readline().decode()
            if not line:
                break
            if line.startswith("listening on "):
                self.port = int(line.rsplit(":", 1)[1])
            elif line.startswith("http listening on "):
                self.http_port = int(line.split()[3].rsplit(":", 1)[1])
        if not self.port or not self.http_port:
            self.stop()
            fail("the server did not start: " + self.log_text())

    def log_text(self):
        self.log.flush()
        return (self.folder / "server.log").read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Api:
    """The operator API from outside the browser, trusting only the test's certificate."""

    def __init__(self, port, token, cafile):
        self.port = port
        self.token = token
        self.context = ssl.create_default_context(cafile=str(cafile))

    def call(self, method, path, body=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                 timeout=30)
        headers = {"Authorization": "Bearer " + self.token}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        text = response.read().decode()
        connection.close()
        return response.status, (json.loads(text) if text.strip() else None)

    def verify(self, user, passcode):
        status, answer = self.call("POST", "/v1/verify", {"user": user, "passcode": passcode})
        if status != 200:
            fail(f"verify answered {status}: {answer}")
        return answer


class Token:
    """The kestro command with the agent, with a store and configuration of its own."""

    def __init__(self, kestro, agent, folder, port):
        self.folder = folder
        (folder / "bin").mkdir(parents=True)
        self.program = folder / "bin" / "kestro"
        shutil.copy(kestro, self.program)
        (folder / "bin" / "KestroConfiguration.ini").write_text(
            f"[OTPServer]\nIP=127.0.0.1\nPort={port}\n")
        self.run(["regsvr", str(agent)])

    def run(self, args, stdin=""):
        env = {"KESTRO_HOME": str(self.folder / "home"), "PATH": "/usr/bin:/bin",
               "LANG": "C.UTF-8"}
        done = subprocess.run([str(self.program)] + args, input=stdin, capture_output=True,
                              text=True, cwd=self.folder, env=env, timeout=120)
        if done.returncode != 0:
            fail(f"kestro {args[0]} exited {done.returncode}: {done.stderr}")
        return done.stdout

    def passcode(self):
        return json.loads(self.run(["passcode", "--json", "--stdin"], TOKEN_SECRETS))["passcode"]


def wait_step_start():
    """Sleeps into the next time step, so that a new passcode is not the one used before."""
    time.sleep(STEP - time.time() % STEP + 0.5)


class Browser:
    def __init__(self, base, artifacts, profile):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--disable-gpu", "--window-size=1280,800",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + str(profile)]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        # The certificate is the test's own, made a moment ago.
        options.set_capability("acceptInsecureCerts", True)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                       options=options)
        self.base = base
        self.artifacts = artifacts
        self.log = []

    def find(self, selector, within=None):
        from selenium.webdriver.common.by import By
        return (within or self.driver).find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def wait(self, what, condition, timeout=15):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                value = condition()
                if value:
                    return value
            except Exception as error:  # the element is not there yet, or went stale
                last = error
            time.sleep(0.05)
        status = self.script("return document.getElementById('status').textContent")
        fail(f"timed out waiting for {what} (status line: {status!r}; last: {last!r})")

    def testid(self, name, within=None):
        return self.find(f"[data-testid={name}]", within)

    def click(self, name, within=None):
        self.testid(name, within).click()

    def type(self, name, text):
        field = self.testid(name)
        field.clear()
        field.send_keys(text)

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def go(self, page):
        self.click("nav-" + page)
        self.wait(page + " page", lambda: not self.find("#page-" + page).get_attribute("hidden"))

    def row(self, user):
        return self.find(f'[data-testid=users-table] tr[data-user="{user}"]')

    def act(self, action, user):
        """Clicks the row's button; the table is drawn anew after each change, so a row found
        a moment before may be gone: it is found again until the click lands."""
        self.wait(f"{action} on {user}",
                  lambda: self.testid(action, self.row(user)).click() or True)

    def cell_text(self, name, user):
        """The text of one cell of the user's row. Entering the page, typing and submitting the
        search each draw the table anew, so the row is found again until its text is read."""
        return self.wait(f"{name} of {user}",
                         lambda: self.testid(name, self.row(user)).text.strip() or " ").strip()

    def row_state(self, user):
        rows = self.all(f'[data-testid=users-table] tr[data-user="{user}"]')
        return rows[0].get_attribute("data-state") if rows else None

    def show_users(self, query=""):
        self.go("users")
        self.type("users-search", query)
        self.find("#users-filter button[type=submit]").click()

    def shot(self, name):
        self.driver.save_screenshot(str(self.artifacts / f"console-{name}.png"))

    def take_log(self):
        self.log += self.driver.get_log("browser")

    def quit(self):
        self.driver.quit()


def make_certificate(folder):
    subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                   check=True, capture_output=True)
    os.chmod(folder / "key.pem", 0o600)


def add_users(db, count):
    """`count` users named user00000 on, copies of the row of one enrolled by the command: the
    list reads them all alike, and making them through the store takes a moment."""
    conn = sqlite3.connect(db, timeout=30)
    columns = [row[1] for row in conn.execute("PRAGMA table_info(users)")]
    chosen = ", ".join("printf('user%05d', n)" if c == "user" else c for c in columns)
    conn.execute(
        f"WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < ?) "
        f"INSERT INTO users ({', '.join(columns)}) SELECT {chosen} FROM seq, users "
        f"WHERE users.user = 'carol'", (count - 1,))
    conn.commit()
    conn.close()


def console_flow(browser, api, server, args, folder):
    b = browser
    b.driver.get(b.base)
    b.wait("the sign-in page", lambda: b.testid("login-token").is_displayed())
    b.shot("sign-in")
    b.type("login-token", api.token)
    b.click("login-submit")
    b.wait("the overview after signing in",
           lambda: not b.find("#page-overview").get_attribute("hidden"))
    stored = b.script("return sessionStorage.getItem('kestro-console-token')")
    if stored != api.token:
        fail("the token is not held in sessionStorage")
    if api.token in b.driver.current_url:
        fail("the token is in the address")

    # Enroll alice and read her code from the page.
    b.go("enroll")
    b.type("enroll-user", "alice")
    b.type("enroll-label", "Laptop")
    b.click("enroll-submit")
    code = b.wait("the authorization code", lambda: b.testid("enroll-code").text.strip())
    handout = b.testid("enroll-handout").get_attribute("value")
    if code not in handout or "alice" not in handout:
        fail("the text to hand to the user lacks the user or the code: " + handout)

    token = Token(args.kestro, args.agent, folder / "token", server.port)
    token.run(["register", "--id", "alice", "--auth-code", "-"], code + "\n")
    token.run(["set-pin", "--stdin"], TOKEN_SECRETS)
    # The code is spent now: the picture of it shows nothing anyone could use.
    b.shot("enroll")
    b.go("users")  # leaving the page forgets the code
    b.go("enroll")
    if b.testid("enroll-code").text.strip() or b.find("#enroll-result").is_displayed():
        fail("the code is still shown after leaving the enroll page")

    passcode = token.passcode()
    answer = api.verify("alice", passcode)
    if not answer["accepted"]:
        fail(f"the token's passcode was refused: {answer}")

    b.show_users("alice")
    b.wait("alice registered", lambda: b.row_state("alice") == "registered")
    last = b.cell_text("user-last-verified", "alice")
    # The page shows local time; the verify was a moment ago, within its step.
    shown = time.mktime(time.strptime(last, "%Y-%m-%d %H:%M:%S")) if last else 0
    if abs(shown - time.time()) > 2 * STEP:
        fail(f"alice's row shows {last!r} as her last verify, a moment ago")
    b.show_users("")
    b.wait("every user", lambda: b.row_state("carol") == "enrolled")
    b.shot("users")

    b.go("audit")
    b.type("audit-user", "alice")
    b.find("#audit-filter button[type=submit]").click()

    def verify_record():
        for row in b.all("[data-testid=audit-table] tbody tr"):
            if row.get_attribute("data-event") == "verify" and "alice" in row.text and \
                    "ok" in row.text.split():
                return row
        return None
    b.wait("alice's verify in the audit table", verify_record)
    b.shot("audit")

    b.go("overview")

    def chart_ok():
        return b.script(
            "const c = window.Chart && Chart.getChart(document.getElementById('overview-chart'));"
            "if (!c) return 0;"
            "const d = c.data.datasets.find(s => s.label === 'ok');"
            "return d ? d.data.reduce((a, b) => a + b, 0) : 0;")
    b.wait("the verify on the chart", lambda: chart_ok() >= 1)
    b.shot("overview")

    # Wrong passcodes lock alice; the page says until when, and unlocks her.
    wrong = "000000" if passcode != "000000" else "111111"
    for _ in range(3):
        api.verify("alice", wrong)
    b.show_users("alice")
    b.wait("alice locked", lambda: b.row_state("alice") == "locked")
    state_text = b.cell_text("user-state", "alice")
    if "locked until" not in state_text:
        fail("the locked row does not say until when: " + state_text)
    b.shot("users-locked")
    b.go("overview")
    b.wait("one locked user counted", lambda: b.testid("count-locked").text == "1")

    # The audit filters: the three wrong passcodes by outcome, and nothing from a time ahead.
    b.go("audit")
    b.type("audit-user", "alice")
    b.type("audit-outcome", "wrong")
    b.find("#audit-filter button[type=submit]").click()
    b.wait("alice's wrong passcodes", lambda: [
        r.get_attribute("data-outcome") for r in b.all("[data-testid=audit-table] tbody tr")]
        == ["wrong"] * 3)
    b.script("document.getElementById('audit-since').value = '2099-01-01T00:00:00';")
    b.find("#audit-filter button[type=submit]").click()
    b.wait("no record from 2099", lambda: "No record matches" in b.testid("audit-table").text)
    b.show_users("alice")
    b.wait("alice still locked", lambda: b.row_state("alice") == "locked")
    b.act("action-unlock", "alice")
    b.wait("alice unlocked", lambda: b.row_state("alice") == "registered")
    wait_step_start()
    answer = api.verify("alice", token.passcode())
    if not answer["accepted"]:
        fail(f"alice's passcode was refused after unlocking: {answer}")

    # Disabled, she is refused; enabled, she is back.
    b.show_users("alice")
    b.wait("alice's row", lambda: b.row_state("alice") == "registered")
    b.act("action-disable", "alice")
    b.wait("alice disabled", lambda: b.row_state("alice") == "disabled")
    answer = api.verify("alice", token.passcode())
    if answer["accepted"] or answer["reason"] != "disabled":
        fail(f"a disabled user's verify was not refused as disabled: {answer}")
    b.act("action-enable", "alice")
    b.wait("alice enabled", lambda: b.row_state("alice") == "registered")

    # Resync asks for two passcodes and tells what the server made of them: two that are not
    # the token's are refused.
    b.act("action-resync", "alice")
    b.wait("the resync dialog", lambda: b.testid("resync-first").is_displayed())
    b.type("resync-first", "123456")
    b.type("resync-second", "654321")
    b.click("resync-submit")
    b.wait("the resync's answer", lambda: "not resynchronised: wrong" in
           b.find("#status").text)

    # Deleting asks first; cancelled, nothing happens.
    b.act("action-delete", "alice")
    b.wait("the confirmation", lambda: b.testid("confirm").is_displayed())
    b.shot("confirm-delete")
    b.find("#confirm-dialog button[value=cancel]").click()
    time.sleep(0.3)
    if b.row_state("alice") is None:
        fail("a cancelled delete deleted")
    b.act("action-delete", "alice")
    b.wait("the confirmation", lambda: b.testid("confirm").is_displayed())
    b.click("confirm")
    b.wait("alice gone", lambda: b.row_state("alice") is None)
    status, answer = api.call("GET", "/v1/users?query=alice")
    if status != 200 or any(u["user"] == "alice" for u in answer["users"]):
        fail(f"alice is still listed by the API: {answer}")

    # Replacing an enrolment asks first and shows the new code on the enroll page.
    b.show_users("carol")
    b.wait("carol's row", lambda: b.row_state("carol") == "enrolled")
    b.act("action-replace", "carol")
    b.wait("the confirmation", lambda: b.testid("confirm").is_displayed())
    b.click("confirm")
    b.wait("carol's new code", lambda: b.testid("enroll-code").text.strip() and
           "carol" in b.find("#enroll-result-title").text)

    # A narrow screen still shows every row, each a card.
    b.driver.set_window_size(400, 800)
    b.show_users("")
    b.wait("the narrow users page", lambda: b.row_state("carol") == "enrolled")
    b.shot("users-narrow")
    b.driver.set_window_size(1280, 800)

    # Signing out forgets the token.
    b.find("#sign-out").click()
    b.wait("the sign-in page", lambda: b.testid("login-token").is_displayed())
    if b.script("return sessionStorage.getItem('kestro-console-token')") is not None:
        fail("signing out left the token in sessionStorage")
    if b.all("[data-testid=users-table] tbody tr"):
        fail("signing out left the users in the page")
    b.take_log()


def first_page_figure(browser, api, db):
    b = browser
    add_users(db, 10000)
    b.driver.get(b.base)
    # From the keyboard this time: Enter in the field signs in.
    from selenium.webdriver.common.keys import Keys
    b.type("login-token", api.token + Keys.ENTER)
    b.wait("the overview", lambda: not b.find("#page-overview").get_attribute("hidden"))
    figures = []
    for _ in range(7):
        # A fresh document each time: the page loads, finds the token and lists the users.
        b.driver.get(b.base + "#/users")
        b.driver.refresh()
        b.wait("the first page of users", lambda: b.row_state("user00000") is not None)
        figures.append(b.wait("the page's measure", lambda: b.script(
            "const m = performance.getEntriesByName('users-page');"
            "return m.length ? [m[0].duration] : null;"))[0])
    names = [row.get_attribute("data-user")
             for row in b.all("[data-testid=users-table] tbody tr")]
    rows = len(names)
    # Paging goes on after the last name shown, and a search finds one among them all.
    b.click("users-next")
    b.wait("the second page", lambda: b.row_state(names[-1]) is None and
           len(b.all("[data-testid=users-table] tbody tr")) == rows)
    after = b.all("[data-testid=users-table] tbody tr")[0].get_attribute("data-user")
    if after <= names[-1]:
        fail(f"the second page begins at {after}, not after {names[-1]}")
    b.type("users-search", "user09999")
    b.wait("the searched user", lambda: len(b.all("[data-testid=users-table] tbody tr")) == 1 and
           b.row_state("user09999") is not None)
    b.take_log()
    print(f"users page with 10000 users: first page of {rows} shown {statistics.median(figures):.1f}"
          f" ms after its request (median of {len(figures)}; min {min(figures):.1f}, max"
          f" {max(figures):.1f}), measured in the browser")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--otpd", required=True)
    parser.add_argument("--kestro", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--artifacts", required=True, type=pathlib.Path)
    args = parser.parse_args()
    # The token runs in a folder of its own: every path must hold from anywhere.
    for name in ("otpd", "kestro", "agent"):
        setattr(args, name, str(pathlib.Path(getattr(args, name)).resolve()))

    missing = [package for path, package in TOOLS.items() if not os.path.exists(path)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("missing: apt-get install " + " ".join(missing) + " (scripts/deps.sh test)")
        return 1

    args.artifacts.mkdir(parents=True, exist_ok=True)
    for old in args.artifacts.glob("console-*.png"):  # the pictures are this run's alone
        old.unlink()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kestro-console-"))
    os.chmod(folder, 0o700)
    server = browser = None
    ok = False
    try:
        make_certificate(folder)
        token_text = os.urandom(24).hex()
        fd = os.open(folder / "api.token", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (token_text + "\n").encode())
        os.close(fd)
        # carol, enrolled by the command, makes the database the server opens.
        subprocess.run([args.otpd, "enroll", "--db", str(folder / "users.db"), "carol", "-",
                        "--audit-log", str(folder / "audit.log")],
                       input=os.urandom(5).hex().upper() + "\n", text=True, check=True,
                       capture_output=True)
        server = Server(args.otpd, folder)
        api = Api(server.http_port, token_text, folder / "cert.pem")
        browser = Browser(f"https://127.0.0.1:{server.http_port}/console/", args.artifacts,
                          folder / "profile")
        console_flow(browser, api, server, args, folder)
        first_page_figure(browser, api, folder / "users.db")
        errors = [entry for entry in browser.log if entry.get("level") == "SEVERE"]
        if errors:
            fail("the browser logged errors: " + json.dumps(errors, indent=1))
        ok = True
    except Exception:
        traceback.print_exc()
        if browser:
            try:
                browser.shot("failure")
                browser.take_log()
                print("browser log:", json.dumps(browser.log, indent=1))
            except Exception:
                pass
        if server:
            print("server log:", server.log_text())
    finally:
        if browser:
            browser.quit()
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("console browser test " + ("passed" if ok else "FAILED") +
          f"; screenshots in {args.artifacts}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

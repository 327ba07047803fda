"""The driver provisioning over HTTPS against a local Chrome for Testing
mirror (tests/provision/mirror.py): version resolution, TLS, broken and
hostile downloads, the cache, two runs at once, and a whole tool run that
gets its ChromeDriver from the mirror.

Most cases run quillomat_provision_probe, which calls the facility as the
tool's driver choice does and prints the path; the run-level behaviour
(the progress line, status 1, silence at level 0, a full session) goes
through the real binary."""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import PATIENCE, CHROMEDRIVER, E2ETestCase, REPO, fresh_user_id, tool_binary, tool_env

sys.path.insert(0, str(REPO / "tests" / "provision"))
from mirror import (CertAuthority, Mirror, Response, builds_doc, html_body, json_body,  # noqa: E402
                    milestones_doc, zip_body)

FACILITY = "quillomat-driver-provisioner"
LOG_ENV = "QUILLOMAT_PROVISIONER_LOG_LEVEL"
CHROME_VERSION = "156.0.8078.73"
BUILD = "156.0.8078"
DRIVER_VERSION = "156.0.8078.99"
BUILDS_PATH = "/cft/latest-patch-versions-per-build.json"
MILESTONES_PATH = "/cft/latest-versions-per-milestone.json"
EXEC = 0o100755
LINK = 0o120777

# Settings and proxies of the developer's shell stay out of the runs.
_PROXIES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")
_SCRUBBED = ("CHROME_PATH", "CHROME_DRIVER_PATH", "WHATSAPP_STORAGE_DIR", "XDG_CACHE_HOME", LOG_ENV) + _PROXIES


def probe_binary():
    return os.environ.get("QUILLOMAT_PROVISION_PROBE") or str(
        Path(tool_binary()).parent / "tests" / "quillomat_provision_probe")


def zip_path(version, platform="linux64"):
    return "/dl/%s/%s/chromedriver-%s.zip" % (version, platform, platform)


def driver_script(version):
    return ("#!/bin/sh\nif [ \"$1\" = --version ]; then\n"
            "  echo 'ChromeDriver %s (0123abcd-refs/branch-heads/8078@{#1})'\n  exit 0\nfi\nexit 1\n" % version).encode()


def driver_zip(version, **kw):
    return zip_body([("chromedriver-linux64/LICENSE.chromedriver", b"license", 0o100644),
                     ("chromedriver-linux64/chromedriver", driver_script(version), EXEC)], **kw)


def files_under(root):
    """Every path below root, relative, sorted."""
    found = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(found)


class ProvisionOverHttps(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="qm-pki-")
        cls.ca = CertAuthority(cls.pki, "qm-mirror-ca")
        cls.server_cert = cls.ca.server_cert(cls.pki)
        cls.other_ca = CertAuthority(cls.pki, "qm-other-ca")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-prov-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cache = os.path.join(self.tmp, "cache")
        self.entry = os.path.join(self.cache, "chromedriver", "linux64", BUILD)
        self.chrome = os.path.join(self.tmp, "chrome")
        with open(self.chrome, "w") as f:
            f.write("#!/bin/sh\necho 'Chromium %s built on Debian GNU/Linux 12 (bookworm)'\n" % CHROME_VERSION)
        os.chmod(self.chrome, 0o755)
        self.mirror = Mirror(self.server_cert).start()
        self.addCleanup(self.mirror.stop)
        self.mirror.route(BUILDS_PATH, json_body(builds_doc({BUILD: DRIVER_VERSION, "155.0.7999": "155.0.7999.3"})))
        self.mirror.route(MILESTONES_PATH, json_body(milestones_doc({"156": "156.0.8090.12"})))
        self.mirror.route(zip_path(DRIVER_VERSION), driver_zip(DRIVER_VERSION))

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        env.update({
            "HOME": self.tmp,
            "CHROME_PATH": self.chrome,
            "QUILLOMAT_DRIVER_JSON_URL": self.mirror.url("/cft"),
            "QUILLOMAT_DRIVER_DOWNLOAD_URL": self.mirror.url("/dl"),
            "QUILLOMAT_DRIVER_CA_FILE": self.ca.cert,
            "QUILLOMAT_DRIVER_CACHE_DIR": self.cache,
            LOG_ENV: "1",
        })
        env.update(extra)
        return env

    def start_probe(self, **extra):
        return subprocess.Popen([probe_binary(), self.tmp], env=self.env(**extra), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def probe(self, **extra):
        p = self.start_probe(**extra)
        out, err = p.communicate(timeout=60)
        return p.returncode, out.strip(), err

    def assert_fails(self, kind, *phrases, **extra):
        status, out, err = self.probe(**extra)
        self.assertEqual(status, 1, out + err)
        self.assertIn("kind: %s\n" % kind, err)
        for phrase in phrases:
            self.assertIn(phrase, err)
        self.assertFalse(os.path.exists(self.entry), "no cache entry after a failure")
        leftovers = [p for p in files_under(self.cache) if not p.endswith(".lock")] if os.path.isdir(self.cache) else []
        self.assertEqual(leftovers, ["chromedriver", "chromedriver/linux64"][:len(leftovers)],
                         "no staging folder left behind")
        return err

    # ------------------------------------------------------------ resolution

    def test_build_hit_installs_then_serves_from_cache_without_the_mirror(self):
        status, path, err = self.probe()
        self.assertEqual(status, 0, err)
        self.assertEqual(path, os.path.join(self.entry, "chromedriver"))
        self.assertEqual(self.mirror.asked(), [BUILDS_PATH, zip_path(DRIVER_VERSION)])
        with open(path, "rb") as f:
            driver = f.read()
        self.assertEqual(driver, driver_script(DRIVER_VERSION))
        self.assertTrue(os.access(path, os.X_OK))
        with open(os.path.join(self.entry, "manifest.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["version"], DRIVER_VERSION)
        self.assertEqual(manifest["sha256"], hashlib.sha256(driver).hexdigest())
        self.assertEqual(manifest["url"], self.mirror.url(zip_path(DRIVER_VERSION)))
        self.assertIn("[%s]" % FACILITY, err, "progress at level 1")

        self.mirror.stop()
        status, again, err = self.probe()
        self.assertEqual((status, again), (0, path), err)

    def test_build_miss_falls_back_to_the_milestone(self):
        self.mirror.route(BUILDS_PATH, json_body(builds_doc({"156.0.8077": "156.0.8077.5"})))
        self.mirror.route(zip_path("156.0.8090.12"), driver_zip("156.0.8090.12"))
        status, path, err = self.probe()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.mirror.asked(), [BUILDS_PATH, MILESTONES_PATH, zip_path("156.0.8090.12")])
        with open(os.path.join(self.entry, "manifest.json")) as f:
            self.assertEqual(json.load(f)["version"], "156.0.8090.12")

    def test_no_fitting_version_is_a_clear_error(self):
        self.mirror.route(BUILDS_PATH, json_body(builds_doc({"156.0.8077": "156.0.8077.5"})))
        # A milestone entry of another major does not fit either.
        self.mirror.route(MILESTONES_PATH, json_body(milestones_doc({"156": "157.0.8100.1", "155": "155.0.1.2"})))
        self.assert_fails("no-build", "no ChromeDriver is published for Chrome %s" % CHROME_VERSION,
                          "CHROME_DRIVER_PATH")
        self.assertEqual(self.mirror.asked(), [BUILDS_PATH, MILESTONES_PATH])

    # ------------------------------------------------------------ transport

    def test_wrong_ca_is_a_tls_error_without_a_second_try(self):
        err = self.assert_fails("tls", "QUILLOMAT_DRIVER_CA_FILE", QUILLOMAT_DRIVER_CA_FILE=self.other_ca.cert,
                                **{LOG_ENV: "0"})
        self.assertEqual(self.mirror.asked(), [], "no request got through")
        self.assertEqual(self.mirror.failed_handshakes, 1, "one handshake, not retried")
        self.assertEqual(len(err.strip().splitlines()), 2, "at level 0 only the error and its kind: %s" % err)

    def test_plain_http_is_refused_before_any_connection(self):
        self.assert_fails("settings", "https://", QUILLOMAT_DRIVER_JSON_URL=self.mirror.url("/cft").replace("https:", "http:"))
        self.assertEqual((self.mirror.asked(), self.mirror.failed_handshakes), ([], 0))

    def test_broken_downloads_leave_no_entry(self):
        cases = [
            ("truncated zip", zip_path(DRIVER_VERSION), driver_zip(DRIVER_VERSION, truncate=True), "network"),
            ("html page for the zip", zip_path(DRIVER_VERSION), html_body(), "archive"),
            ("404 for the zip", zip_path(DRIVER_VERSION), Response(b"NoSuchKey", status=404), "no-driver"),
            ("server error", zip_path(DRIVER_VERSION), Response(b"oops", status=503), "mirror"),
            ("truncated document", BUILDS_PATH, json_body(builds_doc({BUILD: DRIVER_VERSION}), truncate=True), "network"),
            ("html page for the document", BUILDS_PATH, html_body(), "mirror"),
            ("404 for the document", BUILDS_PATH, Response(b"Not Found", status=404), "mirror"),
        ]
        for what, path, response, kind in cases:
            with self.subTest(what):
                good = self.mirror.routes[path]
                self.mirror.route(path, response)
                try:
                    self.assert_fails(kind)
                finally:
                    self.mirror.route(path, good)
        # The mirror mended, the next run installs.
        status, _, err = self.probe()
        self.assertEqual(status, 0, err)

    # ------------------------------------------------------------ archive

    def test_hostile_archives_are_refused_and_write_nothing(self):
        escape = os.path.join(self.tmp, "escaped")
        good = ("chromedriver-linux64/chromedriver", driver_script(DRIVER_VERSION), EXEC)
        cases = [
            ("dot-dot", [good, ("../../../escaped", b"x", EXEC)], "unsafe member name"),
            ("absolute", [good, (escape, b"x", EXEC)], "unsafe member name"),
            ("link as the driver", [("chromedriver-linux64/chromedriver", b"/bin/sh", LINK)], "symbolic link"),
            ("no driver", [("chromedriver-linux64/LICENSE.chromedriver", b"license", 0o100644)], "has no"),
        ]
        for what, members, phrase in cases:
            with self.subTest(what):
                self.mirror.route(zip_path(DRIVER_VERSION), zip_body(members))
                self.assert_fails("archive", phrase)
                self.assertFalse(os.path.lexists(escape))
                self.assertEqual(sorted(os.listdir(self.tmp)), ["cache", "chrome"])

    def test_driver_of_another_version_is_not_installed(self):
        self.mirror.route(zip_path(DRIVER_VERSION), driver_zip("156.0.8078.98"))
        self.assert_fails("driver-check", "ChromeDriver 156.0.8078.98", "ChromeDriver %s" % DRIVER_VERSION)

    # ------------------------------------------------------------ cache and lock

    def test_two_runs_at_once_download_once_and_share_the_path(self):
        self.mirror.route(zip_path(DRIVER_VERSION), driver_zip(DRIVER_VERSION, delay=1.5))
        runs = [self.start_probe(), self.start_probe()]
        results = [(p.communicate(timeout=60), p.returncode) for p in runs]
        for (out, err), status in results:
            self.assertEqual(status, 0, err)
        paths = {out.strip() for (out, _), _ in results}
        self.assertEqual(paths, {os.path.join(self.entry, "chromedriver")})
        self.assertEqual(self.mirror.asked().count(zip_path(DRIVER_VERSION)), 1)
        self.assertEqual(self.mirror.asked().count(BUILDS_PATH), 1, "the second run found the entry under the lock")

    def test_lock_held_too_long_is_a_clear_error(self):
        platform_dir = os.path.dirname(self.entry)
        os.makedirs(platform_dir)
        with open(os.path.join(platform_dir, BUILD + ".lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            started = time.monotonic()
            self.assert_fails("lock", "another run", "retry", QUILLOMAT_DRIVER_LOCK_WAIT="1")
            self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.assertEqual(self.mirror.asked(), [])

    def test_offline_uses_the_cache_only(self):
        self.assert_fails("offline", "QUILLOMAT_DRIVER_OFFLINE", QUILLOMAT_DRIVER_OFFLINE="1")
        self.assertEqual(self.mirror.asked(), [])
        self.assertEqual(self.probe()[0], 0)
        status, path, err = self.probe(QUILLOMAT_DRIVER_OFFLINE="1")
        self.assertEqual((status, path), (0, os.path.join(self.entry, "chromedriver")), err)

    def test_the_tool_prints_the_facility_line_and_ends_with_status_1(self):
        # Offline with an empty cache, through the real binary: the line of the
        # driver choice, then the facility's failure; the run silences the
        # facility even when the environment asks for progress.
        bin_dir = restricted_path(self.tmp)
        env = self.env(QUILLOMAT_DRIVER_OFFLINE="1", PATH=bin_dir, WHATSAPP_STORAGE_DIR=self.tmp)
        env[LOG_ENV] = "2"
        p = subprocess.run([tool_binary(), "--close", "--user-id", fresh_user_id("prov")], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("Initializing Service...\nUsing %s to install chromedriver...\n" % FACILITY, p.stdout)
        self.assertNotIn("Closing browser", p.stdout)
        lines = p.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, p.stderr)
        self.assertIn("QUILLOMAT_DRIVER_OFFLINE", lines[0])
        self.assertNotIn("[%s]" % FACILITY, p.stderr)


def restricted_path(parent):
    """A folder of links to the system's programs, ChromeDriver left out."""
    bin_dir = os.path.join(parent, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for src in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        if not os.path.isdir(src):
            continue
        for name in os.listdir(src):
            link = os.path.join(bin_dir, name)
            if "chromedriver" in name or os.path.lexists(link):
                continue
            os.symlink(os.path.join(src, name), link)
    return bin_dir


def chromium_version():
    out = subprocess.run(["/usr/bin/chromium", "--version"], capture_output=True, text=True, timeout=30).stdout
    return next(tok for tok in out.split() if tok.count(".") == 3)


class ProvisionedToolRun(E2ETestCase):
    """The whole tool, no driver configured and none on the path: the mirror
    serves Debian's own chromedriver under Chromium's version."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = tempfile.mkdtemp(prefix="qm-pki-")
        ca = CertAuthority(cls.pki, "qm-mirror-ca")
        cls.ca_file = ca.cert
        cls.mirror = Mirror(ca.server_cert(cls.pki)).start()
        cls.version = chromium_version()
        build = cls.version.rsplit(".", 1)[0]
        with open(os.path.realpath(CHROMEDRIVER), "rb") as f:
            driver = f.read()
        cls.zip_path = zip_path(cls.version)
        cls.mirror.route(BUILDS_PATH, json_body(builds_doc({build: cls.version})))
        cls.mirror.route(cls.zip_path, zip_body([("chromedriver-linux64/chromedriver", driver, EXEC)]))

    @classmethod
    def tearDownClass(cls):
        cls.mirror.stop()
        shutil.rmtree(cls.pki, ignore_errors=True)
        super().tearDownClass()

    def test_session_runs_on_the_provisioned_driver(self):
        cache = os.path.join(self.storage_dir, "driver-cache")
        # The facility's settings come from the environment only: they
        # choose what the tool runs.
        mirror = {"QUILLOMAT_DRIVER_JSON_URL": self.mirror.url("/cft"),
                  "QUILLOMAT_DRIVER_DOWNLOAD_URL": self.mirror.url("/dl"),
                  "QUILLOMAT_DRIVER_CA_FILE": self.ca_file, "QUILLOMAT_DRIVER_CACHE_DIR": cache}
        # An empty proxy variable is no proxy; the run must silence the
        # facility although the environment asks for its progress.
        env = dict({k: "" for k in _PROXIES}, PATH=restricted_path(self.storage_dir), **{LOG_ENV: "2"}, **mirror)
        run = self.start_tool("--user-id", self.user_id, extra_env=env)
        qr = self.path("QR_%s.jpg" % self.user_id)
        deadline = time.monotonic() + 90 * PATIENCE
        while not os.path.exists(qr) and time.monotonic() < deadline and run.proc.poll() is None:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(qr), run.stdout() + run.stderr())
        self.sandbox.scan()
        result = run.wait(60)
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        out = result.stdout
        self.assertIn("Initializing Service...\nUsing %s to install chromedriver...\n" % FACILITY, out)
        self.assertNotIn("Using system chromedriver", out)
        self.assertIn("Connected to new browser session.", out)
        self.assertIn("Session initialized successfully.", out)
        self.assertNotIn("[%s]" % FACILITY, result.stderr, "silent at level 0")
        self.assertEqual(self.mirror.asked().count(self.zip_path), 1)
        driver = os.path.join(cache, "chromedriver", "linux64", self.version.rsplit(".", 1)[0], "chromedriver")
        with open(driver, "rb") as a, open(os.path.realpath(CHROMEDRIVER), "rb") as b:
            self.assertEqual(hashlib.sha256(a.read()).digest(), hashlib.sha256(b.read()).digest())

        # The next run attaches with the cached driver; the mirror is not asked.
        asked = len(self.mirror.asked())
        second = self.run_tool("--user-id", self.user_id, extra_env=env, timeout=90)
        self.assertEqual(second.status, 0, second.stdout + second.stderr)
        self.assertIn("Using %s to install chromedriver...\n" % FACILITY, second.stdout)
        self.assertIn("Attached to existing browser session.", second.stdout)
        self.assertEqual(len(self.mirror.asked()), asked)


if __name__ == "__main__":
    unittest.main()

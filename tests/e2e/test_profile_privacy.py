"""Browser profiles hold the service's login and often lie in a folder that
the host's web server serves: the real binary makes them private before
Chrome starts, adds deny files, moves them out with QUILLOMAT_PROFILE_DIR,
and warns when they lie in a web-served folder."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import WRAPPER, E2ETestCase, browsers_for_profile, kill_browsers

WARNING = ("Warning: the browser profiles in {dir} hold the service's login and lie in a "
           "web-served folder; set QUILLOMAT_PROFILE_DIR to keep them elsewhere.")
DENY_FILES = (".htaccess", "web.config")
CONTACTS = [{"name": "Asha Rao", "phone": "919876543210", "time": "10:45"}]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class StaticServer:
    """Python's http.server serving a folder as static files, run as nobody
    as a web server runs as a user of its own."""

    def __init__(self, folder):
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder, "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd="/")
        found = []
        reader = threading.Thread(target=lambda: found.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(15)
        line = found[0].decode() if found else ""
        # "Serving HTTP on 127.0.0.1 port 41235 (http://127.0.0.1:41235/) ..."
        if " port " not in line:
            self.stop()
            raise RuntimeError("http.server did not start: %r" % line)
        self.port = int(line.split(" port ", 1)[1].split()[0])

    def get(self, path):
        """(status, body) of a GET of `path` (relative, unquoted)."""
        url = "http://127.0.0.1:%d/%s" % (self.port, urllib.parse.quote(path))
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class ProfilePrivacyTest(E2ETestCase):

    def log_in(self, extra_env=None, storage_dir=None):
        run = self.start_tool("--user-id", self.user_id, extra_env=extra_env, storage_dir=storage_dir)
        self.assertTrue(self.sandbox.scan(timeout=60), "no QR appeared:\n" + run.stdout())
        res = run.wait(60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Session initialized successfully.\n", res.stdout)
        return res

    def assert_deny_files(self, profile, kept=()):
        for name in DENY_FILES:
            with open(os.path.join(profile, name)) as f:
                text = f.read()
            if name not in kept:
                self.assertIn("Require all denied" if name == ".htaccess" else 'accessType="Deny" users="*"', text)

    def test_new_profile_is_private_and_no_static_server_returns_its_files(self):
        # The storage directory as a host keeps it: readable by the web server.
        os.chmod(self.storage_dir, 0o755)
        profile = self.profile_dir()
        res = self.log_in()
        self.assertNotIn("Warning: the browser profiles", res.stdout)
        self.assertEqual(mode(profile), 0o700)
        self.assert_deny_files(profile)
        files = [os.path.relpath(os.path.join(top, name), self.storage_dir)
                 for top, _, names in os.walk(profile) for name in names]
        # What a guesser would ask for: the login's cookies and local storage.
        name = os.path.basename(profile)
        for secret in ("Default/Cookies", "Default/Local Storage/leveldb/CURRENT"):
            self.assertIn(os.path.join(name, secret), files)

        server = StaticServer(self.storage_dir)
        try:
            # The server does serve the folder: the host's marker comes back.
            marker = "whatsapp_login_success_%s.txt" % self.user_id
            self.assertEqual(server.get(marker), (200, b"success"))
            for path in [name + "/"] + files:
                status, _ = server.get(path)
                self.assertNotEqual(status, 200, path)
        finally:
            server.stop()

    def test_existing_wide_profile_is_narrowed_before_chrome_starts(self):
        profile = self.profile_dir()
        os.makedirs(os.path.join(profile, "Default"))
        os.chmod(profile, 0o755)
        host_htaccess = "# the host's own rules\n"
        with open(os.path.join(profile, ".htaccess"), "w") as f:
            f.write(host_htaccess)
        # A Chrome that notes what it finds before it starts.
        seen = os.path.join(self.new_storage_dir(), "seen")
        wrapper = os.path.join(os.path.dirname(seen), "chrome")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nfor a; do case $a in --user-data-dir=*) d=${a#--user-data-dir=};; esac; done\n'
                    'stat -c %%a "$d" > "%s"; ls -A "$d" >> "%s"\nexec "%s" "$@"\n' % (seen, seen, WRAPPER))
        os.chmod(wrapper, 0o755)

        self.log_in(extra_env={"CHROME_PATH": wrapper})
        with open(seen) as f:
            found = f.read().split()
        self.assertEqual(found[0], "700")
        self.assertTrue(set(DENY_FILES) <= set(found[1:]), found)
        self.assertEqual(mode(profile), 0o700)
        with open(os.path.join(profile, ".htaccess")) as f:
            self.assertEqual(f.read(), host_htaccess)
        self.assert_deny_files(profile, kept=(".htaccess",))

    def test_profile_dir_setting_moves_only_the_profiles(self):
        self.sandbox.config(contacts=CONTACTS)
        profiles = os.path.join(self.new_storage_dir(), "profiles")
        # From the environment (config.env may not move the login); under a
        # "public" storage directory, which then needs no warning.
        storage = os.path.join(self.new_storage_dir(), "public")
        os.makedirs(storage)
        moved = {"QUILLOMAT_PROFILE_DIR": profiles}
        self.storage_dir = storage
        res = self.log_in(extra_env=moved)
        self.assertNotIn("Warning: the browser profiles", res.stdout)

        res = self.run_tool("--user-id", self.user_id, "--phone", "9876543210", "--message", "moved",
                            extra_env=moved, timeout=120)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Text Sent.\n", res.stdout)
        self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": "919876543210", "text": "moved"}])

        profile = self.profile_dir(storage_dir=profiles)
        self.assertEqual(mode(profile), 0o700)
        self.assert_deny_files(profile)
        self.assertTrue(browsers_for_profile(profile))
        left = sorted(os.listdir(storage))
        self.assertEqual([n for n in left if n.startswith("whatsapp_session") and not n.endswith(".lock")], [], left)
        self.assertIn("whatsapp_login_success_%s.txt" % self.user_id, left)
        self.assertIn("whatsapp_message_sent_success_%s.txt" % self.user_id, left)

        # Close mode finds the browser in its new place.
        res = self.run_tool("--user-id", self.user_id, "--close", extra_env=moved, timeout=60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertEqual(browsers_for_profile(profile), [])

    def test_warning_for_a_storage_directory_in_a_public_folder_only(self):
        public = os.path.join(self.new_storage_dir(), "app", "public", "uploads", "kOrvan")
        cases = [
            (public, {}, True),
            (self.storage_dir, {}, False),
            (public, {"QUILLOMAT_PROFILE_DIR": os.path.join(self.storage_dir, "p")}, False),
        ]
        for storage, env, warns in cases:
            with self.subTest(storage=storage, env=env):
                # Close mode runs the configuration steps and launches no browser.
                res = self.run_tool("--user-id", self.user_id, "--close", storage_dir=storage, extra_env=env,
                                    timeout=60)
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                lines = res.stdout.splitlines()
                warning = WARNING.format(dir=storage)
                self.assertEqual(lines.count(warning), 1 if warns else 0, res.stdout)
                self.assertFalse(any(l.startswith("Warning: the browser profiles") and l != warning
                                     for l in lines), res.stdout)
                if warns:
                    self.assertLess(lines.index("Driver Path: None"), lines.index(warning))
                    self.assertLess(lines.index(warning), lines.index("Initializing Service..."))


if __name__ == "__main__":
    unittest.main()

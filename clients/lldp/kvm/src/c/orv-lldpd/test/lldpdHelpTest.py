#!/usr/bin/env python3
"""orv-lldpd's defaults are the host's own Open vSwitch layout: the database
socket that ovs-vsctl uses, and the pid file and log file where the host's
Open vSwitch programs put theirs, as their --help texts give them.

Usage: lldpdHelpTest.py ORV_LLDPD
"""
import os
import re
import subprocess
import sys
import unittest

LLDPD = sys.argv[1]


def help_text(program):
    # The library reads these at run time; only its built-in defaults count.
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVS_")}
    r = subprocess.run([program, "--help"], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise AssertionError("%s --help: status %d: %s" % (program, r.returncode, r.stderr))
    return r.stdout


def default(text, pattern):
    m = re.search(pattern, text)
    if not m:
        raise AssertionError("no %r in:\n%s" % (pattern, text))
    return m.group(1)


class HelpDefaultsTest(unittest.TestCase):
    def test_defaults_are_the_hosts_own(self):
        lldpd = help_text(LLDPD)
        vsctl = help_text("ovs-vsctl")
        ofctl = help_text("ovs-ofctl")
        self.assertEqual(default(vsctl, r"\(default: (unix:[^)\s]+)\)"),
                         default(lldpd, r'\(default: "(unix:[^"]+)"\)'))
        pidfile = r"--pidfile\[=FILE\]\s+create pidfile \(default: (\S+)/%s\.pid\)"
        self.assertEqual(default(ofctl, pidfile % "ovs-ofctl"), default(lldpd, pidfile % "orv-lldpd"))
        logfile = r"--log-file\[=FILE\][^(]*\(default: (\S+)/%s\.log\)"
        self.assertEqual(default(ofctl, logfile % "ovs-ofctl"), default(lldpd, logfile % "orv-lldpd"))
        self.assertNotIn("/usr/local", lldpd)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

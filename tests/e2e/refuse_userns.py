"""Runs a command where new user namespaces are refused, as some kernels and
container seccomp profiles refuse them. A seccomp filter, which everything
the command starts inherits, answers unshare() and clone() that ask for
CLONE_NEWUSER with the given errno, and clone3(), whose flags a filter
cannot read, with ENOSYS, so that the C library falls back to clone(), as
the container runtimes' default profiles do.

    /usr/bin/python3 -I refuse_userns.py EPERM|ENOSYS COMMAND [ARG...]

Needs Debian's python3-seccomp, hence /usr/bin/python3."""

import errno
import os
import sys

import seccomp

CLONE_NEWUSER = 0x10000000


def main():
    refusal = getattr(errno, sys.argv[1])
    new_user = seccomp.Arg(0, seccomp.MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    for call in ("unshare", "clone"):
        f.add_rule(seccomp.ERRNO(refusal), call, new_user)
    f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
    f.load()  # sets no_new_privs first, so an unprivileged user may
    os.execvp(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()

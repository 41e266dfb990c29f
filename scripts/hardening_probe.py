#!/usr/bin/python3
# Run as the ExecStart of a throw-away unit by scripts/test-systemd: prints one
# line "Setting: observation" for each sandboxing setting of the service's
# unit, observed from inside the sandbox by trying what the setting forbids.
# The observations are plain facts (errno names, modes, flags) so that the
# caller can compare a run with a setting against a run without it.
import ctypes
import ctypes.util
import errno
import mmap
import os
import socket
import stat

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]

# The caller creates this file in the manager's /tmp before the probes run.
TMP_MARKER = "/tmp/hardening-probe-marker"


def errname(e):
    return errno.errorcode.get(e, str(e))


def call(fn, *args):
    return "ok" if fn(*args) != -1 else errname(ctypes.get_errno())


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split(":", 1)[1].strip()
    return "?"


def mount_flag(path):
    try:
        return "ro" if os.statvfs(path).f_flag & os.ST_RDONLY else "rw"
    except OSError as e:
        return errname(e.errno)


def mode(path):
    try:
        return oct(stat.S_IMODE(os.stat(path).st_mode))
    except OSError as e:
        return errname(e.errno)


def writable(directory):
    if not directory:
        return "unset"
    try:
        p = os.path.join(directory, "write-probe")
        open(p, "w").close()
        os.unlink(p)
        return "writable"
    except OSError as e:
        return errname(e.errno)


def block_devices():
    n = 0
    for name in os.listdir("/dev"):
        try:
            n += stat.S_ISBLK(os.lstat(os.path.join("/dev", name)).st_mode)
        except OSError:
            pass
    return n


def sock(family, kind):
    try:
        socket.socket(family, kind).close()
        return "ok"
    except OSError as e:
        return errname(e.errno)


def in_child(fn):
    """Runs fn in a child, since a refused call may end the process (SIGSYS)."""
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if fn() else 1)
        except BaseException:
            os._exit(2)
    _, st = os.waitpid(pid, 0)
    if os.WIFSIGNALED(st):
        return "killed by signal %d" % os.WTERMSIG(st)
    return "ok" if os.WEXITSTATUS(st) == 0 else "refused"


class Timex(ctypes.Structure):
    # struct timex is 208 bytes on x86-64; modes = 0 only reads the clock state.
    _fields_ = [("modes", ctypes.c_uint), ("rest", ctypes.c_byte * 204)]


class SchedParam(ctypes.Structure):
    _fields_ = [("priority", ctypes.c_int)]


def adjtimex_read():
    tx = Timex()
    return "ok" if libc.adjtimex(ctypes.byref(tx)) >= 0 else errname(ctypes.get_errno())


def setuid_bit():
    p = os.path.join(os.environ.get("STATE_DIRECTORY") or "/tmp", "suid-probe")
    open(p, "w").close()
    try:
        return call(libc.chmod, p.encode(), 0o4755)
    finally:
        os.unlink(p)


def write_exec_mapping():
    prot = mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC
    addr = libc.mmap(None, 4096, prot, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    if addr is None or addr == ctypes.c_void_p(-1).value:
        return errname(ctypes.get_errno())
    libc.munmap(ctypes.c_void_p(addr), ctypes.c_size_t(4096))
    return "ok"


def i386_getpid():
    # mov eax, 20 (getpid in the i386 table); int 0x80; ret
    code = b"\xb8\x14\x00\x00\x00\xcd\x80\xc3"
    buf = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    buf.write(code)
    fn = ctypes.CFUNCTYPE(ctypes.c_long)(ctypes.addressof(ctypes.c_char.from_buffer(buf)))
    return fn() == os.getpid()


CLONE_NEWUSER = 0x10000000
SCHED_FIFO = 1
PER_LINUX32 = 0x0008
SYS_INIT_MODULE = 175  # x86-64

probes = [
    ("DynamicUser", lambda: "uid=%d" % os.getuid()),
    ("StateDirectory", lambda: writable(os.environ.get("STATE_DIRECTORY"))),
    ("LogsDirectory", lambda: writable(os.environ.get("LOGS_DIRECTORY"))),
    ("NoNewPrivileges", lambda: "NoNewPrivs=" + status("NoNewPrivs")),
    ("CapabilityBoundingSet", lambda: "CapBnd=" + status("CapBnd")),
    ("AmbientCapabilities", lambda: "CapAmb=" + status("CapAmb")),
    ("ProtectSystem", lambda: "/usr %s, /etc %s, /var %s" % tuple(mount_flag(p) for p in ("/usr", "/etc", "/var"))),
    ("ProtectHome", lambda: "/home %s, /root %s" % (mode("/home"), mode("/root"))),
    ("PrivateTmp", lambda: "manager's /tmp marker " + ("visible" if os.path.exists(TMP_MARKER) else "hidden")),
    ("PrivateDevices", lambda: "block devices in /dev: %d" % block_devices()),
    ("ProtectKernelTunables", lambda: "/proc/sys %s, /sys %s" % (mount_flag("/proc/sys"), mount_flag("/sys"))),
    ("ProtectKernelModules", lambda: "init_module " + call(libc.syscall, SYS_INIT_MODULE, None, 0, b"")),
    ("ProtectKernelLogs", lambda: "/proc/kmsg mode " + mode("/proc/kmsg")),
    ("ProtectControlGroups", lambda: "/sys/fs/cgroup " + mount_flag("/sys/fs/cgroup")),
    ("ProtectClock", lambda: "adjtimex(read) " + adjtimex_read()),
    ("ProtectHostname", lambda: "uts " + os.readlink("/proc/self/ns/uts")),
    ("RestrictAddressFamilies", lambda: ", ".join(
        "%s %s" % (name, sock(fam, kind)) for name, fam, kind in (
            ("AF_UNIX", socket.AF_UNIX, socket.SOCK_STREAM),
            ("AF_INET", socket.AF_INET, socket.SOCK_STREAM),
            ("AF_INET6", socket.AF_INET6, socket.SOCK_STREAM),
            ("AF_NETLINK", socket.AF_NETLINK, socket.SOCK_RAW)))),
    ("RestrictNamespaces", lambda: "unshare(user) " + in_child(lambda: libc.unshare(CLONE_NEWUSER) == 0)),
    ("RestrictRealtime", lambda: "SCHED_FIFO " + call(libc.sched_setscheduler, 0, SCHED_FIFO,
                                                      ctypes.byref(SchedParam(1)))),
    ("RestrictSUIDSGID", lambda: "chmod u+s " + setuid_bit()),
    ("LockPersonality", lambda: "personality(PER_LINUX32) " + in_child(lambda: libc.personality(PER_LINUX32) != -1)),
    ("MemoryDenyWriteExecute", lambda: "mmap(W+X) " + write_exec_mapping()),
    ("SystemCallArchitectures", lambda: "i386 getpid " + in_child(i386_getpid)),
]

for name, probe in probes:
    try:
        result = probe()
    except OSError as e:
        result = "error " + errname(e.errno)
    print("%s: %s" % (name, result), flush=True)

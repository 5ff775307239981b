# SPDX-License-Identifier: MIT
"""qor-probe as a user runs it: verdicts and exit status on files, standard
input, lists, walks and --pass; errors, escaped names, -j, terminals, big
or sparse inputs, reads that fail midway, and --check at the edges of the
tool's read piece, each through every way in.

Run by ctest with Debian's /usr/bin/python3, against each build's tool
(one --tool a word of its command, the emulator's first in a cross build):
  python3 -B -m pytest -p no:cacheprovider tests/test_qor_probe.py --tool=QOR_PROBE
      --samples=samples --version-string=X.Y.Z [--strace=STRACE] [--fail-read=SHIM]
      [--shard=I/N]
"""
import contextlib
import errno
import fcntl
import functools
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tarfile
import tempfile
import termios
import threading
import time
import tty
from typing import NamedTuple

import pytest

import jpeg_trailers

DEVNULL = subprocess.DEVNULL
PIPE = subprocess.PIPE

# The size of each read(2) of --check (tools/probe.h): the images at its
# edges are made this long, one byte less and one more, and twice that.
PIECE = 128 * 1024


class Setup(NamedTuple):
    tool: list
    work: str
    samples: str
    version: str
    strace: str
    emulated: bool


S: Setup


class Run(NamedTuple):
    status: int
    out: bytes
    err: bytes


def words(args):
    return args.split() if isinstance(args, str) else list(args)


def run(args, stdin=DEVNULL, input=None, timeout=60, prefix=(), stderr=PIPE, cwd=None, pass_fds=(),
        close=(), tool=None):
    """Runs the tool with args in the work folder; input, when given, is
    standard input through a pipe; the descriptors in close are closed."""
    kwargs = {"input": input} if input is not None else {"stdin": stdin}
    if close:
        kwargs["preexec_fn"] = lambda: [os.close(fd) for fd in close]
    proc = subprocess.run([*prefix, *(tool or S.tool), *words(args)], stdout=PIPE, stderr=stderr,
                          cwd=cwd or S.work, timeout=timeout, pass_fds=pass_fds, **kwargs)
    return Run(proc.returncode, proc.stdout, proc.stderr or b"")


def shell(script, *args, **kwargs):
    """Runs the tool from a bash script, which gets it as "$@" after args:
    for closed descriptors and redirections that Python does not make."""
    return run([], prefix=["bash", "-c", script, "bash", *args], **kwargs)


def judge(got, status, out, err="", err_lines=None):
    """The status, standard output, and standard error: empty, or with a
    line that matches the pattern err (and, given err_lines, that many)."""
    why = f"got {got!r}"
    assert got.status == status, why
    assert got.out == out, why
    text = got.err.decode("latin-1")
    if err:
        assert re.search(err, text, re.M), why
    else:
        assert got.err == b"", why
    if err_lines is not None:
        assert text.count("\n") == err_lines, why


def same(got, want):
    assert got == want, f"got {got!r}\nwanted {want!r}"


def write(name, data):
    path = os.path.join(S.work, name)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return name


def read(name):
    with open(os.path.join(S.work, name), "rb") as f:
        return f.read()


def fifo(name):
    path = os.path.join(S.work, name)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    os.mkfifo(path)
    return name


def trickle(pieces, pause=0.03):
    """Yields the pieces, pausing between them: a writer slower than the reader."""
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(pause)
        yield piece


def cut_at(data, *offsets):
    edges = [0, *offsets, len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


def open_writer(path, seconds=20):
    """A FIFO opened for writing once a reader has it open, or None when
    none comes within seconds: a writer never outlives its test."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            time.sleep(0.005)
            continue
        os.set_blocking(fd, True)
        return fd
    return None


@contextlib.contextmanager
def writer(target, pieces):
    """Writes pieces to target (a path, opened when a reader comes, or a
    descriptor, closed at the end) in a thread."""
    def go():
        fd = open_writer(target) if isinstance(target, str) else target
        if fd is None:
            return
        try:
            for piece in pieces:
                os.write(fd, piece)
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)
    thread = threading.Thread(target=go, daemon=True)
    thread.start()
    try:
        yield
    finally:
        thread.join(30)


def image(size, body):
    """A whole JPEG of exactly size bytes: body (a JPEG) with comment
    segments after its start-of-image marker."""
    room = size - len(body)
    assert room >= 0 and room != 1 and room != 2 and room != 3
    segments = b""
    while room:
        # A segment takes 4 + n bytes; never leave less than 4 behind.
        n = min(room - 4, 65533)
        if 0 < room - 4 - n < 4:
            n -= 4
        segments += b"\xff\xfe" + (n + 2).to_bytes(2, "big") + b"c" * n
        room -= 4 + n
    data = body[:2] + segments + body[2:]
    assert len(data) == size
    return data


def workers_of(pid):
    """The worker processes of a -j run: waits until it has started some,
    lets it start the rest, and gives their ids."""
    def children():
        found = []
        with contextlib.suppress(FileNotFoundError):
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    found += [int(c) for c in f.read().split()]
        return found
    for _ in range(100):
        if children():
            break
        time.sleep(0.1)
    time.sleep(0.5)
    return children()


def gone(pid, seconds=10):
    """Whether the process pid has ended (or is a zombie) within seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def kill_workers(pid):
    """Kills the workers of a -j run and waits until each has exited: one
    killed in its open of a FIFO counts as a reader until then."""
    workers = workers_of(pid)
    for worker in workers:
        with contextlib.suppress(ProcessLookupError):
            os.kill(worker, signal.SIGKILL)
    for worker in workers:
        gone(worker)
    return workers


def as_other_user(env=()):
    """The words that run the tool as a user of its own (root reads every
    folder, and has no process limit), from a copy of it, and of the
    library beside it that its run path names, that the user can reach."""
    reach = os.path.join(S.work, "reachable")
    binary = S.tool[-1]
    if not os.path.exists(reach):
        os.makedirs(os.path.join(reach, "tools"))
        shutil.copy(binary, os.path.join(reach, "tools"))
        library = os.path.join(os.path.dirname(binary), "..")
        for name in os.listdir(library):
            if name.startswith("libqor.so"):
                source = os.path.join(library, name)
                if os.path.islink(source):
                    os.symlink(os.readlink(source), os.path.join(reach, name))
                else:
                    shutil.copy(source, reach)
        for root, dirs, files in os.walk(reach):
            for name in dirs + files:
                with contextlib.suppress(OSError):
                    os.chmod(os.path.join(root, name), 0o755)
    tool = [*S.tool[:-1], os.path.join(reach, "tools", os.path.basename(binary))]
    user = []
    if os.getuid() == 0:
        user = ["setpriv", f"--reuid={50000 + os.getpid() % 10000}", "--regid=65534", "--clear-groups"]
    return [*user, "env", *env], tool


JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="session", autouse=True)
def setup(options):
    global S
    work = tempfile.mkdtemp(prefix="qor-probe-test.")
    os.chmod(work, 0o755)
    tool = [os.path.abspath(w) if os.path.exists(w) else w for w in options.tool]
    S = Setup(tool, work, os.path.abspath(options.samples), options.version_string,
              options.strace, len(tool) > 1)
    whole = open(os.path.join(S.samples, "ring.jpg"), "rb").read()
    for name, data in [
            ("jpeg", JPEG), ("jpeg2", JPEG), ("png", PNG), ("text", b"plain text\n"),
            ("empty", b""), ("one", b"\xff"), ("two", b"\xff\xd8"),
            ("big_jpeg", b"\xff\xd8" + os.urandom(5000000)), ("big_other", b"\0" + os.urandom(3000000)),
            # For --check: a whole image, the same cut short of its
            # end-of-image marker, one whose first marker after
            # start-of-image is broken, and two with bytes after the end.
            ("whole", whole), ("cut", whole[:-2]), ("broken", b"\xff\xd8\xff\x00" + whole[4:]),
            ("trailing", whole + b"abc"), ("trailing1", whole + b"a")]:
        write(name, data)
    os.mkdir(os.path.join(work, "dir"))
    make_tree()
    yield
    subprocess.run(["chmod", "-R", "u+rwx", work])
    shutil.rmtree(work)


# A tree whose names sort differently by byte and by locale, with hidden
# files, a name with a newline, subfolders among files, and empty folders.
WALK_ORDER = ["t/.dot", "t/.hidden/h.jpg", "t/B/x", "t/Z.png", "t/_top", "t/a/1.jpg", "t/a/2.png",
              "t/a/deep/d.png", "t/a/deep/deeper/z.jpg", "t/a.jpg", "t/new\nline.jpg", "t/sp ace/s.jpg"]


def make_tree():
    for d in ["t/a/deep/deeper", "t/B", "t/.hidden", "t/empty", "t/sp ace"]:
        os.makedirs(os.path.join(S.work, d))
    for f in ["t/a.jpg", "t/a/1.jpg", "t/a/deep/deeper/z.jpg", "t/B/x", "t/.hidden/h.jpg",
              "t/sp ace/s.jpg", "t/_top", "t/new\nline.jpg"]:
        write(f, JPEG)
    for f in ["t/a/2.png", "t/a/deep/d.png", "t/Z.png", "t/.dot"]:
        write(f, PNG)


# name | status | stdout | stderr pattern | arguments (standard input is empty)
CASES = [
    ('jpeg', 0, b'jpeg: JPEG\n', '', 'jpeg'),
    ('png', 1, b'png: not JPEG\n', '', 'png'),
    ('text', 1, b'text: not JPEG\n', '', 'text'),
    ('empty', 1, b'empty: not JPEG\n', '', 'empty'),
    ('one_byte', 1, b'one: not JPEG\n', '', 'one'),
    ('marker_only', 0, b'two: JPEG\n', '', 'two'),
    ('all_jpeg', 0, b'jpeg: JPEG\njpeg2: JPEG\n', '', 'jpeg jpeg2'),
    ('mixed', 1, b'jpeg: JPEG\npng: not JPEG\nempty: not JPEG\none: not JPEG\n', '', 'jpeg png empty one'),
    ('missing_among_good', 2, b'jpeg: JPEG\npng: not JPEG\n', '^qor-probe: missing: No such file or directory$', 'jpeg missing png'),
    ('directory_among_good', 2, b'jpeg: JPEG\n', '^qor-probe: dir: Is a directory$', 'dir jpeg'),
    ('quiet_jpeg', 0, b'', '', '-q jpeg'),
    ('quiet_not_jpeg', 1, b'', '', '--quiet jpeg png'),
    ('quiet_trouble', 2, b'', '', '-q jpeg missing'),
    ('options_after_files', 1, b'', '', 'jpeg png -q'),
    ('double_dash_ends_options', 2, b'', '^qor-probe: -q: No such file or directory$', '-- -q'),
    ('bad_option', 2, b'', '^Usage: qor-probe ', '--bogus jpeg'),
    ('pass_takes_no_file', 2, b'', 'reads standard input only', '--pass jpeg'),
    ('jobs_short', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '-j 2 jpeg png'),
    ('jobs_joined', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '-j2 jpeg png'),
    ('jobs_long', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '--jobs=3 jpeg png'),
    ('jobs_per_cpu', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '--jobs 0 jpeg png'),
    ('jobs_not_a_number', 2, b'', "^qor-probe: invalid number of jobs '2x'$", '-j 2x jpeg'),
    ('jobs_missing', 2, b'', "^qor-probe: option needs a value: '-j'$", 'jpeg -j'),
    ('jobs_at_int_max', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '-j 2147483647 jpeg png'),
    ('jobs_past_int_max', 2, b'', "^qor-probe: invalid number of jobs '2147483648'$", '-j 2147483648 jpeg'),
    ('grouped_quiet_jobs', 1, b'', '', '-qj2 jpeg png'),
    ('grouped_jobs_value_last', 1, b'', '', '-qj 2 jpeg png'),
    ('grouped_jobs_takes_rest', 2, b'', "^qor-probe: invalid number of jobs '2q'$", '-j2q jpeg'),
    ('grouped_unknown', 2, b'', "^qor-probe: invalid option 'y'$", '-qy jpeg'),
    ('quiet_usage_error_still_said', 2, b'', "^qor-probe: unrecognized option '--bogus'$", '-q --bogus jpeg'),
    ('with_jpeg', 2, b'jpeg\njpeg2\n', '^qor-probe: missing: No such', '-l jpeg png missing jpeg2 empty'),
    ('without_jpeg', 2, b'png\nempty\n', '^qor-probe: missing: No such', '--files-without-jpeg jpeg png missing jpeg2 empty'),
    ('with_jpeg_all_jpeg', 0, b'jpeg\n', '', '--files-with-jpeg jpeg'),
    ('without_jpeg_all_jpeg', 0, b'', '', '-L jpeg'),
    ('last_of_l_and_L', 1, b'png\n', '', '-l -L jpeg png'),
    ('zero', 1, b'jpeg: JPEG\x00png: not JPEG\x00', '', '-z jpeg png'),
    ('with_jpeg_zero', 1, b'jpeg\x00', '', '-lz jpeg png'),
    ('without_jpeg_zero_quiet', 1, b'', '', '-qLz jpeg png'),
    ('pass_takes_stdin_operand', 1, b'', '^-: not JPEG$', '--pass -'),
    ('pass_takes_no_list', 2, b'', 'reads standard input only', '--pass --files0-from=jpeg'),
    ('list_with_operand', 2, b'', "^qor-probe: extra operand 'jpeg': FILE operands cannot be combined with --files0-from$", '--files0-from=jpeg jpeg'),
    ('list_missing', 2, b'', '^qor-probe: nolist: No such file or directory$', '--files0-from=nolist'),
    ('list_value_missing', 2, b'', "^qor-probe: option needs a value: '--files0-from'$", '--files0-from'),
    ('long_option_no_value', 2, b'', "^qor-probe: option takes no value: '--quiet=1'$", '--quiet=1 jpeg'),
    ('long_option_abbreviated', 1, b'jpeg\n', '', '--files-with-j jpeg png'),
    ('long_option_abbreviated_value', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '--jo=2 jpeg png'),
    ('long_option_ambiguous', 2, b'', "^qor-probe: ambiguous option '--files'$", '--files jpeg'),
    ('pass_refuses_with_jpeg', 2, b'', '^qor-probe: -l cannot be combined with --pass$', '--pass -l'),
    ('pass_refuses_without_jpeg', 2, b'', '^qor-probe: -L cannot be combined with --pass$', '--pass -L'),
    ('pass_refuses_zero', 2, b'', '^qor-probe: -z cannot be combined with --pass$', '--pass -z'),
    ('pass_refuses_jobs', 2, b'', '^qor-probe: -j cannot be combined with --pass$', '--pass -j 1'),
    ('pass_refuses_special_files', 2, b'', '^qor-probe: -s cannot be combined with --pass$', '-s --pass'),
    ('pass_refuses_json', 2, b'', '^qor-probe: --json cannot be combined with --pass$', '--pass --json'),
    ('pass_refuses_progress', 2, b'', '^qor-probe: --progress cannot be combined with --pass$', '--pass --progress'),
    ('json_refuses_quiet', 2, b'', '^qor-probe: -q cannot be combined with --json$', '--json -q jpeg'),
    ('json_refuses_with_jpeg', 2, b'', '^qor-probe: -l cannot be combined with --json$', '--json -l jpeg'),
    ('json_refuses_without_jpeg', 2, b'', '^qor-probe: -L cannot be combined with --json$', '-L --json jpeg'),
    ('json_refuses_zero', 2, b'', '^qor-probe: -z cannot be combined with --json$', '--json -z jpeg'),
    ('trailing_needs_check', 2, b'', '^qor-probe: --trailing needs --check$', '--trailing jpeg'),
    ('progress_not_on_a_file', 1, b'jpeg: JPEG\npng: not JPEG\n', '', '--progress jpeg png'),
    ('character_device', 2, b'jpeg: JPEG\n', '^qor-probe: /dev/null: not read: a character device \\(-s reads it\\)$', 'jpeg /dev/null'),
    ('character_device_read', 1, b'/dev/null: not JPEG\n', '', '-s /dev/null'),
    ('check_whole', 0, b'whole: JPEG\n', '', '--check whole'),
    ('check_abbreviated', 0, b'whole: JPEG\n', '', '--chec whole'),
    ('check_kinds', 1, b'whole: JPEG\ncut: truncated JPEG\nbroken: corrupt JPEG\npng: not JPEG\nempty: not JPEG\n', '', '--check whole cut broken png empty'),
    ('check_marker_only', 1, b'two: truncated JPEG\n', '', '--check two'),
    ('check_with_jpeg', 1, b'whole\n', '', '--check -l whole cut broken'),
    ('check_without_jpeg_zero', 1, b'cut\x00broken\x00png\x00', '', '--check -Lz whole cut broken png'),
    ('check_quiet', 1, b'', '', '--check -q whole cut'),
    ('check_trouble', 2, b'whole: JPEG\n', '^qor-probe: missing: No such file or directory$', '--check whole missing'),
    ('check_trailing', 1, b'whole: JPEG\ntrailing: JPEG (3 trailing bytes: other)\ntrailing1: JPEG (1 trailing byte: other)\ncut: truncated JPEG\n', '', '--check --trailing whole trailing trailing1 cut'),
    ('check_trailing_asked_only', 0, b'trailing: JPEG\n', '', '--check trailing'),
    ('json', 2, b'{"path":"jpeg","verdict":"jpeg","size":11}\n{"path":"png","verdict":"not jpeg","size":8}\n{"path":"missing","verdict":"error","error":"No such file or directory"}\n{"counts":{"jpeg":1,"not jpeg":1,"error":1}}\n', '', '--json jpeg png missing'),
    ('json_check', 1, b'{"path":"trailing","verdict":"whole","size":2054,"end":2051,"trailing":{"size":3,"kind":"other"}}\n{"path":"cut","verdict":"truncated","size":2049}\n{"path":"broken","verdict":"corrupt","size":2051}\n{"path":"empty","verdict":"not jpeg","size":0}\n{"counts":{"whole":1,"truncated":1,"corrupt":1,"not jpeg":1,"error":0}}\n', '', '--json --check trailing cut broken empty'),
    ('check_not_with_pass', 2, b'', '^qor-probe: --check cannot be combined with --pass$', '--check --pass'),
]


@pytest.mark.parametrize("name, status, out, err, args", CASES, ids=[c[0] for c in CASES])
def test_case(name, status, out, err, args):
    judge(run(args), status, out, err)


def test_version():
    judge(run("--version"), 0, f"qor-probe {S.version}\n".encode())


def test_help():
    got = run("--help")
    assert re.search(rb"^Usage: qor-probe \[OPTION\]\.\.\. \[FILE\]\.\.\.$", got.out, re.M), got
    assert b"--pass" in got.out and got.err == b"" and got.status == 0, got


# --check reads standard input to its end: the image after the first is
# checked with it, and standard input named again has nothing left.
def test_check_stdin_twice():
    judge(run("--check - -", input=read("whole") + read("cut")), 1, b"-: truncated JPEG\n-: not JPEG\n")


def stdin_after_png():
    """Standard input at its offset past a PNG's bytes, then a whole image,
    the same with 3 trailing bytes."""
    write("after_png", PNG + read("whole") + read("trailing"))
    f = open(os.path.join(S.work, "after_png"), "rb")
    f.seek(len(PNG))
    return f


# A whole image's end is an offset in the file, so that size - end is what
# trails it: of standard input read from where it stood, past what came
# before it, to its end.
def test_check_stdin_offsets():
    with stdin_after_png() as f:
        got = run("--check --trailing --json - -", stdin=f)
    judge(got, 1, b'{"path":"-","verdict":"whole","size":4113,"end":2059,'
          b'"trailing":{"size":2054,"kind":"jpeg"},"images":2}\n'
          b'{"path":"-","verdict":"not jpeg","size":4113}\n'
          b'{"counts":{"whole":1,"truncated":0,"corrupt":0,"not jpeg":1,"error":0}}\n')
    with stdin_after_png() as f:
        got = run("--check --trailing -", stdin=f)
    judge(got, 0, b"-: JPEG (2054 trailing bytes: jpeg, 2 images)\n")


# The answers are the same from a list, and from workers, as one by one.
def test_check_workers():
    names = ["whole", "cut", "broken", "png"] * 100
    write("check_list", b"".join(n.encode() + b"\0" for n in names))
    serial = run(["--check"] + names)
    got = run("--check -j 4 --files0-from=check_list")
    same(got, serial)
    assert got.status == 1 and got.out.count(b": truncated JPEG\n") == 100
    assert got.out.count(b": corrupt JPEG\n") == 100


# A usage error that quotes an argument escapes it, as an error line does.
def test_usage_error_escaped():
    judge(run(["-j", "1\n2", "jpeg"]), 2, b"", r"^\\qor-probe: invalid number of jobs '1\\n2'$")
    judge(run(["--bo\rgus"]), 2, b"", r"^\\qor-probe: unrecognized option '--bo\\rgus'$")


# A name longer than the output buffer (16 KiB), escaped or not, is
# written whole.
def test_long_name_whole():
    long = "a" * 20000
    same(run([long]), Run(2, b"", f"qor-probe: {long}: File name too long\n".encode()))
    same(run([f"{long}\n{long}"]), Run(2, b"", f"\\qor-probe: {long}\\n{long}: File name too long\n".encode()))


# Standard input: a pipe, a redirected file, "-" among files and twice
# (one stream: the second probe sees what the first handed back), and no
# standard input at all.
def test_stdin():
    judge(run([], input=b"\xff\xd8x"), 0, b"-: JPEG\n")
    with open(os.path.join(S.work, "png"), "rb") as f:
        judge(run("-", stdin=f), 1, b"-: not JPEG\n")
    with open(os.path.join(S.work, "jpeg"), "rb") as f:
        judge(run("jpeg - png", stdin=f), 1, b"jpeg: JPEG\n-: JPEG\npng: not JPEG\n")
    judge(run("- -", input=JPEG), 0, b"-: JPEG\n-: JPEG\n")
    judge(run("- jpeg -", input=PNG), 1, b"-: not JPEG\njpeg: JPEG\n-: not JPEG\n")
    judge(run([], close=[0]), 2, b"", "^qor-probe: -: Bad file descriptor$")


# A name with a newline, a carriage return or a backslash is escaped, and
# its line starts with a backslash, so that no name can forge a line of its
# own, nor overwrite one on a terminal.
def test_escaped_names():
    write("a\nb: JPEG", b"x")
    write("back\\slash", JPEG)
    write("over\rwrite", PNG)
    judge(run(["a\nb: JPEG", "back\\slash", "over\rwrite", "jpeg"]), 1,
          b"\\a\\nb: JPEG: not JPEG\n\\back\\\\slash: JPEG\n\\over\\rwrite: not JPEG\njpeg: JPEG\n")
    judge(run(["gone\nb: JPEG"]), 2, b"", r"^\\qor-probe: gone\\nb: JPEG: No such file or directory$", 1)


@pytest.fixture(scope="module")
def many():
    """400 names of every kind, escaped names and standard input among
    them; the lines of each (stdout and stderr together) and the status."""
    names, lines, status = [], [], 0
    os.makedirs(os.path.join(S.work, "many"), exist_ok=True)
    for i in range(1, 401):
        kind = i % 7
        if kind == 0:
            f = f"many/missing{i}"
            line, status = f"qor-probe: {f}: No such file or directory", 2
        elif kind in (1, 4):
            f, line = write(f"many/jpeg{i}", JPEG), f"many/jpeg{i}: JPEG"
        elif kind == 2:
            f, line, status = f"many/dir{i}", f"qor-probe: many/dir{i}: Is a directory", 2
            os.makedirs(os.path.join(S.work, f), exist_ok=True)
        elif kind == 3:
            f, line = "-", "-: JPEG"
        elif kind == 5:
            f, line = write(f"many/new\nline{i}", b""), f"\\many/new\\nline{i}: not JPEG"
        else:
            f, line = write(f"many/png{i}", PNG), f"many/png{i}: not JPEG"
        names.append(f)
        lines.append(line + "\n")
    write("many_list", b"".join(n.encode() + b"\0" for n in names))
    serial = run(["-j", "1", *names], input=JPEG)
    both = "".join(lines).encode()
    judge(serial, status, b"".join(l.encode() for l in lines if not l.startswith("qor-probe")),
          "^qor-probe: many/missing7: No such")
    return names, serial, both


# -j: stdout, stderr, both together and the status are those of -j 1.
@pytest.mark.parametrize("jobs", ["1", "2", "5", "0"])
def test_jobs_like_serial(many, jobs):
    names, serial, both = many
    same(run(["-j", jobs, *names], input=JPEG), serial)
    same(run(["-j", jobs, *names], input=JPEG, stderr=subprocess.STDOUT).out, both)


# With standard input closed, "-" is a bad descriptor under -j too, not the
# pipe that brings the workers' answers back.
def test_jobs_stdin_closed(many):
    names = many[0]
    serial = run(["-j", "1", *names], close=[0], stderr=subprocess.STDOUT)
    got = run(["-j", "4", *names], close=[0], stderr=subprocess.STDOUT)
    same(got, serial)
    assert b"qor-probe: -: Bad file descriptor\n" in got.out


# A list of the same names (--files0-from), from a file or a pipe, gives
# the lines that the operands give, with or without workers; "-" in a list
# read from a file is standard input.
@pytest.mark.parametrize("jobs", ["1", "2", "5"])
def test_list_like_operands(many, jobs):
    same(run(["-j", jobs, "--files0-from=many_list"], input=JPEG), many[1])


def test_list_from_stdin_jobs(many):
    names, _, both = many
    listed = b"".join(n.encode() + b"\0" for n in names if n != "-")
    got = run("-j 3 --files0-from=-", input=listed, stderr=subprocess.STDOUT)
    same(got.out, b"".join(l + b"\n" for l in both.split(b"\n")[:-1] if not l.startswith(b"-: ")))


# A list's bad entries are error lines in their place, and the run goes on:
# an empty name, and "-" when the list is standard input. The last name
# needs no NUL.
def test_list_bad_entries():
    got = run("--files0-from=-", input=b"\0jpeg\0-\0\0png")
    judge(got, 2, b"jpeg: JPEG\npng: not JPEG\n", "^qor-probe: -:1: invalid zero-length file name$", 3)
    assert re.search(rb"^qor-probe: -:3: '-' is not allowed in a list of names read from standard input$",
                     got.err, re.M), got
    assert re.search(rb"^qor-probe: -:4: invalid zero-length file name$", got.err, re.M), got
    judge(run("--files0-from=dir"), 2, b"", "^qor-probe: dir: Is a directory$", 1)


# The list is never read as a FILE: not by a name of standard input's
# pipe when the list is standard input, however the list is named, nor by
# its own name when it is a FIFO (-s). The names after it are all probed.
LIST_NAMED_IN_ITSELF = [
    ("list_stdin_named_in_list", "--files0-from=-", "/dev/stdin",
     "^qor-probe: /dev/stdin: not read: the list of names being read$"),
    ("list_stdin_by_descriptor_jobs", "-j 2 --files0-from=-", "/dev/fd/0",
     "^qor-probe: /dev/fd/0: not read: the list of names being read$"),
    ("list_named_stdin_dash", "--files0-from=/dev/stdin", "-",
     "^qor-probe: /dev/stdin:2: '-' is not allowed in a list of names read from standard input$"),
    ("list_fifo_named_in_itself", "fifo", "list_fifo",
     "^qor-probe: list_fifo: not read: the list of names being read$"),
]


@pytest.mark.parametrize("name, args, entry, err", LIST_NAMED_IN_ITSELF, ids=[c[0] for c in LIST_NAMED_IN_ITSELF])
def test_list_not_read_as_file(name, args, entry, err):
    pieces = trickle([b"jpeg\0" + entry.encode() + b"\0", b"png\0"], 0.3)
    if args == "fifo":
        fifo("list_fifo")
        with writer(os.path.join(S.work, "list_fifo"), pieces):
            got = run("-s --files0-from=list_fifo", timeout=20)
    else:
        r, w = os.pipe()
        with writer(w, pieces):
            got = run(args, stdin=r, timeout=20)
        os.close(r)
    judge(got, 2, b"jpeg: JPEG\npng: not JPEG\n", err, 1)


# With standard input closed, the list's descriptor is kept off it: "-"
# in the list is a bad descriptor, not the list read on.
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_list_stdin_closed(jobs):
    write("dash_list", b"-\0jpeg\0")
    judge(run(["-j", jobs, "--files0-from=dash_list"], close=[0]), 2, b"jpeg: JPEG\n",
          "^qor-probe: -: Bad file descriptor$", 1)


# A million names, a few hundred files named many times over.
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_list_million(jobs):
    if not os.path.exists(os.path.join(S.work, "million")):
        for i in range(300):
            write(f"million/f{i}", PNG if i % 3 == 0 else JPEG)
    # The 300 names over and over, and the first 100 once more.
    names = [b"million/f%d\0" % i for i in range(300)]
    lines = [b"million/f%d: %s\n" % (i, b"not JPEG" if i % 3 == 0 else b"JPEG") for i in range(300)]
    names, want = (b"".join(part) * 3333 + b"".join(part[:100]) for part in (names, lines))
    got = run(["-j", jobs, "--files0-from=-"], input=names, timeout=120)
    assert got.status == 1 and got.err == b"" and got.out == want, got[0::2]


# Special files: a FIFO with no writer, found as a glob finds it, is told
# as not read at once, among the others and under -j. (-s reads it.)
def test_fifo_not_read(many):
    fifo("fifo")
    judge(run("jpeg fifo png", timeout=20), 2, b"jpeg: JPEG\npng: not JPEG\n",
          r"^qor-probe: fifo: not read: a FIFO \(-s reads it\)$", 1)
    jpegs = sorted(n for n in many[0] if n.startswith("many/jpeg"))
    pngs = sorted(n for n in many[0] if n.startswith("many/png"))
    judge(run(["-j", "4", *jpegs, "fifo", *pngs], timeout=20), 2, run(jpegs + pngs).out,
          "^qor-probe: fifo: not read: a FIFO", 1)
    judge(run("--files0-from=-", input=b"fifo\0jpeg", timeout=20), 2, b"jpeg: JPEG\n",
          "^qor-probe: fifo: not read: a FIFO", 1)


# /dev/stdin is standard input as "-" is: the same verdict for all.
def test_stdin_names_agree():
    judge(run("/dev/stdin - /dev/fd/0", input=JPEG, timeout=20), 0,
          b"/dev/stdin: JPEG\n-: JPEG\n/dev/fd/0: JPEG\n")


# A descriptor open for writing only, such as a pipe's write end, is not
# read: opened by name it would wait for the tool's own writes. A glob of
# /dev/fd/* that finds it never hangs either.
def test_descriptor_write_only():
    judge(shell('exec "$@" /dev/fd/5 jpeg 5> >(cat >/dev/null)', timeout=20), 2, b"jpeg: JPEG\n",
          "^qor-probe: /dev/fd/5: not read: a descriptor not open for reading$", 1)
    got = shell('exec 5> >(cat >/dev/null); exec "$@" /dev/fd/* </dev/null', timeout=20)
    assert got.status == 2, got
    assert re.search(rb"^qor-probe: /dev/fd/5: not read: a descriptor not open for reading$", got.err, re.M), got


def run_on_descriptor(args, fd, pieces, **kwargs):
    """Runs the tool with a pipe as its descriptor fd, written in pieces."""
    r, w = os.pipe()
    with writer(w, pieces):
        got = shell(f'exec {fd}<&{r} {r}<&-; exec "$@" "${{ARGS[@]}}"'.replace(
            '"${ARGS[@]}"', " ".join(f"'{a}'" for a in words(args))), pass_fds=[r], **kwargs)
    os.close(r)
    return got


def through(way, args, data, pieces):
    """The tool run with args on data that arrives in pieces by a way in:
    a pipe on standard input, a descriptor, or a FIFO (-s)."""
    if way in ("-", "/dev/stdin"):
        r, w = os.pipe()
        with writer(w, pieces):
            got = run([*words(args), way], stdin=r, stderr=subprocess.STDOUT, timeout=20)
        os.close(r)
        return got
    if way.startswith(("/dev/fd/", "/proc/self/fd/")):
        return run_on_descriptor([*words(args), way], int(way.rsplit("/", 1)[1]), pieces,
                                 stderr=subprocess.STDOUT, timeout=20)
    fifo(way)
    with writer(os.path.join(S.work, way), pieces):
        return run(["-s", *words(args), way], stderr=subprocess.STDOUT, timeout=20)


@functools.lru_cache(maxsize=None)
def reference(mode, *names, stderr=PIPE):
    """The run in mode on names as operands, which the other ways in of a
    table are held to: made once for all of them."""
    return run([*words(mode), *names], stderr=stderr)


def as_named(got, name, way):
    """The lines that a regular file gives, with the way's name, and no
    size, which a file that is not regular has not."""
    out = got.out.replace(name.encode(), way.encode(), 1)
    return Run(got.status, re.sub(rb'("verdict":"[^"]*","size"):[0-9]*', rb'\1:null', out), b"")


# Every way in, in every mode, meets a writer slower than the reader: the
# bytes of a FILE come in pieces, cut inside the start-of-image marker.
# Each way gives the lines that a regular file gives in that mode:
# "trailing" in every mode, "cut" in the check's.
MODES = ["", "-l", "-L", "-z", "-q", "--json", "--check", "--check -Lz", "--check --json"]
WAYS = ["-", "/dev/stdin", "/dev/fd/3", "/proc/self/fd/3", "way_fifo"]
SLOW_FILES = [(way, mode, file) for way in WAYS for mode in MODES for file in ["trailing", "cut"]
              if file == "trailing" or mode.startswith("--check")]


@pytest.mark.parametrize("way, mode, file", SLOW_FILES)
def test_way_slow_file(way, mode, file):
    want = as_named(reference(mode, file, stderr=subprocess.STDOUT), file, way)
    data = read(file)
    got = through(way, mode, data, trickle(cut_at(data, 1, 13)))
    same(got, want)


# A list that arrives slowly, in three pieces cut inside names, in the
# modes that write names each their own way: the lines that the same
# names give as operands; the names are those at the edges of what a name
# holds.
EDGE_NAMES = ["new\nline", "back\\slash", "car\rriage", "-dash", "sp ace", "not utf-8 \udcff",
              "long" * 60, "trailing:", "missing", "dir"]
EDGE_FILES = ["whole", "cut", "png", "empty", "jpeg", "broken", "whole", "two"]
LIST_MODES = ["", "-lz", "-q", "--json", "--check -L"]


@pytest.fixture(scope="module")
def edge_list():
    for name, file in zip(EDGE_NAMES, EDGE_FILES):
        write(name, read(file))
        write(os.path.join("edge_tree", name), read(file))
    data = b"".join(os.fsencode(n) + b"\0" for n in EDGE_NAMES)
    write("edge_list", data)
    return data


LIST_WAYS = [("edge_list", "file", ""), ("edge_list", "file", "-j 2"), ("-", "pipe", ""),
             ("-", "pipe", "-j 2"), ("/dev/stdin", "pipe", ""), ("/dev/fd/3", "descriptor", ""),
             ("way_fifo", "fifo", "-j 2")]


@pytest.mark.parametrize("name, how, extra", LIST_WAYS)
@pytest.mark.parametrize("mode", LIST_MODES)
def test_way_slow_list(edge_list, name, how, extra, mode):
    want = reference(mode, "--", *EDGE_NAMES)
    args = [*words(mode), *words(extra), f"--files0-from={name}"]
    pieces = trickle(cut_at(edge_list, 7, 40))
    if how == "file":
        got = run(args, timeout=20)
    elif how == "pipe":
        r, w = os.pipe()
        with writer(w, pieces):
            got = run(args, stdin=r, timeout=20)
        os.close(r)
    elif how == "descriptor":
        got = run_on_descriptor(args, 3, pieces, timeout=20)
    else:
        fifo(name)
        with writer(os.path.join(S.work, name), pieces):
            got = run(args, timeout=20)
    same(got, want)


# The same names found by a walk (-r), each folder's in byte order, give
# the lines that they give as operands in that order, in every mode.
@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("mode", LIST_MODES)
def test_way_walk(edge_list, mode, jobs):
    walked = sorted((os.fsencode(os.path.join("edge_tree", n)) for n in EDGE_NAMES[:len(EDGE_FILES)]))
    want = reference(mode, "--", *walked)
    same(run([*words(mode), "-j", jobs, "-r", "edge_tree"]), want)


# --json gives each name back byte for byte, read as Python's
# surrogateescape reads it: valid UTF-8 of every length as it is, control
# characters, quotes and backslashes escaped, and every byte that is not
# part of valid UTF-8 (a stray continuation byte, an overlong form, a
# surrogate, a code point past U+10FFFF, a sequence cut short) as \udcXX.
JSON_NAMES = [b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", b'tab\tnew\nline\x01"q"\\', b"stray \x80",
              b"overlong \xc0\x80", b"surrogate \xed\xa0\x80", b"past \xf4\x90\x80\x80", b"cut \xe2\x82",
              b"latin-1 \xe9t\xe9"]


def test_json_names_round_trip():
    for name in JSON_NAMES:
        write(os.fsdecode(name), read("whole"))
    got = run(["--json", "--check", *JSON_NAMES, "missing"])
    assert got.status == 2 and got.err == b"" and got.out.endswith(b"\n"), got
    records = [json.loads(line) for line in got.out.split(b"\n")[:-1]]
    assert len(records) == len(JSON_NAMES) + 2
    for name, record in zip(JSON_NAMES + [b"missing"], records):
        assert os.fsencode(record["path"]) == name, (record, name)
        assert list(record) == (["path", "verdict", "size", "end"] if name != b"missing"
                                else ["path", "verdict", "error"]), record
    assert records[-1] == {"counts": {"whole": len(JSON_NAMES), "truncated": 0, "corrupt": 0,
                                      "not jpeg": 0, "error": 1}}, records[-1]


@pytest.fixture(scope="module")
def signal_files():
    names = [write(f"signal/f{i}", JPEG) for i in range(1, 201)]
    return sorted(names)


# A signal to the parent of -j leaves no worker behind, not even one that
# waits for a FIFO's writer (-s).
def test_signal_leaves_no_worker(signal_files):
    fifo("fifo")
    proc = subprocess.Popen([*S.tool, "-s", "-j", "4", "fifo", *signal_files], cwd=S.work,
                            stdout=DEVNULL, stderr=DEVNULL)
    workers = workers_of(proc.pid)
    proc.terminate()
    proc.wait(20)
    left = [w for w in workers if not gone(w, 5)]
    # A worker left behind waits for a writer: this one lets it go.
    with contextlib.suppress(OSError):
        os.close(os.open(os.path.join(S.work, "fifo"), os.O_WRONLY | os.O_NONBLOCK))
    assert workers and not left, (workers, left)


# Workers that die leave their chunks to the parent, which probes them in
# their turn: here one waits for a FIFO's writer (-s) when it is killed,
# and the parent then waits for it too.
def test_workers_killed(signal_files):
    fifo("fifo")
    proc = subprocess.Popen([*S.tool, "-s", "-j", "4", "fifo", *signal_files], cwd=S.work,
                            stdout=PIPE, stderr=PIPE)
    kill_workers(proc.pid)
    with writer(os.path.join(S.work, "fifo"), [b"\xff\xd8"]):
        out, err = proc.communicate(timeout=20)
    same(Run(proc.returncode, out, err), Run(0, b"fifo: JPEG\n" + run(signal_files).out, b""))


# When fork fails (a process limit: no worker starts, or some do), the
# chunks that no worker took are probed by the parent: the same lines as
# without workers. An emulator holds a thread of its own in every process,
# which counts, and which a worker starts only after its fork: the
# parent's next fork may come first and take the thread's room, so that
# the emulator, not the tool, fails. Behind one, only the case of no
# worker runs, whose limit the emulated parent alone fills. The leak
# checker of a sanitizer build would need one at the end, and is left out;
# a coverage build writes its profile where that user may.
@pytest.mark.parametrize("workers", [0, 2])
def test_fork_fails(many, workers):
    if S.emulated and workers:
        pytest.skip("behind an emulator only the case of no worker runs")
    profiles = os.path.join(S.work, "limited_profiles")
    os.makedirs(profiles, exist_ok=True)
    os.chmod(profiles, 0o1777)
    asan = os.environ.get("ASAN_OPTIONS")
    user, tool = as_other_user([f"ASAN_OPTIONS={asan + ':' if asan else ''}detect_leaks=0",
                                f"LLVM_PROFILE_FILE={profiles}/%p.profraw"])
    limit = 1 + (1 if S.emulated else 0) + workers
    got = run(["-j", "8", *many[0]], input=JPEG,
              prefix=[*user, "bash", "-c", 'ulimit -u "$0" && exec "$@"', str(limit)], tool=tool)
    same(got, many[1])


# --pass hands on every byte, the probed ones included, and tells the
# verdict on standard error.
PASS_CASES = [("empty", 1, "not JPEG"), ("one", 1, "not JPEG"), ("two", 0, "JPEG"), ("jpeg", 0, "JPEG"),
              ("png", 1, "not JPEG"), ("big_jpeg", 0, "JPEG"), ("big_other", 1, "not JPEG")]


@pytest.mark.parametrize("file, status, verdict", PASS_CASES)
def test_pass(file, status, verdict):
    data = read(file)
    judge(run("--pass", input=data), status, data, f"^-: {verdict}$")


# A writer that trickles; bounded on its own, since a filter that waits
# for more than it needs would hang here.
def test_pass_trickled():
    data = read("big_jpeg")[:40]
    r, w = os.pipe()
    with writer(w, trickle([bytes([b]) for b in data], 0.01)):
        got = run("--pass", stdin=r, timeout=60)
    os.close(r)
    judge(got, 0, data, "^-: JPEG$")


def redirected(script, file="jpeg"):
    with open(os.path.join(S.work, file), "rb") as f:
        return shell(script, stdin=f)


# Output and messages that cannot be written are trouble; the data still
# goes through when only the verdict is lost. As coreutils' close_stdout
# has it, a closed standard output is an error only when something was to
# be written to it; the write error is about no FILE: -q still says it.
WRITE_ERRORS = [
    ("pass_full_output", "big_jpeg", 'exec "$@" --pass >/dev/full', 2, "^qor-probe: write error: No space left on device$"),
    ("verdicts_full_output", "jpeg", 'exec "$@" jpeg >/dev/full', 2, "^qor-probe: write error: No space left on device$"),
    ("stdout_closed_unused", "jpeg", 'exec "$@" -q jpeg >&-', 0, ""),
    ("stdout_closed_used", "jpeg", 'exec "$@" jpeg >&-', 2, "^qor-probe: write error: Bad file descriptor$"),
    ("quiet_write_error", "jpeg", 'exec "$@" -q --version >/dev/full', 2, "^qor-probe: write error: No space left on device$"),
    ("quiet_pass_write_error", "jpeg", 'exec "$@" -q --pass >/dev/full', 2, "^qor-probe: write error: No space left on device$"),
]


COUNTED = {"stdout_closed_used", "quiet_write_error", "quiet_pass_write_error"}


@pytest.mark.parametrize("name, file, script, status, err", WRITE_ERRORS, ids=[c[0] for c in WRITE_ERRORS])
def test_write_error(name, file, script, status, err):
    judge(redirected(script, file), status, b"", err, 1 if name in COUNTED else None)


def test_pass_verdict_lost():
    judge(redirected('exec "$@" --pass 2>/dev/full'), 2, JPEG)


def test_pass_unreadable_input():
    judge(redirected('exec "$@" --pass <dir'), 2, b"", "^qor-probe: -: Is a directory$", 1)


# With SIGPIPE ignored, a reader that is gone ends the run at the first
# failed write, told once, even with an endless list, with or without
# workers.
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_reader_gone_sigpipe_ignored(jobs):
    got = shell(f"""trap '' PIPE
        yes jpeg 2>/dev/null | tr '\\n' '\\0' 2>/dev/null | timeout 20 "$@" -j {jobs} --files0-from=- | true
        exit "${{PIPESTATUS[2]}}" """, timeout=30)
    judge(got, 2, b"", "^qor-probe: write error: Broken pipe$", 1)


# Standard output onto standard input's own file: refused before a byte
# is written, as cat refuses (a file size limit bounds the damage if it is
# not); as cat, it copies when nothing of the input is left to overwrite:
# a file that the shell emptied for the output.
def test_pass_onto_own_input():
    write("own", JPEG)
    judge(shell('ulimit -f 1000; exec "$@" --pass <own >>own'), 2, b"",
          "^qor-probe: -: input file is output file$")
    assert read("own") == JPEG
    write("own_empty", b"")
    judge(shell('exec "$@" --pass <own_empty >own_empty'), 1, b"", "^-: not JPEG$")


# The own-input check compares the device too: a file on another file
# system with the same inode number is not the input. Two fresh tmpfs
# mounts, in a namespace of the test's own, give their first files the
# same number.
def test_pass_same_inode_other_device():
    os.makedirs(os.path.join(S.work, "mount_a"), exist_ok=True)
    os.makedirs(os.path.join(S.work, "mount_b"), exist_ok=True)
    got = run([], prefix=["unshare", "-rm", "bash", "-c", '''
        mount -t tmpfs none mount_a && mount -t tmpfs none mount_b || exit 77
        cp jpeg mount_a/in && cp png mount_b/out
        [ "$(stat -c %i mount_a/in)" = "$(stat -c %i mount_b/out)" ] || exit 77
        "$@" --pass <mount_a/in >>mount_b/out
        status=$?
        cat png jpeg | cmp -s - mount_b/out || exit 3
        exit $status''', "own"])
    if got.status == 77:
        pytest.skip("no two tmpfs mounts with equal inode numbers here")
    judge(got, 0, b"", "^-: JPEG$")


# A reader that goes away ends the tool as it ends cat.
def test_pass_reader_gone():
    script = ' <big_jpeg 2>/dev/null | head -c 1 >/dev/null; echo "${PIPESTATUS[0]}"'
    tool = shell('"$@" --pass' + script).out
    cat = subprocess.run(["bash", "-c", "cat" + script], cwd=S.work, stdout=PIPE).stdout
    assert tool == cat, (tool, cat)


def check(name, ok, why):
    assert ok, f"{name}: {why}"


def popen(args, **kwargs):
    return subprocess.Popen(S.tool + args, cwd=S.work, **kwargs)

def read_until(fd, want, seconds=30):
    got = b""
    deadline = time.monotonic() + seconds
    while not got.endswith(want) and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            got += chunk
    return got

# Writes data to the tool's standard input, and reads its output until want.
def send(proc, data, want):
    proc.stdin.write(data)
    proc.stdin.flush()
    return read_until(proc.stdout.fileno(), want)

# A pseudo-terminal, raw or not, closed at the end of the block.
@contextlib.contextmanager
def terminal(raw=False):
    master, slave = pty.openpty()
    if raw:
        tty.setraw(slave)
    try:
        yield master, slave
    finally:
        os.close(slave)
        os.close(master)

def finish(proc, seconds=30):
    try:
        return proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None

def unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCINQ, b"\0\0\0\0"))[0]

def wait_for_unread(fd, count, seconds=30):
    deadline = time.monotonic() + seconds
    while unread(fd) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return unread(fd) == count



# A pipe whose writer pauses with the line written: the line comes out
# before the input ends.
def test_pass_line_before_input_ends():
    proc = popen(["--pass"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    got = send(proc, b"hello\n", b"hello\n")
    proc.stdin.close()
    rest = proc.stdout.read()
    status = finish(proc)
    check("pass_line_before_input_ends", got == b"hello\n" and rest == b"" and status == 1,
          f"got {got!r} while the writer paused, then {rest!r}, status {status}")
    proc.stderr.close()


# On a terminal one end-of-file (^D) ends the input: after a line, before
# anything, and for every "-" after the probe that met it.
def test_pass_terminal_eof():
    for name, args, keys, want in [
            ("pass_terminal_one_eof", ["--pass"], b"hello\n\x04", b"hello\n"),
            ("pass_empty_terminal_one_eof", ["--pass"], b"\x04", b""),
            ("stdin_thrice_terminal_one_eof", ["-", "-", "-"], b"\x04", b"-: not JPEG\n" * 3)]:
        with terminal() as (master, slave):
            proc = popen(args, stdin=slave, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            os.write(master, keys)
            status = finish(proc)
            out = proc.stdout.read() if status is not None else b""
            check(name, out == want and status == 1,
                  f"got {out!r}, status {status}" + (" (still running after one ^D)" if status is None else ""))


# A raw terminal holding the byte 0xFF, which hangs up once the tool has
# read it: the byte goes out, then the error, status 2. A hangup before a
# read begins would give that read an end instead, so the terminal hangs
# up once the byte is out and the tool is back in its read.
def test_pass_byte_before_hangup():
    with terminal(raw=True) as (master, slave):
        os.write(master, b"\xff")
        arrived = wait_for_unread(slave, 1)
        proc = popen(["--pass"], stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        taken = wait_for_unread(slave, 0)
        passed_on = read_until(proc.stdout.fileno(), b"\xff")
        time.sleep(0.5)
    status = finish(proc)
    out, err = proc.communicate() if status is not None else (b"", b"")
    out = passed_on + out
    check("pass_byte_before_hangup",
          arrived and taken and out == b"\xff" and status == 2 and
          err == b"qor-probe: -: Input/output error\n",
          f"stdout {out!r}, stderr {err!r}, status {status}")


# --pass writes its first byte at once, and tells the verdict before the
# bytes that complete the probe's: on one pipe for both, the order shows.
def test_pass_first_byte_then_verdict():
    proc = popen(["--pass"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    first = send(proc, b"\xff", b"\xff")
    second = send(proc, b"\xd8rest", b"rest")
    proc.stdin.close()
    rest = proc.stdout.read()
    status = finish(proc)
    check("pass_first_byte_then_verdict",
          first == b"\xff" and second == b"-: JPEG\n\xd8rest" and rest == b"" and status == 0,
          f"got {first!r}, then {second!r}, then {rest!r}, status {status}")


# A terminal: "a" then one ^D passes "a" at once; as cat, the next ^D ends.
def test_pass_terminal_byte_at_once():
    with terminal() as (master, slave):
        proc = popen(["--pass"], stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        os.write(master, b"a\x04")
        got = read_until(proc.stdout.fileno(), b"a")
        running = proc.poll() is None
        os.write(master, b"\x04")
        status = finish(proc)
    check("pass_terminal_byte_at_once", got == b"a" and running and status == 1,
          f"got {got!r}, running {running}, status {status}")


# Verdicts on a terminal go out line by line; on a pipe they are gathered
# until the end. Standard input, named second, is held open meanwhile.
def test_terminal_lines():
    with terminal(raw=True) as (master, slave):
        proc = popen(["jpeg", "-"], stdin=subprocess.PIPE, stdout=slave,
                                stderr=subprocess.DEVNULL)
        got = read_until(master, b"jpeg: JPEG\n")
        proc.stdin.close()
        rest = read_until(master, b"-: not JPEG\n")
        status = finish(proc)
    check("terminal_line_at_once",
          got == b"jpeg: JPEG\n" and rest == b"-: not JPEG\n" and status == 1,
          f"got {got!r} while standard input was open, then {rest!r}, status {status}")
    proc = popen(["jpeg", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    early = select.select([proc.stdout], [], [], 1.0)[0]
    proc.stdin.close()
    out = proc.stdout.read()
    status = finish(proc)
    check("pipe_lines_batched",
          not early and out == b"jpeg: JPEG\n-: not JPEG\n" and status == 1,
          f"a line came early: {bool(early)}, got {out!r}, status {status}")


# A list from a slow producer gets its answers as it goes, with or
# without workers.
def test_list_answered_as_it_goes():
    for jobs in ["1", "2"]:
        proc = popen(["-j", jobs, "--files0-from=-"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        got = send(proc, b"jpeg\0", b"jpeg: JPEG\n")
        more = send(proc, b"png\0", b"png: not JPEG\n")
        proc.stdin.close()
        rest = proc.stdout.read()
        status = finish(proc)
        check(f"list_answered_as_it_goes_jobs_{jobs}",
              got == b"jpeg: JPEG\n" and more == b"png: not JPEG\n" and rest == b"" and status == 1,
              f"got {got!r}, then {more!r}, then {rest!r}, status {status}")


# A terminal among the files is not read.
def test_terminal_not_read():
    with terminal() as (master, slave):
        name = os.ttyname(slave)
        proc = popen([name, "jpeg"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        status = finish(proc)
        out, err = proc.communicate() if status is not None else (b"", b"")
    check("terminal_not_read",
          status == 2 and out == b"jpeg: JPEG\n" and
          err == f"qor-probe: {name}: not read: a character device (-s reads it)\n".encode(),
          f"stdout {out!r}, stderr {err!r}, status {status}")


# --progress on a terminal: a line of the files done of those named, their
# rate, the bytes read under --check and the time left, drawn at most four
# times a second and cleared at the end. A FILE from a pipe that stays
# quiet a while lets a draw come. On standard error alone, or with the
# verdicts on the same terminal, taken off for each of their lines.
# A draw of the progress line: a carriage return, the line, and erase to its end.
DRAW = re.compile(rb"\r([^\r\x1b]+)\x1b\[K")


def test_progress_on_terminal():
    draw = DRAW
    whole = read("whole")
    for verdicts_too in [False, True]:
        with terminal(raw=True) as (master, slave):
            read_end, write_end = os.pipe()
            started = time.monotonic()
            proc = popen(
                ["--check", "--progress", "whole", "whole", f"/dev/fd/{read_end}", "whole"],
                stdin=subprocess.DEVNULL, stdout=slave if verdicts_too else subprocess.PIPE,
                stderr=slave, pass_fds=[read_end])
            os.close(read_end)
            time.sleep(0.6)
            os.write(write_end, whole)
            os.close(write_end)
            out = b"" if verdicts_too else proc.stdout.read()
            status = finish(proc)
            elapsed = time.monotonic() - started
            lines = (b"whole: JPEG\n" * 2 + f"/dev/fd/{read_end}: JPEG\n".encode() +
                     b"whole: JPEG\n")
            screen = read_until(master, lines if verdicts_too else b"\r\x1b[K", 10)
        draws = draw.findall(screen)
        last_clear = screen.rfind(b"\r\x1b[K")
        check(f"progress_on_terminal{'_with_verdicts' if verdicts_too else ''}",
              status == 0 and (screen if verdicts_too else out + screen).count(b"JPEG") == 4 and
              draw.sub(b"", screen).replace(b"\r\x1b[K", b"") == (lines if verdicts_too else b"") and
              (verdicts_too or out == lines) and last_clear >= 0 and
              not draw.search(screen, last_clear + 4) and
              any(re.fullmatch(rb"\d of 4 files, \d+/s, \d\.\d KiB read, \d:\d\d left", d)
                  for d in draws) and
              len(set(draws)) <= elapsed / 0.25 + 1,
              f"status {status}, stdout {out!r}, terminal {screen!r} in {elapsed:.2f} s")


# However quickly the files come, at most four draws a second: names fed
# for a second through a list, as fast as they are taken.
def test_progress_draws_at_most_four_a_second():
    draw = DRAW
    with terminal(raw=True) as (master, slave):
        proc = popen(["--progress", "--files0-from=-"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=slave)
        drawn = []
        reader = threading.Thread(target=lambda: drawn.append(read_until(master, b"\r\x1b[K", 30)))
        reader.start()
        started = time.monotonic()
        while time.monotonic() - started < 1:
            proc.stdin.write(b"whole\0" * 100)
            proc.stdin.flush()
        proc.stdin.close()
        status = finish(proc)
        elapsed = time.monotonic() - started
        reader.join()
    draws = draw.findall(drawn[0])
    check("progress_draws_at_most_four_a_second",
          status == 0 and 1 <= len(draws) <= elapsed / 0.25 + 1,
          f"status {status}, {len(draws)} draws in {elapsed:.2f} s")


# A list cut off by a read error: a terminal that hangs up after "png\0text"
# fails the read after them. "text" may be the start of a longer name, and
# is not probed; the error is told in its place.
def test_list_read_error_drops_cut_name():
    for jobs in ["1", "2"]:
        master, slave = pty.openpty()
        tty.setraw(slave)
        os.write(slave, b"png\0text")
        os.close(slave)
        proc = popen(["-j", jobs, "-Lz", "--files0-from=-"], stdin=master,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        status = finish(proc)
        out, err = proc.communicate() if status is not None else (b"", b"")
        os.close(master)
        check(f"list_read_error_drops_cut_name_jobs_{jobs}",
              status == 2 and out == b"png\0" and err == b"qor-probe: -: Input/output error\n",
              f"stdout {out!r}, stderr {err!r}, status {status}")


# The tool's own standard output and error, pipes handed over by name, are
# not read: reading them would wait for its own lines.
def test_own_output_not_read():
    proc = popen(["/dev/fd/1", "jpeg", "/dev/fd/2"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    status = finish(proc, 10)
    out, err = proc.communicate() if status is not None else (b"", b"")
    why = b"not read: the output of qor-probe itself\n"
    check("own_output_not_read",
          status == 2 and out == b"jpeg: JPEG\n" and
          err == b"qor-probe: /dev/fd/1: " + why + b"qor-probe: /dev/fd/2: " + why,
          f"stdout {out!r}, stderr {err!r}, status {status}")


# The probe reads one buffer of a file, not the file: a terabyte of sparse
# file is answered at once (a full read would take hours); natively,
# strace shows each file gets exactly one read(2), whatever its size, from
# 2 bytes to a terabyte. (Under an emulator it would show the emulator's
# reads.)
def test_sparse_terabyte_one_read():
    write("sparse", b"\xff\xd8")
    os.truncate(os.path.join(S.work, "sparse"), 1 << 40)
    judge(run("sparse", timeout=60), 0, b"sparse: JPEG\n")
    if not S.strace:
        return
    trace = os.path.join(S.work, "trace")
    run("-q two big_jpeg sparse", prefix=[S.strace, "-e", "trace=openat,read,close", "-o", trace])
    reads, fd, name = {}, None, None
    for line in open(trace):
        opened = re.match(r'openat\(.*"(two|big_jpeg|sparse)".*= (\d+)$', line)
        if opened:
            name, fd = opened.group(1), opened.group(2)
            reads[name] = 0
        elif fd and line.startswith(f"read({fd},"):
            reads[name] += 1
        elif fd and line.startswith(f"close({fd})"):
            fd = None
    assert reads == {"two": 1, "big_jpeg": 1, "sparse": 1}, reads


# The bundled samples say what the README says they do.
def test_samples():
    judge(run("ring.jpg ring.png note.txt empty one-byte-ff", cwd=S.samples), 1,
          b"ring.jpg: JPEG\nring.png: not JPEG\nnote.txt: not JPEG\nempty: not JPEG\none-byte-ff: not JPEG\n")


# The walk (-r, -R): every mode gives the files in the walk's order, as
# named one by one: byte order of each folder's entries, a folder's files
# where its name falls ("a" before "a.jpg"), depth first.
WALK_MODES = ["", "--recursive", "--check", "-l", "-L", "-z", "-lz", "-q"]


@pytest.mark.parametrize("mode", WALK_MODES)
def test_walk_mode(mode):
    recursive = [] if mode == "--recursive" else ["-r"]
    same(run([*words(mode), *recursive, "t"]), run([*words(mode), *WALK_ORDER]))


# A folder named with a trailing slash keeps one slash; with no FILE the
# working folder is walked, its files named without "./".
def test_walk_names():
    same(run("-r t/"), run(WALK_ORDER))
    cwd = os.path.join(S.work, "t")
    same(run("-r", cwd=cwd), run([n[2:] for n in WALK_ORDER], cwd=cwd))


# Without -r a folder is told as one; with -r standard input is still
# "-"; a folder named in a list is walked too.
def test_walk_and_others():
    judge(run("t"), 2, b"", "^qor-probe: t: Is a directory$", 1)
    judge(run("-r - t/a/deep", input=JPEG), 1, b"-: JPEG\nt/a/deep/d.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\n")
    judge(run("-r --files0-from=-", input=b"t/a/deep\0t/_top\0"), 1,
          b"t/a/deep/d.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\nt/_top: JPEG\n")


# Links: -r follows those named only, -R every one; a loop is an error
# line, and the walk goes on. A FIFO met in a folder is skipped without a
# word, and so is a socket; named, a FIFO keeps its line. A link to
# nothing, under -R, is probed.
def test_links():
    write("l/real/r.jpg", JPEG)
    for target, link in [("real", "l/link_dir"), ("real/r.jpg", "l/link_file"), ("..", "l/real/up"),
                         ("missing", "l/nothing")]:
        os.symlink(target, os.path.join(S.work, link))
    fifo("l/real/fifo")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(os.path.join(S.work, "l/real/socket"))
    judge(run("-r l", timeout=20), 0, b"l/real/r.jpg: JPEG\n")
    judge(run("-r l/link_dir", timeout=20), 0, b"l/link_dir/r.jpg: JPEG\n")
    got = run("-R l", timeout=20)
    judge(got, 2, b"l/link_dir/r.jpg: JPEG\nl/link_file: JPEG\nl/real/r.jpg: JPEG\n",
          "^qor-probe: l/link_dir/up: recursive directory loop$", 3)
    assert re.search(rb"^qor-probe: l/nothing: No such file or directory$", got.err, re.M), got
    assert re.search(rb"^qor-probe: l/real/up: recursive directory loop$", got.err, re.M), got
    judge(run("-r l/real/fifo l/real", timeout=20), 2, b"l/real/r.jpg: JPEG\n",
          "^qor-probe: l/real/fifo: not read: a FIFO", 1)


# The options of the walk, refused with --pass, and abbreviated as GNU's.
WALK_OPTIONS = [
    ('pass_refuses_recursive', 2, b'', '^qor-probe: -r cannot be combined with --pass$', '--pass -r'),
    ('pass_refuses_dereference', 2, b'', '^qor-probe: -R cannot be combined with --pass$', '--pass -R'),
    ('pass_refuses_one_file_system', 2, b'', '^qor-probe: -x cannot be combined with --pass$', '--pass -x'),
    ('pass_refuses_filters', 2, b'', '^qor-probe: --include, --exclude and --exclude-dir cannot be',
     '--pass --exclude=a'),
    ('pattern_missing', 2, b'', "^qor-probe: option needs a value: '--include'$", '-r t --include'),
    ('abbreviated', 1, b't/a/deep/deeper/z.jpg\n', '', '--recur -l --exclude-d=b* t/a/deep'),
]


# The filters, as grep has them: the last pattern that matches decides,
# with none the first decides; a named FILE is matched by each tail of its
# name after a slash.
FILTERS = [
    ('include', 0, b't/a/1.jpg\nt/a/deep/deeper/z.jpg\n', '-l -r --include=*.jpg t/a'),
    ('exclude', 1, b't/a/2.png\nt/a/deep/d.png\n', '-L -r --exclude=*.jpg t/a'),
    ('include_then_exclude', 0, b't/a/deep/deeper/z.jpg\n', '-l -r --include=*.jpg --exclude=1* t/a'),
    ('exclude_then_include', 1, b't/a/1.jpg\nt/a/deep/deeper/z.jpg\n', '-l -r --exclude=*.jpg --include=*.jpg t/a'),
    ('exclude_first_keeps_others', 1, b't/a/1.jpg: JPEG\nt/a/2.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\n',
     '-r --exclude=d.* t/a'),
    ('exclude_dir', 1, b't/a/1.jpg: JPEG\nt/a/2.png: not JPEG\n', '-r --exclude-dir=deep t/a'),
    ('exclude_dir_named', 1, b't/_top: JPEG\nt/a/deep/d.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\n',
     '-r --exclude-dir=a t/_top t/a t/a/deep'),
    ('exclude_dir_named_tail', 0, b't/_top: JPEG\n', '-r --exclude-dir=deep t/_top t/a/deep'),
    ('named_tail', 1, b't/Z.png: not JPEG\n', '--exclude=a.jpg t/a.jpg t/Z.png'),
    ('named_tail_with_slash', 1, b't/Z.png: not JPEG\n', '--exclude=t/a.jpg t/a.jpg t/Z.png'),
    ('named_whole_only', 0, b't/a.jpg: JPEG\n', '--exclude=a t/a.jpg'),
    ('include_hidden', 0, b't/.hidden/h.jpg\n', '-l -r --include=h* t'),
    # A folder's pattern with trailing slashes matches the folder, as grep
    # strips them.
    ('exclude_dir_slash', 1, b't/a/1.jpg: JPEG\nt/a/2.png: not JPEG\n', '-r --exclude-dir=deep/ t/a'),
    ('exclude_dir_slashes', 1, b't/a/1.jpg: JPEG\nt/a/2.png: not JPEG\n', '-r --exclude-dir=deep// t/a'),
    ('exclude_dir_slash_named', 0, b't/_top: JPEG\n', '-r --exclude-dir=deep/ t/_top t/a/deep'),
]


@pytest.mark.parametrize("name, status, out, err, args", WALK_OPTIONS, ids=[c[0] for c in WALK_OPTIONS])
def test_walk_option(name, status, out, err, args):
    judge(run(args), status, out, err)


@pytest.mark.parametrize("name, status, out, args", FILTERS, ids=[c[0] for c in FILTERS])
def test_filter(name, status, out, args):
    judge(run(args), status, out)


# A walk that finds nothing to probe selects nothing, as grep's does:
# status 1 (a FILE in trouble still makes it 2), under workers too.
NOTHING_FOUND = [
    ("empty_folder", 1, b"", "", "-r t/empty"),
    ("empty_folder_jobs", 1, b"", "", "-j 2 -r t/empty"),
    ("empty_folder_quiet", 1, b"", "", "-q -r t/empty"),
    ("empty_folder_check", 1, b"", "", "--check -r t/empty"),
    ("empty_folder_with_jpeg", 1, b"", "", "-l -r t/empty"),
    ("all_filtered", 1, b"", "", "-r --include=*.none t"),
    ("all_filtered_jobs", 1, b"", "", "-j 3 -r --exclude=* t"),
    ("all_folders_excluded", 1, b"", "", "-r --exclude-dir=* t"),
    ("empty_folder_and_missing", 2, b"", "^qor-probe: missing: No such file or directory$", "-r t/empty missing"),
    ("empty_folder_json", 1, b'{"counts":{"jpeg":0,"not jpeg":0,"error":0}}\n', "", "--json -r t/empty"),
]


@pytest.mark.parametrize("name, status, out, err, args", NOTHING_FOUND, ids=[c[0] for c in NOTHING_FOUND])
def test_walk_finds_nothing(name, status, out, err, args):
    judge(run(args), status, out, err)


# An unreadable folder is an error line, and the walk goes on.
@pytest.mark.parametrize("jobs", ["1", "3"])
def test_unreadable_folder(jobs):
    if not os.path.exists(os.path.join(S.work, "u")):
        write("u/open/o.jpg", JPEG)
        write("u/closed/c.jpg", JPEG)
        for d in ["u", "u/open", "u/open/o.jpg"]:
            os.chmod(os.path.join(S.work, d), 0o755)
        os.chmod(os.path.join(S.work, "u/closed"), 0)
    user, tool = as_other_user(["ASAN_OPTIONS=detect_leaks=0"])
    judge(run(["-j", jobs, "-r", "u"], prefix=user, tool=tool), 2, b"u/open/o.jpg: JPEG\n",
          "^qor-probe: u/closed: Permission denied$", 1)


# A tree deeper than the descriptors the tool may hold is walked whole:
# each folder is read and closed as it is entered, with or without workers.
@pytest.mark.parametrize("jobs", ["1", "3"])
def test_walk_deeper_than_descriptors(jobs):
    deep = os.path.join("deep_tree", *["d"] * 40)
    if not os.path.exists(os.path.join(S.work, deep)):
        write(os.path.join(deep, "z.jpg"), JPEG)
        write("deep_tree/a.jpg", JPEG)
    judge(shell('ulimit -n 20 && jobs=$1 && shift && exec "$@" -r -j "$jobs" deep_tree', jobs), 0,
          f"deep_tree/a.jpg: JPEG\n{deep}/z.jpg: JPEG\n".encode())


# -x: a folder on another file system is not entered. A link to a folder
# in /dev/shm, its own file system, stands for a mount point.
def test_one_file_system():
    try:
        other = tempfile.mkdtemp(dir="/dev/shm")
    except OSError:
        pytest.skip("no /dev/shm")
    try:
        if os.stat(other).st_dev == os.stat(S.work).st_dev:
            pytest.skip("no other file system in /dev/shm")
        with open(os.path.join(other, "far.jpg"), "wb") as f:
            f.write(JPEG)
        write("x/near.jpg", JPEG)
        os.symlink(other, os.path.join(S.work, "x/mount"))
        judge(run("-R -x x"), 0, b"x/near.jpg: JPEG\n")
        judge(run("-R x"), 0, b"x/mount/far.jpg: JPEG\nx/near.jpg: JPEG\n")
    finally:
        shutil.rmtree(other)


# -j: a tree big enough for workers, with files of every kind and error
# lines among them, is told as -j 1 tells it, stdout and stderr together too.
@pytest.fixture(scope="module")
def worker_tree():
    for i in range(1, 31):
        os.makedirs(os.path.join(S.work, f"w/d{i}/sub"))
        for j in range(1, 13):
            kind = (i + j) % 4
            if kind == 0:
                write(f"w/d{i}/f{j}", PNG)
            elif kind == 1:
                write(f"w/d{i}/sub/e{j}", b"")
            else:
                write(f"w/d{i}/f{j}", JPEG)
        if i % 7 == 0:
            os.symlink("..", os.path.join(S.work, f"w/d{i}/sub/loop"))
    serial = run("-R -j 1 w")
    assert serial.status == 2 and serial.err.count(b"\n") == 4, serial.err
    return serial, run("-R -j 1 w", stderr=subprocess.STDOUT).out


@pytest.mark.parametrize("jobs", ["2", "4", "0"])
def test_walk_jobs(worker_tree, jobs):
    serial, both = worker_tree
    same(run(["-R", "-j", jobs, "w"]), serial)
    same(run(["-R", "-j", jobs, "w"], stderr=subprocess.STDOUT).out, both)


# -j: workers read the folders ahead of the walk. Folders of very
# different sizes (empty, one file, one whose names fill more than a
# worker can hand back, which the walk reads itself), files beside the
# folders they sort around, excluded folders, and a folder that cannot be
# opened, after more files than a chunk holds, are told as -j 1 tells them.
@pytest.fixture(scope="module")
def uneven_tree():
    long_tail = "x" * 60
    for i in range(1500):
        write(f"v/big/f{i:04d}{long_tail}", JPEG if i % 3 else PNG)
    for i in range(40):
        for j in range(100 if i == 20 else i):
            write(f"v/small/d{i:02d}/f{j}", PNG if j % 2 else JPEG)
        write(f"v/small/d{i:02d}/sub/deeper/z.jpg", JPEG)
        write(f"v/small/d{i:02d}.jpg", JPEG)
        write(f"v/small/d{i:02d}/skip/s.jpg", JPEG)
    os.makedirs(os.path.join(S.work, "v/empty"))
    for d in ["v", "v/small", "v/small/d20"]:
        os.chmod(os.path.join(S.work, d), 0o755)
    os.chmod(os.path.join(S.work, "v/small/d20/sub"), 0)
    return as_other_user(["ASAN_OPTIONS=detect_leaks=0"])


UNEVEN_ARGS = ["-r v", "-r --exclude-dir=skip --include=*1* v", "-r --json v/small v/big/f0001" + "x" * 60]


@pytest.mark.parametrize("args", UNEVEN_ARGS)
def test_walk_jobs_uneven(uneven_tree, args):
    user, tool = uneven_tree
    serial = run(["-j", "1", *words(args)], prefix=user, tool=tool, stderr=subprocess.STDOUT)
    assert serial.status == 2 and b"v/small/d20/sub" in serial.out, serial
    for jobs in ["3", "8"]:
        same(run(["-j", jobs, *words(args)], prefix=user, tool=tool, stderr=subprocess.STDOUT), serial)


# Workers killed during a walk leave their chunks to the parent: one waits
# for a FIFO's writer (-s), named first, when they are killed.
def test_walk_workers_killed(worker_tree):
    fifo("fifo")
    proc = subprocess.Popen([*S.tool, "-s", "-R", "-j", "4", "fifo", "w"], cwd=S.work, stdout=PIPE, stderr=PIPE)
    kill_workers(proc.pid)
    with writer(os.path.join(S.work, "fifo"), [b"\xff\xd8"]):
        out, err = proc.communicate(timeout=20)
    judge(Run(proc.returncode, out, err), 2, b"fifo: JPEG\n" + worker_tree[0].out, "recursive directory loop$", 4)


# --check at the edges of its read piece: whole images one byte short of a
# piece, a piece long and a byte over, and of two pieces; the same cut
# short of the end-of-image marker, and with bytes after it. Each way in
# gives the lines that the files named one by one give.
EDGE_SIZES = [PIECE - 1, PIECE, PIECE + 1, 2 * PIECE - 1, 2 * PIECE, 2 * PIECE + 1]


@pytest.fixture(scope="module")
def piece_images():
    whole = read("whole")
    made = {}
    for size in EDGE_SIZES:
        data = image(size, whole)
        made[size] = [write(f"piece/{size}/a_whole", data), write(f"piece/{size}/b_cut", data[:-2]),
                      write(f"piece/{size}/c_trailing", data + b"xy"),
                      write(f"piece/{size}/d_past", data + b"x" * (PIECE - 5))]
    return made


def piece_lines(names):
    said = {"a_whole": "JPEG", "b_cut": "truncated JPEG", "c_trailing": "JPEG (2 trailing bytes: other)",
            "d_past": f"JPEG ({PIECE - 5} trailing bytes: other)"}
    return "".join(f"{n}: {said[n.rsplit('/', 1)[1]]}\n" for n in names).encode()


PIECE_WAYS = ["operands", "operands -j 2", "operands -j 3", "operands -j 8", "list", "list -j 2", "walk", "walk -j 3"]


@pytest.mark.parametrize("way", PIECE_WAYS)
@pytest.mark.parametrize("size", EDGE_SIZES)
def test_check_at_piece_edges(piece_images, size, way):
    names = piece_images[size]
    how, _, jobs = way.partition(" ")
    args = ["--check", "--trailing", *words(jobs)]
    if how == "list":
        write("piece_list", b"".join(n.encode() + b"\0" for n in names))
        got = run([*args, "--files0-from=piece_list"])
    elif how == "walk":
        got = run([*args, "-r", f"piece/{size}"])
    else:
        got = run([*args, *names])
    judge(got, 1, piece_lines(names))


# Standard input named twice under --check, with an image of about a piece
# or two first: the first check reads it to its end, from a pipe or a
# file, through what follows the image (another image, one cut short, a
# PNG's bytes), and the second, by "-" or by /dev/stdin, finds nothing.
@pytest.mark.parametrize("second", ["-", "/dev/stdin"])
@pytest.mark.parametrize("source", ["pipe", "file"])
@pytest.mark.parametrize("size", EDGE_SIZES)
def test_check_stdin_twice_past_a_piece(piece_images, size, source, second):
    first = read(piece_images[size][0])
    for after, verdict, follows in [(read("whole"), "whole", ',"kind":"jpeg"},"images":2'),
                                    (read("cut"), "truncated", None), (PNG, "whole", ',"kind":"other"}')]:
        data = first + after
        if source == "pipe":
            got = run(["--check", "--json", "-", second], input=data)
            size_field = "null"
        else:
            write("stdin_twice", data)
            with open(os.path.join(S.work, "stdin_twice"), "rb") as f:
                got = run(["--check", "--json", "-", second], stdin=f)
            size_field = str(len(data))
        told = f',"end":{len(first)},"trailing":{{"size":{len(after)}{follows}' if follows else ""
        counts = {"whole": 0, "truncated": 0, "corrupt": 0, "not jpeg": 1, "error": 0}
        counts[verdict] += 1
        judge(got, 1,
              f'{{"path":"-","verdict":"{verdict}","size":{size_field}{told}}}\n'
              f'{{"path":"{second}","verdict":"not jpeg","size":{size_field}}}\n'
              f'{{"counts":{json.dumps(counts, separators=(",", ":"))}}}\n'.encode())
        lines = {"whole": "JPEG", "truncated": "truncated JPEG"}
        judge(run(["--check", "-", second], input=data), 1, f"-: {lines[verdict]}\n{second}: not JPEG\n".encode())


# --trailing with -l, -L and -z: the names alone, chosen by the verdict as
# without --trailing; the trailing bytes do not make a file other than JPEG.
TRAILING_SELECTIONS = [
    ("-l", 1, b"whole\ntrailing\ntrailing1\n"),
    ("-L", 1, b"cut\nbroken\npng\n"),
    ("-lz", 1, b"whole\0trailing\0trailing1\0"),
    ("-Lz", 1, b"cut\0broken\0png\0"),
    ("-q", 1, b""),
]


@pytest.mark.parametrize("selection, status, out", TRAILING_SELECTIONS)
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_trailing_with_selection(selection, status, out, jobs):
    names = "whole trailing trailing1 cut broken png"
    judge(run(f"--check --trailing -j {jobs} {selection} {names}"), status, out)
    judge(run(f"--check -j {jobs} {selection} {names}"), status, out)


# Every control byte, DEL, a backslash and bytes that are not UTF-8, in a
# name, through every output mode and way in: a line's name escapes a
# newline, a carriage return and a backslash, and starts with a backslash
# then; -z writes the name as it is; JSON gives it back byte for byte.
CONTROL_BYTES = [*range(0x01, 0x20), 0x7F, 0x5C, 0x80, 0xFF]


def control_name(byte):
    return b"ctl %02x\x20%c end" % (byte, byte)


def line_name(name):
    escaped = name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
    return (b"\\" if escaped != name else b"") + escaped


@pytest.fixture(scope="module")
def control_names():
    names = []
    for i, byte in enumerate(CONTROL_BYTES):
        name = control_name(byte)
        data = [read("trailing"), PNG, read("cut")][i % 3]
        write(os.fsdecode(b"ctl/" + name), data)
        names.append(b"ctl/" + name)
    names.sort()
    write("ctl_list", b"".join(n + b"\0" for n in names))
    return names


def control_model(names, mode):
    """What each mode writes for the files in ctl/: trailing (a JPEG with
    three bytes after it), a PNG, and a JPEG cut short."""
    kinds = {}
    for i, byte in enumerate(CONTROL_BYTES):
        kinds[b"ctl/" + control_name(byte)] = ["trailing", "png", "cut"][i % 3]
    check = "--check" in mode
    text = {"trailing": "JPEG (3 trailing bytes: other)" if "--trailing" in mode else "JPEG",
            "png": "not JPEG", "cut": "truncated JPEG" if check else "JPEG"}
    out = b""
    for name in names:
        jpeg = kinds[name] == "trailing" or (kinds[name] == "cut" and not check)
        end = b"\0" if "z" in mode.replace("--check", "").replace("--trailing", "") else b"\n"
        if "-l" in mode or "-L" in mode:
            if jpeg == ("-l" in mode):
                out += (name if end == b"\0" else line_name(name)) + end
        else:
            out += (name if end == b"\0" else line_name(name)) + b": " + text[kinds[name]].encode() + end
    return out


CONTROL_MODES = ["", "-l", "-L", "-z", "-lz", "-Lz", "--check --trailing", "--check --trailing -L"]
CONTROL_WAYS = ["operands", "operands -j 2", "operands -j 5", "list", "list -j 3", "walk", "walk -j 2"]


def control_run(way, mode, names):
    how, _, jobs = way.partition(" ")
    args = [*words(mode), *words(jobs)]
    if how == "list":
        return run([*args, "--files0-from=ctl_list"])
    if how == "walk":
        return run([*args, "-r", "ctl"])
    return run([*args, "--", *names])


@pytest.mark.parametrize("way", CONTROL_WAYS)
@pytest.mark.parametrize("mode", CONTROL_MODES)
def test_control_bytes_in_names(control_names, mode, way):
    got = control_run(way, mode, control_names)
    assert got.err == b"", got
    same(got.out, control_model(control_names, mode))


@pytest.mark.parametrize("way", CONTROL_WAYS)
@pytest.mark.parametrize("mode", ["--json", "--json --check --trailing"])
def test_control_bytes_in_json(control_names, mode, way):
    got = control_run(way, mode, control_names)
    assert got.err == b"" and got.status == 1, got
    records = [json.loads(line) for line in got.out.split(b"\n")[:-1]]
    assert [os.fsencode(r["path"]) for r in records[:-1]] == control_names, records
    assert all(r["verdict"] for r in records[:-1])


# The error line of a name with each byte: escaped as a verdict's line is,
# from a worker as from the parent.
@pytest.mark.parametrize("jobs", ["1", "3"])
def test_control_bytes_in_errors(jobs):
    names = [b"gone/" + control_name(byte) for byte in CONTROL_BYTES]
    got = run(["-j", jobs, "--", *names])
    assert got.status == 2 and got.out == b"", got
    same(got.err, b"".join(error_line(n, b"No such file or directory") for n in names))


def error_line(name, why):
    escaped = line_name(name)
    if escaped == name:
        return b"qor-probe: " + name + b": " + why + b"\n"
    return b"\\qor-probe: " + escaped[1:] + b": " + why + b"\n"


# Names longer than a worker's slot, than a path may be, and than the
# output buffer, at every -j, as operands and from a list: the lines of
# -j 1. A real file's name near the longest path opens.
@pytest.fixture(scope="module")
def long_names():
    deep = "/".join(["d" * 200] * 19)
    write(deep + "/" + "f" * 150, JPEG)
    names = [deep + "/" + "f" * 150, "jpeg", "m" * 5000, "png", "n" * 20000 + "\n", "o" * 70000, "jpeg",
             "p" * 131000]
    return names


@pytest.mark.parametrize("jobs", ["1", "2", "3", "8", "0"])
def test_long_names(long_names, jobs):
    want_err = b"".join(error_line(n.encode(), b"File name too long") for n in long_names if len(n) > 4096)
    want_out = b"%s: JPEG\njpeg: JPEG\npng: not JPEG\njpeg: JPEG\n" % long_names[0].encode()
    same(run(["-j", jobs, *long_names]), Run(2, want_out, want_err))
    # From a list, with one past what an argument may be.
    listed = [*long_names, "q" * 200000, "two"]
    got = run(["-j", jobs, "--files0-from=-"], input=b"".join(n.encode() + b"\0" for n in listed))
    same(got, Run(2, want_out + b"two: JPEG\n",
                  want_err + error_line(b"q" * 200000, b"File name too long")))


# A read that fails midway through an image: a raw terminal that hangs up
# after the first bytes, read by "-" and /dev/stdin; the error, not a
# verdict, in every mode of the check. The probe needs only the first
# bytes, and answers.
MIDWAY_MODES = [
    ("--check -", 2, b"", "qor-probe: -: Input/output error\n"),
    ("--check /dev/stdin", 2, b"", "qor-probe: /dev/stdin: Input/output error\n"),
    ("--check -L -", 2, b"", "qor-probe: -: Input/output error\n"),
    ("--check --trailing -", 2, b"", "qor-probe: -: Input/output error\n"),
    ("--check --json -", 2, b'{"path":"-","verdict":"error","error":"Input/output error"}\n'
     b'{"counts":{"whole":0,"truncated":0,"corrupt":0,"not jpeg":0,"error":1}}\n', ""),
    ("-", 0, b"-: JPEG\n", ""),
]


@pytest.mark.parametrize("args, status, out, err", MIDWAY_MODES)
def test_read_fails_midway_terminal(args, status, out, err):
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.write(slave, image(6000, read("whole"))[:3000])
    os.close(slave)
    try:
        got = run(args, stdin=master, timeout=20)
    finally:
        os.close(master)
    same(got, Run(status, out, err.encode()))


# A read that fails midway through a file past a piece or two: a shim
# preloaded into the tool (natively) fails the reads of a file named
# ".fail-at-N" at offset N, as a bad sector does. Named, listed, walked,
# from workers and on standard input, --check tells the error in the
# file's place, and goes on to the next.
FAIL_AT = [PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 7]


@pytest.mark.parametrize("way", ["operands", "operands -j 2", "list -j 3", "walk", "stdin", "stdin twice"])
@pytest.mark.parametrize("offset", FAIL_AT)
def test_read_fails_midway_file(options, offset, way):
    shim = os.path.abspath(options.fail_read) if options.fail_read else None
    if not shim or S.emulated:
        pytest.skip("the shim is preloaded natively only")
    if any(c in shim for c in " :"):
        # LD_PRELOAD splits its list at spaces and colons: a build folder
        # whose path holds one lends the shim through a copy.
        shutil.copy(shim, os.path.join(S.work, "fail_read.so"))
        shim = os.path.join(S.work, "fail_read.so")
    folder = f"failing/{offset}"
    name = write(f"{folder}/a.fail-at-{offset}", image(3 * PIECE, read("whole")))
    write(f"{folder}/b", read("whole"))
    env = ["env", f"LD_PRELOAD={shim}", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"]
    how, _, jobs = way.partition(" ")
    lines = f"qor-probe: {name}: Input/output error\n".encode()
    if how == "stdin":
        with open(os.path.join(S.work, name), "rb") as f:
            got = run(["--check", "-", *(["-"] if jobs else []), f"{folder}/b"], stdin=f, prefix=env)
        lines = b"qor-probe: -: Input/output error\n" * (2 if jobs else 1)
    elif how == "list":
        write("failing_list", f"{name}\0{folder}/b\0".encode())
        got = run(["--check", *words(jobs), "--files0-from=failing_list"], prefix=env)
    elif how == "walk":
        got = run(["--check", "-r", folder], prefix=env)
    else:
        got = run(["--check", *words(jobs), name, f"{folder}/b"], prefix=env)
    same(got, Run(2, f"{folder}/b: JPEG\n".encode(), lines))


# The deep check decodes the scans: an image whose scan ends early but
# whose markers are whole is whole to the structure check and corrupt to
# the deep one, which tells in JSON how much of it decoded. --check and
# --check=structure are the same check.
@pytest.fixture(scope="module")
def scan_short():
    whole = read("whole")
    sos = whole.index(b"\xff\xda")
    start = sos + 2 + int.from_bytes(whole[sos + 2:sos + 4], "big")
    return write("scan_short", whole[:start] + whole[start:(start + len(whole)) // 2] + b"\xff\xd9")


CHECK_LEVELS = [
    ("--check", 1, b"whole: JPEG\nscan_short: JPEG\ncut: truncated JPEG\nbroken: corrupt JPEG\npng: not JPEG\n"),
    ("--check=structure", 1,
     b"whole: JPEG\nscan_short: JPEG\ncut: truncated JPEG\nbroken: corrupt JPEG\npng: not JPEG\n"),
    ("--check=deep", 1,
     b"whole: JPEG\nscan_short: corrupt JPEG\ncut: truncated JPEG\nbroken: corrupt JPEG\npng: not JPEG\n"),
]


@pytest.mark.parametrize("way", ["operands", "operands -j 2", "list", "walk"])
@pytest.mark.parametrize("level, status, out", CHECK_LEVELS, ids=[c[0] for c in CHECK_LEVELS])
def test_check_levels(scan_short, level, status, out, way):
    names = ["whole", "scan_short", "cut", "broken", "png"]
    how, _, jobs = way.partition(" ")
    if how == "list":
        write("levels_list", b"".join(n.encode() + b"\0" for n in names))
        got = run([level, "--files0-from=levels_list"])
    elif how == "walk":
        for i, n in enumerate(names):
            write(f"levels/{i}{n}", read(n))
        got = run([level, "-r", "levels"])
        out = b"".join(b"levels/%d%s" % (i, line) for i, line in enumerate(out.splitlines(True)))
    else:
        got = run([level, *words(jobs), *names])
    judge(got, status, out)


def test_check_deep_json(scan_short):
    got = run("--check=deep --json whole scan_short cut")
    assert got.status == 1 and got.err == b"", got
    records = [json.loads(line) for line in got.out.splitlines()]
    assert [r.get("verdict") for r in records[:3]] == ["whole", "corrupt", "truncated"], records
    assert "decoded" not in records[0], records[0]
    for record in records[1:3]:
        decoded = record["decoded"]
        assert list(decoded) == ["mcus", "total", "row", "rows", "scan"], record
        assert 0 <= decoded["mcus"] <= decoded["total"] and decoded["row"] <= decoded["rows"], record
    # The scan that ends early went wrong in its first and only scan, part
    # of the way through.
    decoded = records[1]["decoded"]
    assert decoded["scan"] == 1 and decoded["mcus"] < decoded["total"] and decoded["total"] > 0, records[1]


def test_check_deep_stdin_twice(scan_short):
    judge(run("--check=deep - -", input=read("whole") + read("scan_short")), 1,
          b"-: corrupt JPEG\n-: not JPEG\n")


def test_check_level_unknown():
    judge(run("--check=bogus whole"), 2, b"", "bogus")


# An empty name in a list is an error record whose path is the empty name
# itself (which no file can have), and whose message names the list and
# the entry.
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_json_empty_list_entry(jobs):
    write("entries", b"jpeg\0\0png\0")
    got = run(["--json", "-j", jobs, "--files0-from=entries"])
    assert got.status == 2 and got.err == b"", got
    records = [json.loads(line) for line in got.out.splitlines()]
    assert [r.get("path") for r in records[:3]] == ["jpeg", "", "png"], records
    error = records[1]
    assert error["verdict"] == "error" and list(error) == ["path", "verdict", "error"], error
    assert "entries" in error["error"] and re.search(r"\b2\b", error["error"]), error


# --check reads a file it opens as a read(2) loop does: reads of a piece,
# to the file's size and none past it (no read that finds its end), and
# no seek, no fcntl and no small first read; named, listed, walked and
# with workers. strace shows the reads, so this runs natively only.
@pytest.fixture(scope="module")
def long_image():
    # An end-of-image marker past two reads, with trailing bytes, and cut
    # short of its end.
    data = image(2 * PIECE + 2055, read("whole"))
    write("reads/long.jpg", data)
    write("reads/trailing.jpg", data + bytes(300000))
    write("reads/cut.jpg", data[:-2])
    write("reads/tree/long.jpg", data)
    return data


def calls_on(file, args, **kwargs):
    """The calls of one run on the file's descriptors, as strace follows
    them: "read ASKED GOT", "lseek" and "fcntl"."""
    trace = os.path.join(S.work, "reads/trace")
    run(args, prefix=[S.strace, "-f", "-P", file, "-e", "trace=read,lseek,fcntl", "-o", trace], cwd=os.path.join(S.work, "reads"), **kwargs)
    calls = []
    for line in open(trace):
        read_call = re.match(r"^\d+ +read\(\d+, .*, (\d+)\) += (-?\d+)", line)
        other = re.match(r"^\d+ +(lseek|fcntl)\(", line)
        if read_call:
            calls.append(f"read {read_call.group(1)} {read_call.group(2)}")
        elif other:
            calls.append(other.group(1))
    return calls


P = PIECE
READS = [
    ("named", "long.jpg", [f"read {P} {P}", f"read {P} {P}", "read 2055 2055"], "--check long.jpg"),
    ("trailing_bytes_read_to_the_size", "trailing.jpg", [f"read {P} {P}"] * 4 + ["read 39911 39911"],
     "--check trailing.jpg"),
    ("cut_read_to_its_size", "cut.jpg", [f"read {P} {P}", f"read {P} {P}", "read 2053 2053"], "--check cut.jpg"),
    ("walked", "tree/long.jpg", [f"read {P} {P}", f"read {P} {P}", "read 2055 2055"], "--check -r tree"),
    ("walked_with_workers", "tree/long.jpg", [f"read {P} {P}", f"read {P} {P}", "read 2055 2055"],
     "--check -j 2 -r tree"),
]


@pytest.mark.parametrize("name, file, want, args", READS, ids=[c[0] for c in READS])
def test_check_reads(long_image, name, file, want, args):
    if not S.strace:
        pytest.skip("strace counts the reads natively only")
    assert calls_on(file, args) == want


def test_check_reads_listed(long_image):
    if not S.strace:
        pytest.skip("strace counts the reads natively only")
    calls = calls_on("long.jpg", "--check --files0-from=-", input=b"long.jpg\0")
    assert calls == [f"read {P} {P}", f"read {P} {P}", "read 2055 2055"], calls
    judge(run("--check long.jpg trailing.jpg cut.jpg", cwd=os.path.join(S.work, "reads")), 1,
          b"long.jpg: JPEG\ntrailing.jpg: JPEG\ncut.jpg: truncated JPEG\n")


# --- What follows the image -------------------------------------------------
# The files of tests/jpeg_trailers.py (an MPO, a gain map, a Motion Photo,
# zeros, a zip, a script, the tail of an older image, other bytes, and
# copies cut or broken in what follows the first image), through every way
# in, in every mode: the lines, --trailing's, --reject-trailing's, JSON's
# records and counts, -L's and -lz's names, -q's silence, and the exit
# status.
TRAILED = jpeg_trailers.trailed_files()
TRAILED_NAMES = sorted(TRAILED)
REFUSED_WORDS = {"zip": "a zip archive", "script": "a script", "jpeg-tail": "the tail of an older image",
                 "other": "other bytes", "mp4": "MP4 boxes"}
TRAILED_MODES = ["--check", "--check --trailing", "--check --reject-trailing", "--check --json",
                 "--check --json --reject-trailing", "--check=deep --json --reject-trailing",
                 "--check --reject-trailing -L", "--check --reject-trailing -lz", "--check --reject-trailing -q"]


@pytest.fixture(scope="module")
def trailed():
    for name, file in TRAILED.items():
        write(f"trailed/{name}", file.data)


def trailed_text(file, mode):
    """The words after "NAME: " that the mode gives the file."""
    verdict = jpeg_trailers.verdict_of(file, "--reject-trailing" in mode)
    count = len(file.data) - file.end if file.end is not None else 0
    if verdict == "rejected":
        return f"JPEG followed by {REFUSED_WORDS[file.refused]} ({count} trailing bytes)"
    text = {"whole": "JPEG", "truncated": "truncated JPEG", "corrupt": "corrupt JPEG"}[verdict]
    if "--trailing" in mode and verdict == "whole" and file.kind is not None:
        images = f", {file.images} images" if file.images > 1 else ""
        text += f" ({count} trailing bytes: {file.kind}{images})"
    return text


def trailed_out(shown, files, mode, size=-1):
    """What the mode writes for the files, each shown by its name in shown,
    of size bytes (-1: the file's own, None: no size)."""
    reject = "--reject-trailing" in mode
    verdicts = [jpeg_trailers.verdict_of(file, reject) for file in files]
    if "--json" in mode:
        lines = [json.dumps(jpeg_trailers.record_of(name, file, reject, size), separators=(",", ":"))
                 for name, file in zip(shown, files)]
        counts = {word: verdicts.count(word) for word in ["whole", "truncated", "corrupt", "not jpeg"]}
        if "deep" in mode:
            counts["too large"] = 0
        if reject:
            counts["rejected"] = verdicts.count("rejected")
        counts["error"] = 0
        lines.append(json.dumps({"counts": counts}, separators=(",", ":")))
        # The deep level tells how much of a damaged image decoded.
        out = "".join(line + "\n" for line in lines)
    elif "-q" in mode:
        out = ""
    elif "-L" in mode:
        out = "".join(f"{name}\n" for name, verdict in zip(shown, verdicts) if verdict != "whole")
    elif "-lz" in mode:
        out = "".join(f"{name}\0" for name, verdict in zip(shown, verdicts) if verdict == "whole")
    else:
        out = "".join(f"{name}: {trailed_text(file, mode)}\n" for name, file in zip(shown, files))
    status = 0 if all(verdict == "whole" for verdict in verdicts) else 1
    return status, out.encode()


def without_decoded(out):
    return re.sub(rb',"decoded":\{[^}]*\}', b"", out)


TRAILED_WAYS = ["operands", "operands -j 3", "list", "list -j 2", "list on standard input", "walk",
                "walk -j 4"]


@pytest.mark.parametrize("way", TRAILED_WAYS)
@pytest.mark.parametrize("mode", TRAILED_MODES)
def test_trailed_files(trailed, mode, way):
    names = [f"trailed/{name}" for name in TRAILED_NAMES]
    how, _, jobs = way.partition(" -j ")
    args = [*words(mode), *(["-j", jobs] if jobs else [])]
    if how == "operands":
        got = run([*args, *names])
    elif how == "list":
        write("trailed_list", b"".join(n.encode() + b"\0" for n in names))
        got = run([*args, "--files0-from=trailed_list"])
    elif how == "list on standard input":
        got = run([*args, "--files0-from=-"], input=b"".join(n.encode() + b"\0" for n in names))
    else:
        got = run([*args, "-r", "trailed"])
    status, out = trailed_out(names, [TRAILED[name] for name in TRAILED_NAMES], mode)
    judge(Run(got.status, without_decoded(got.out), got.err), status, out)


# Standard input, from a pipe and from a file, one file a run: read to its
# end; a pipe's record has no size.
@pytest.mark.parametrize("source", ["pipe", "file"])
@pytest.mark.parametrize("mode", TRAILED_MODES)
def test_trailed_standard_input(trailed, mode, source):
    for name in TRAILED_NAMES:
        file = TRAILED[name]
        if source == "pipe":
            got = run([*words(mode), "-"], input=file.data)
        else:
            with open(os.path.join(S.work, "trailed", name), "rb") as f:
                got = run([*words(mode), "-"], stdin=f)
        status, out = trailed_out(["-"], [file], mode, None if source == "pipe" else -1)
        judge(Run(got.status, without_decoded(got.out), got.err), status, out)


def test_trailed_members_of_an_archive(trailed):
    """--archives: each member, the records of its bytes as a file of its own."""
    with tarfile.open(os.path.join(S.work, "trailed.tar"), "w") as tar:
        for name in TRAILED_NAMES:
            tar.add(os.path.join(S.work, "trailed", name), arcname=name)
    probe = run("--archives --check trailed.tar")
    if b"built without libarchive" in probe.err:
        pytest.skip("this qor-probe reads no archives")
    for mode in TRAILED_MODES:
        got = run([*words(mode), "--archives", "trailed.tar"])
        shown = [f"trailed.tar{{{name}}}" for name in TRAILED_NAMES]
        status, out = trailed_out(shown, [TRAILED[name] for name in TRAILED_NAMES], mode)
        if "--json" in mode:
            out = out.replace(b'{"path":"trailed.tar{', b'{"path":"trailed.tar","member":"')
            out = re.sub(rb'"member":"([^"]*)\}"', rb'"member":"\1"', out)
        judge(Run(got.status, without_decoded(got.out), got.err), status, out)


# The deep level's damaged image in what follows: its record tells how much
# of that image decoded.
def test_trailed_deep_damage_is_the_failing_images(trailed):
    got = run("--check=deep --json trailed/gainmap-damaged.jpg")
    record = json.loads(got.out.splitlines()[0])
    assert record["verdict"] == "corrupt" and "decoded" in record, record


def test_reject_trailing_needs_check():
    judge(run("--reject-trailing trailed"), 2, b"", "^qor-probe: --reject-trailing needs --check$")

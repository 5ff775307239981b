# SPDX-License-Identifier: MIT
"""qor-probe --archives: tar (ustar, pax, GNU; plain and compressed) and
zip files read as their members, each member told as the same bytes in a
file of their own are; standard input streamed as an archive; -j across
archives and -r over a tree of shards; names that are not UTF-8; archives
cut short; the deep check. A build without libarchive refuses the option.

Run by ctest beside test_qor_probe.py, with the same options and
--archives-built=yes|no.
"""
import bz2
import gzip
import io
import json
import lzma
import os
import subprocess
import tarfile
import tempfile
import zipfile

import pytest

PIPE = subprocess.PIPE


@pytest.fixture(scope="module")
def tool(options):
    return [os.path.abspath(w) if os.path.exists(w) else w for w in options.tool]


@pytest.fixture(scope="module")
def built(options):
    return options.archives_built != "no"


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory(prefix="qor-archives-test.") as folder:
        yield folder


def run(tool, args, cwd, input=None, env=None):
    proc = subprocess.run([*tool, *args], input=input if input is not None else b"",
                          stdout=PIPE, stderr=PIPE, cwd=cwd, timeout=120, env=env)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture(scope="module")
def images(options):
    """Members of every kind: a whole image, one cut short, one whose first
    marker is broken, one whose scan data is damaged (whole to the
    structure, corrupt to the deep check), one with bytes after its end,
    text, and an empty file."""
    whole = open(os.path.join(options.samples, "ring.jpg"), "rb").read()
    sos = whole.index(b"\xff\xda")
    data = sos + 2 + int.from_bytes(whole[sos + 2:sos + 4], "big")
    return {
        "whole.jpg": whole,
        "cut.jpg": whole[:len(whole) // 2],
        "broken.jpg": b"\xff\xd8\xff\x00" + whole[4:],
        "damaged.jpg": whole[:data + 10] + b"\0" * 40 + whole[data + 50:],
        "trailing.jpg": whole + b"xyz",
        "notes.txt": b"plain text\n",
        "empty": b"",
        "big.jpg": whole[:2] + b"\xff\xfe\xff\xff" + b"c" * 65533 + whole[2:],
    }


# A member's name that is not UTF-8, which tar keeps as its bytes.
RAW_NAME = b"caf\xe9 \xff.jpg"


def members_of(images, raw=True):
    names = [name.encode() for name in images]
    if raw:
        names.append(RAW_NAME)
    return [(name, images.get(name.decode(errors="replace"), images["whole.jpg"])) for name in names]


def tar_bytes(members, fmt=tarfile.PAX_FORMAT, extra=True):
    """A tar file of the members, with a folder and a symbolic link among
    them, which have no bytes to tell."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt, encoding="utf-8",
                      errors="surrogateescape") as tar:
        if extra:
            folder = tarfile.TarInfo("folder")
            folder.type = tarfile.DIRTYPE
            tar.addfile(folder)
        for name, data in members:
            info = tarfile.TarInfo(name.decode("utf-8", "surrogateescape"))
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        if extra:
            link = tarfile.TarInfo("link.jpg")
            link.type = tarfile.SYMTYPE
            link.linkname = "whole.jpg"
            tar.addfile(link)
    return out.getvalue()


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=method) as archive:
        archive.writestr("folder/", b"")
        for name, data in members:
            archive.writestr(name.decode(), data)
    return out.getvalue()


def escaped(name):
    """A name as a line writes it: \\n, \\r and \\\\ escaped."""
    return name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")


def expected(tool, work, archive, members, args):
    """The lines and the status that the members' bytes get, each in a
    file of its own, named as the archive's member."""
    folder = tempfile.mkdtemp(dir=work)
    files = []
    for i, (_, data) in enumerate(members):
        path = os.path.join(folder, str(i))
        with open(path, "wb") as f:
            f.write(data)
        files.append(path)
    status, out, _ = run(tool, [*args, *files], work)
    names = {path.encode(): name for (name, _), path in zip(members, files)}
    fixed = []
    for line in out.splitlines(keepends=True):
        path, rest = line.rstrip(b"\n"), b"\n"
        if b": " in path:
            path, rest = line.split(b": ", 1)
            rest = b": " + rest
        fixed.append(archive.encode() + b"{" + escaped(names[path]) + b"}" + rest)
    return status, b"".join(fixed)


def write(work, name, data):
    path = os.path.join(work, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return name


FORMATS = {
    "ustar.tar": lambda m: tar_bytes(m, tarfile.USTAR_FORMAT),
    "pax.tar": lambda m: tar_bytes(m, tarfile.PAX_FORMAT),
    "gnu.tar": lambda m: tar_bytes(m, tarfile.GNU_FORMAT),
    "shard.tar.gz": lambda m: gzip.compress(tar_bytes(m)),
    "shard.tar.bz2": lambda m: bz2.compress(tar_bytes(m, tarfile.GNU_FORMAT)),
    "shard.tar.xz": lambda m: lzma.compress(tar_bytes(m, tarfile.USTAR_FORMAT)),
    "deflated.zip": zip_bytes,
    "stored.zip": lambda m: zip_bytes(m, zipfile.ZIP_STORED),
}
MODES = [[], ["--check"], ["--check=deep"], ["--check", "--trailing"], ["-l"], ["--check", "-L"]]


def needs_archives(built):
    if not built:
        pytest.skip("built without libarchive")


# Each member is told as its bytes in a file of their own are, in the
# archive's order, in every format and mode, named ARCHIVE{MEMBER}.
@pytest.mark.parametrize("mode", MODES, ids=" ".join)
@pytest.mark.parametrize("fmt", FORMATS)
def test_members_told_as_files(tool, work, built, images, fmt, mode):
    needs_archives(built)
    members = members_of(images, raw=not fmt.endswith(".zip"))
    archive = write(work, fmt, FORMATS[fmt](members))
    status, out = expected(tool, work, archive, members, mode)
    assert run(tool, ["--archives", *mode, archive], work) == (status, out, b"")


# --json: the archive's path, the member, its size from its header, and
# the end of a whole image; names not UTF-8 as \\udcXX, as a path's are.
def test_json_records(tool, work, built, images):
    needs_archives(built)
    members = members_of(images)
    archive = write(work, "json/sh\xe9ard.tar".encode("latin-1").decode("utf-8", "surrogateescape"),
                    tar_bytes(members, tarfile.GNU_FORMAT))
    status, out, err = run(tool, ["--archives", "--check=deep", "--json", archive], work)
    assert (status, err) == (1, b"")
    records = [json.loads(line) for line in out.splitlines()]
    assert records[-1] == {"counts": {"whole": 4, "truncated": 1, "corrupt": 2, "not jpeg": 2,
                                      "too large": 0, "error": 0}}
    by_member = {r["member"]: r for r in records[:-1]}
    assert [r["member"].encode("utf-8", "surrogateescape") for r in records[:-1]] == \
        [name for name, _ in members]
    assert all(r["path"] == archive for r in records[:-1])
    assert by_member["whole.jpg"] == {"path": archive, "member": "whole.jpg", "verdict": "whole",
                                      "size": len(images["whole.jpg"]), "end": len(images["whole.jpg"])}
    assert by_member["trailing.jpg"]["end"] == len(images["whole.jpg"])
    assert by_member["damaged.jpg"]["verdict"] == "corrupt"
    assert by_member["damaged.jpg"]["decoded"]["total"] > by_member["damaged.jpg"]["decoded"]["mcus"]
    assert by_member["cut.jpg"]["verdict"] == "truncated"
    assert by_member["empty"] == {"path": archive, "member": "empty", "verdict": "not jpeg", "size": 0}
    assert by_member[RAW_NAME.decode("utf-8", "surrogateescape")]["verdict"] == "whole"
    assert b'"member":"caf\\udce9 \\udcff.jpg"' in out


# A name with a newline or a backslash is escaped in the line, as a file's.
def test_escaped_member_names(tool, work, built, images):
    needs_archives(built)
    members = [(b"new\nline.jpg", images["whole.jpg"]), (b"back\\slash", images["notes.txt"])]
    archive = write(work, "escape.tar", tar_bytes(members, extra=False))
    assert run(tool, ["--archives", archive], work) == \
        (1, b"\\escape.tar{new\\nline.jpg}: JPEG\n\\escape.tar{back\\\\slash}: not JPEG\n", b"")


# Standard input, a pipe, is read as an archive, compressed or not; one that
# is no archive is probed or checked as itself, its first bytes too.
@pytest.mark.parametrize("fmt", ["gnu.tar", "shard.tar.gz", "deflated.zip"])
@pytest.mark.parametrize("mode", [[], ["--check"]], ids=" ".join)
def test_standard_input(tool, work, built, images, fmt, mode):
    needs_archives(built)
    members = members_of(images, raw=False)
    data = FORMATS[fmt](members)
    archive = write(work, "stdin/" + fmt, data)
    status, out = expected(tool, work, archive, members, mode)
    out = out.replace(archive.encode() + b"{", b"-{")
    assert run(tool, ["--archives", *mode], work, input=data) == (status, out, b"")


@pytest.mark.parametrize("name, mode, line", [
    ("big.jpg", ["--check"], b"-: JPEG\n"), ("cut.jpg", ["--check"], b"-: truncated JPEG\n"),
    ("whole.jpg", [], b"-: JPEG\n"), ("notes.txt", ["--check"], b"-: not JPEG\n"),
    ("empty", [], b"-: not JPEG\n"), ("broken.jpg", ["--check"], b"-: corrupt JPEG\n")])
def test_standard_input_not_archive(tool, work, built, images, name, mode, line):
    needs_archives(built)
    status = 0 if line == b"-: JPEG\n" else 1
    assert run(tool, ["--archives", *mode, "-"], work, input=images[name]) == (status, line, b"")


# Files that are not archives are told as themselves, among archives.
def test_other_files_as_themselves(tool, work, built, images):
    needs_archives(built)
    files = [write(work, "plain/" + name, data) for name, data in images.items()]
    archive = write(work, "plain/a.tar", tar_bytes([(b"whole.jpg", images["whole.jpg"])], extra=False))
    want = run(tool, ["--check", "--json", *files], work)
    got = run(tool, ["--archives", "--check", "--json", *files, archive], work)
    records = want[1].splitlines()[:-1]
    assert got[1].splitlines()[:len(records)] == records
    assert json.loads(got[1].splitlines()[len(records)])["member"] == "whole.jpg"


def shards(work, images, count=12):
    """A tree of shards as img2dataset writes them, gzipped or not, with a
    few files beside them; every sixth member damaged."""
    kinds = list(images.values())
    names = []
    for i in range(count):
        members = [(f"{i:05d}{j:04d}.jpg".encode(), kinds[(i + j) % len(kinds)]) for j in range(30)]
        data = tar_bytes(members, extra=False)
        names.append(write(work, f"tree/{i % 3}/{i:05d}.tar" + (".gz" if i % 2 else ""),
                           gzip.compress(data) if i % 2 else data))
    write(work, "tree/1/loose.jpg", images["whole.jpg"])
    write(work, "tree/2/readme.txt", images["notes.txt"])
    return names


# -j gives the lines and the status of -j 1, over many archives.
@pytest.mark.parametrize("jobs", ["2", "5"])
@pytest.mark.parametrize("mode", [["--check"], ["--json"], ["--check=deep", "--json"]], ids=" ".join)
def test_jobs_across_archives(tool, work, built, images, jobs, mode):
    needs_archives(built)
    names = shards(work, images)
    one = run(tool, ["--archives", *mode, *names, "-"], work,
              input=tar_bytes([(b"in.jpg", images["cut.jpg"])]))
    assert one[1].count(b"\n") >= len(names) * 30
    assert run(tool, ["--archives", "-j", jobs, *mode, *names, "-"], work,
               input=tar_bytes([(b"in.jpg", images["cut.jpg"])])) == one


# -r walks a tree of shards, each read as its members, the files beside
# them as themselves; with -j too.
@pytest.mark.parametrize("jobs", ["1", "3"])
def test_recursive_shards(tool, work, built, images, jobs):
    needs_archives(built)
    shards(work, images)
    status, out, err = run(tool, ["--archives", "--check", "-r", "-j", jobs, "tree"], work)
    lines = out.splitlines()
    assert (status, err) == (1, b"")
    assert len(lines) == 12 * 30 + 2
    assert b"tree/1/loose.jpg: JPEG" in lines and b"tree/2/readme.txt: not JPEG" in lines
    assert lines[0] == b"tree/0/00000.tar{000000000.jpg}: JPEG"
    assert b"tree/1/00001.tar.gz{000010000.jpg}: truncated JPEG" in lines


def cut_archive(images, cut_in_member):
    """A tar of three members cut in the second one's bytes, or between
    its header and the third's."""
    members = [(b"one.jpg", images["whole.jpg"]), (b"two.jpg", images["big.jpg"]),
               (b"three.jpg", images["whole.jpg"])]
    data = tar_bytes(members, tarfile.USTAR_FORMAT, extra=False)
    second = data.index(b"two.jpg")
    return data[:second + 512 + 20000] if cut_in_member else data[:data.index(b"three.jpg") + 100]


# An archive cut short: the members before the cut are told, then an
# error line (or record) names the member whose bytes were cut, or the
# archive, and the status is 2; from a file and from a pipe. The probe
# reads a member's first bytes only: the cut is met on the way to the
# next header, and names the archive.
@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("in_member", [True, False])
@pytest.mark.parametrize("way", ["file", "pipe", "gzip"])
def test_cut_archive(tool, work, built, images, in_member, way, check):
    needs_archives(built)
    data = cut_archive(images, in_member)
    if way == "gzip":
        data = gzip.compress(data)
    name = write(work, f"cut/{way}{in_member}.tar", data)
    args, stdin, shown = (["-"], data, "-") if way == "pipe" else ([name], b"", name)
    mode = ["--check"] if check else []
    status, out, err = run(tool, ["--archives", *mode, *args], work, input=stdin)
    assert status == 2
    member_cut = in_member and check
    want = f"{shown}{{one.jpg}}: JPEG\n" + ("" if member_cut else f"{shown}{{two.jpg}}: JPEG\n")
    assert out == want.encode()
    about = f"{shown}{{two.jpg}}" if member_cut else shown
    assert err.startswith(f"qor-probe: {about}: ".encode()) and err.count(b"\n") == 1, err
    status, out, err = run(tool, ["--archives", *mode, "--json", *args], work, input=stdin)
    records = [json.loads(line) for line in out.splitlines()]
    error = [r for r in records if r.get("verdict") == "error"]
    assert len(error) == 1 and error[0]["path"] == shown and bool(error[0].get("member")) == member_cut
    assert records[-1]["counts"]["error"] == 1 and err == b""


# A file that starts as a compressed one but holds no archive is told as an
# error; one whose zip signature leads nowhere too.
@pytest.mark.parametrize("data", [gzip.compress(b"\xff\xd8\xff\xd9"), b"PK\x03\x04" + b"\0" * 20])
def test_not_an_archive_inside(tool, work, built, data):
    needs_archives(built)
    name = write(work, "inside/x", data)
    status, out, err = run(tool, ["--archives", name], work)
    assert (status, out) == (2, b"") and err.startswith(b"qor-probe: inside/x: "), err


# A build without libarchive says so, and refuses --archives with status 2;
# one with it reads an empty input as no archive.
def test_built_without(tool, work, built):
    status, out, err = run(tool, ["--archives", "-"], work)
    if built:
        assert (status, out, err) == (1, b"-: not JPEG\n", b"")
    else:
        assert status == 2 and out == b""
        assert b"--archives is not available: this qor-probe was built without libarchive" in err


def loaded_libc():
    """The path of the C library this process runs with: a real shared
    object that holds none of libarchive's functions."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libc.so"):
                return path
    pytest.fail("no libc.so in /proc/self/maps")


# libarchive is loaded when --archives asks for it: a library of its name
# that cannot be loaded, or that lacks its functions, is trouble (status 2,
# the loader's reason, nothing told), not a crash or a file misread.
@pytest.mark.parametrize("fake, reason", [
    ("not a library", b"file too short"),
    ("libc", b"undefined symbol: archive_read_new"),
])
def test_libarchive_unusable(tool, work, built, images, fake, reason):
    if not built:
        pytest.skip("built without libarchive")
    folder = os.path.join(work, "unusable-" + fake.replace(" ", "-"))
    os.makedirs(folder, exist_ok=True)
    library = os.path.join(folder, "libarchive.so.13")
    with open(library, "wb") as out:
        if fake == "libc":
            out.write(open(loaded_libc(), "rb").read())
        else:
            out.write(fake.encode())
    shard = os.path.join(folder, "shard.tar")
    with tarfile.open(shard, "w") as tar:
        member = tarfile.TarInfo("whole.jpg")
        member.size = len(images["whole.jpg"])
        tar.addfile(member, io.BytesIO(images["whole.jpg"]))
    env = dict(os.environ, LD_LIBRARY_PATH=folder)
    status, out, err = run(tool, ["--archives", shard], work, env=env)
    assert (status, out) == (2, b"")
    assert err.startswith(b"qor-probe: --archives: ") and reason in err, err


def test_not_with_pass(tool, work):
    status, _, err = run(tool, ["--archives", "--pass"], work)
    assert status == 2 and err.startswith(b"qor-probe: "), err

# SPDX-License-Identifier: MIT
"""Loading the library: by its soname, or QOR_LIBRARY; a missing one named
with the package to install; a release too old for a call; and import qor
without Dask."""

import os
import pathlib
import re
import subprocess
import sys
from typing import List

import pytest

import qor
from conftest import ROOT
from qor import _library


def python(code: str, **environment: str) -> subprocess.CompletedProcess:
    env = {**os.environ, **environment}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, check=False, text=True)


def test_a_missing_library_names_the_package_to_install() -> None:
    run = python("import qor", QOR_LIBRARY="/nonexistent/libqor.so.1")
    assert run.returncode == 1
    assert "qor.LibraryMissing" in run.stderr or "LibraryMissing" in run.stderr
    assert "libqor1" in run.stderr and "/nonexistent/libqor.so.1" in run.stderr


def test_another_library_named_is_missing_libqor() -> None:
    run = python("import qor", QOR_LIBRARY="libm.so.6")
    assert run.returncode == 1 and "AttributeError" not in run.stderr, run.stderr
    assert "LibraryMissing: qor: libm.so.6 is not libqor" in run.stderr


def test_loaded_by_soname_where_the_loader_finds_it() -> None:
    folder = os.path.dirname(os.environ["QOR_LIBRARY"])
    run = python("import qor; print(qor.check(b'\\xff\\xd8'))", QOR_LIBRARY="", LD_LIBRARY_PATH=folder)
    assert run.stdout == "Verdict.TRUNCATED\n", run.stderr


def test_the_library_is_release_1_3_or_later() -> None:
    assert _library.version is not None and _library.version >= (1, 3, 0) and _library.deep


@pytest.mark.parametrize("version", [None, (1, 1, 0)])
def test_calls_that_need_qor_1_2_say_so_on_an_older_library(monkeypatch: pytest.MonkeyPatch, version: object) -> None:
    monkeypatch.setattr(_library, "version", version)
    for call in (lambda: qor.check(b""), qor.Checker, lambda: list(qor.scan(["a"], check=True))):
        with pytest.raises(qor.LibraryTooOld, match="libqor1"):
            call()
    assert qor.is_jpeg(b"\xff\xd8") and list(qor.scan(["missing"]))[0]["verdict"] == "error"


def test_the_deep_check_says_so_on_a_library_without_it(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_library, "deep", False)
    for call in (
        lambda: qor.check(b"", deep=True),
        lambda: qor.Checker(deep=True),
        lambda: list(qor.scan(["a"], deep=True)),
        lambda: qor.is_whole(b"", deep=True),
        lambda: list(qor.whole_samples([{"jpg": b""}], deep=True)),
    ):
        with pytest.raises(qor.LibraryTooOld, match="1.3.0"):
            call()
    assert qor.check(b"\xff\xd8") is qor.Verdict.TRUNCATED


def library_of_nodes(folder: pathlib.Path, nodes: str, sources: List[str]) -> pathlib.Path:
    """A libqor.so.1 built from the sources named with the version map's
    nodes whose names match the pattern nodes alone."""
    map_text = (ROOT / "abi" / "qor.map").read_text()
    kept = re.findall(rf"^(?:{nodes}) \{{.*?^\}}[^;]*;$", map_text, re.M | re.S)
    assert kept
    (folder / "nodes.map").write_text("\n".join(kept) + "\n")
    library = folder / "libqor.so.1"
    compiler = os.environ.get("CXX") or "c++"
    subprocess.run(
        [compiler, "-std=c++17", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", f"-I{ROOT / 'include'}",
         f"-I{ROOT / 'stream'}", f"-Wl,--version-script={folder / 'nodes.map'}", "-o", str(library),
         *(str(ROOT / source) for source in sources)],
        check=True)
    return library


def run_with(library: pathlib.Path, code: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, cwd=cwd, check=False, text=True,
                          env={**os.environ, "QOR_LIBRARY": str(library), "PYTHONPATH": str(ROOT / "python")})


def test_a_1_0_library_probes_and_scans_and_says_that_it_cannot_check(tmp_path: pathlib.Path) -> None:
    """A library of release 1.0: the probe and the stream layer built from
    the sources with the QOR_1.0 node of the version map alone."""
    library = library_of_nodes(tmp_path, r"QOR_1\.0", ["formats/jpeg/jpg.cpp", "stream/qor_stream.cpp"])
    (tmp_path / "a.jpg").write_bytes(b"\xff\xd8\xff")
    code = """import qor
print(qor.is_jpeg(b"\\xff\\xd8"), qor.what(None, b"\\xff\\xd8"), qor.what(open("a.jpg", "rb")))
print(list(qor.scan(["a.jpg"])))
try:
    qor.check(b"")
except qor.LibraryTooOld as too_old:
    print(too_old)"""
    run = run_with(library, code, tmp_path)
    assert run.stdout.splitlines() == [
        "True jpeg jpeg",
        "[{'path': 'a.jpg', 'verdict': 'jpeg', 'size': 3}]",
        "qor: qor.check needs libqor 1.2.0 or later (QOR_1.2); the library loaded is a release before 1.2.0:"
        " upgrade the Debian package libqor1",
    ], run.stderr


def test_a_library_without_the_deep_check_checks_and_says_that_it_cannot_go_deep(tmp_path: pathlib.Path) -> None:
    """The library's sources, every one, with the nodes before QOR_1.3."""
    listed = re.search(r"^set\(QOR_SOURCES (.*?)\)$", (ROOT / "CMakeLists.txt").read_text(), re.M | re.S)
    assert listed is not None
    library = library_of_nodes(tmp_path, r"QOR_1\.[012]", listed.group(1).split())
    code = """import qor
print(qor.check(b"\\xff\\xd8"), qor.is_whole(b"\\xff\\xd8"))
try:
    qor.check(b"", deep=True)
except qor.LibraryTooOld as too_old:
    print(too_old)"""
    run = run_with(library, code, tmp_path)
    assert run.stdout.splitlines()[0] == "Verdict.TRUNCATED False", run.stderr
    assert run.stdout.splitlines()[1].startswith("qor: qor.check(deep=True) needs libqor 1.3.0 or later (QOR_1.3)")


def test_import_qor_needs_no_dask() -> None:
    run = python("import sys; sys.modules['dask'] = sys.modules['fsspec'] = None; import qor; print(qor.is_jpeg(b'\\xff\\xd8'))")
    assert run.stdout == "True\n", run.stderr
    run = python("import sys; sys.modules['dask'] = None; import qor.dask")
    assert "ModuleNotFoundError" in run.stderr or "ImportError" in run.stderr


def test_the_wheels_version_is_the_projects() -> None:
    header = (ROOT / "include" / "qor" / "qor_version.h").read_text()
    pyproject = (ROOT / "python" / "pyproject.toml").read_text()
    project = re.search(r'^#define QOR_VERSION_STRING "([0-9.]+)"$', header, re.M)
    assert project is not None and f'\nversion = "{project.group(1)}"\n' in pyproject


def test_a_library_without_the_batch_call_scans_a_file_at_a_time(tmp_path: pathlib.Path) -> None:
    """The library's sources but the batch's, with every node: one of 1.3.0
    before jpg_check_files, as the deep check first came."""
    listed = re.search(r"^set\(QOR_SOURCES (.*?)\)$", (ROOT / "CMakeLists.txt").read_text(), re.M | re.S)
    assert listed is not None
    sources = [source for source in listed.group(1).split() if not source.endswith("jpg_files.cpp")]
    library = library_of_nodes(tmp_path, r"QOR_1\.[0-9]+", sources)
    (tmp_path / "a.jpg").write_bytes(b"\xff\xd8\xff")
    code = """import qor
from qor import _library
print(_library.deep, _library.files)
print(list(qor.scan(["a.jpg", "missing"], deep=True)))"""
    run = run_with(library, code, tmp_path)
    assert run.stdout.splitlines() == [
        "True False",
        "[{'path': 'a.jpg', 'verdict': 'truncated', 'size': 3, 'decoded': {'mcus': 0, 'total': 0, 'row': 0, 'rows': 0,"
        " 'scan': 0}}, {'path': 'missing', 'verdict': 'error', 'error': 'No such file or directory'}]",
    ], run.stderr

# SPDX-License-Identifier: MIT
"""Loading the library: by its soname, or QOR_LIBRARY; a missing one named
with the package to install; a release too old for a call; and import qor
without Dask."""

import os
import re
import subprocess
import sys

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


def test_loaded_by_soname_where_the_loader_finds_it() -> None:
    folder = os.path.dirname(os.environ["QOR_LIBRARY"])
    run = python("import qor; print(qor.check(b'\\xff\\xd8'))", QOR_LIBRARY="", LD_LIBRARY_PATH=folder)
    assert run.stdout == "Verdict.TRUNCATED\n", run.stderr


def test_the_library_is_release_1_2_or_later() -> None:
    assert _library.version is not None and _library.version >= (1, 2, 0)


@pytest.mark.parametrize("version", [None, (1, 1, 0)])
def test_calls_that_need_qor_1_2_say_so_on_an_older_library(monkeypatch: pytest.MonkeyPatch, version: object) -> None:
    monkeypatch.setattr(_library, "version", version)
    for call in (lambda: qor.check(b""), qor.Checker, lambda: list(qor.scan(["a"], check=True))):
        with pytest.raises(qor.LibraryTooOld, match="libqor1"):
            call()
    assert qor.is_jpeg(b"\xff\xd8") and list(qor.scan(["missing"]))[0]["verdict"] == "error"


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

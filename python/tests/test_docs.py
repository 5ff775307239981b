# SPDX-License-Identifier: MIT
"""docs/python.md's Python examples, each a module of its own, pass mypy
--strict against the package, as a user's code that follows them would.
The third-party packages they use are taken as untyped (Any): the check is
of qor's types, and datasets is not in Debian."""

import re
import subprocess
import sys
from pathlib import Path

from conftest import ROOT

CONFIG = """[mypy]
strict = True
mypy_path = {package}
cache_dir = {cache}

[mypy-dask.*,distributed.*,torch.*]
follow_imports = skip

[mypy-fsspec.*,datasets.*,torchvision.*]
ignore_missing_imports = True

[mypy-qor.dask]
disallow_untyped_calls = False
warn_return_any = False
"""


def test_every_example_passes_mypy_strict(tmp_path: Path) -> None:
    examples = re.findall(r"^```python\n(.*?)^```$", (ROOT / "docs" / "python.md").read_text(), re.M | re.S)
    assert len(examples) >= 8
    files = []
    for number, example in enumerate(examples):
        files.append(tmp_path / f"example_{number}.py")
        files[-1].write_text(example)
    config = tmp_path / "mypy.ini"
    config.write_text(CONFIG.format(package=ROOT / "python", cache=tmp_path / "cache"))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), *map(str, files)],
        capture_output=True, text=True, check=False, cwd=tmp_path,
    )
    assert run.returncode == 0, run.stdout + run.stderr

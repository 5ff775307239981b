# SPDX-License-Identifier: MIT
# The command line of the qor-probe tests: the tool (behind an emulator in
# a cross build, one --tool a word), the samples, the version it reports
# and strace, when the build runs natively.
import pytest


def pytest_addoption(parser):
    parser.addoption("--tool", action="append", default=[], help="a word of the tool's command")
    parser.addoption("--samples", help="the folder of the bundled samples")
    parser.addoption("--version-string", help="the version that --version reports")
    parser.addoption("--fail-read", default="", help="the shim that fails reads midway (native builds only)")
    parser.addoption("--shard", default="", help="I/N: the Ith of N shares of the tests")
    parser.addoption("--strace", default="", help="strace, to count the reads (native builds only)")
    parser.addoption("--archives-built", default="yes", help="yes|no: the tool reads archives (--archives)")


@pytest.fixture(scope="session")
def options(request):
    return request.config.option


def pytest_collection_modifyitems(config, items):
    """--shard=I/N keeps every Nth test from the Ith: ctest runs the shards
    side by side."""
    shard = config.getoption("shard")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    kept = items[index::count]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept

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


# Seconds that the slowest tests take, roughly, beside the few
# hundredths of most: the shards are balanced by them.
SLOW = {"test_list_million": 2.0, "test_progress_on_terminal": 1.2, "test_terminal_lines": 1.0,
        "test_progress_draws_at_most_four_a_second": 1.0, "test_workers_killed": 0.7,
        "test_walk_workers_killed": 0.7, "test_signal_leaves_no_worker": 0.6,
        "test_pass_byte_before_hangup": 0.5, "test_pass_trickled": 0.4, "test_list_not_read_as_file": 0.3}


def pytest_collection_modifyitems(config, items):
    """--shard=I/N keeps the Ith of N shares of the tests, of about equal
    time, each in the order of the module: ctest runs the shards side by
    side."""
    shard = config.getoption("shard")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    load = [0.0] * count
    kept = []
    cost = lambda item: SLOW.get(item.originalname, 0.05)
    for item in sorted(items, key=cost, reverse=True):
        least = load.index(min(load))
        load[least] += cost(item)
        if least == index:
            kept.append(item)
    kept.sort(key=items.index)
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept

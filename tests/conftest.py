# SPDX-License-Identifier: MIT
# The command line of the qor-probe tests: the tool (behind an emulator in
# a cross build, one --tool a word), the samples, the version it reports
# and strace, when the build runs natively.
import pytest


def pytest_addoption(parser):
    parser.addoption("--tool", action="append", default=[], help="a word of the tool's command")
    parser.addoption("--samples", help="the folder of the bundled samples")
    parser.addoption("--version-string", help="the version that --version reports")
    parser.addoption("--strace", default="", help="strace, to count the reads (native builds only)")


@pytest.fixture(scope="session")
def options(request):
    return request.config.option

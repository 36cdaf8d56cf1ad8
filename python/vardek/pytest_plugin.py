# SPDX-License-Identifier: GPL-2.0-or-later
"""pytest fixtures for tests of Vardek programs through vardek.harness.

Loaded with ``-p vardek.pytest_plugin`` (or ``pytest_plugins =
["vardek.pytest_plugin"]`` in a conftest.py), it runs every test in a new,
empty directory of its own, which is the root of a Guest whose root is left at
".". The directory is removed when the test passes and kept when it fails; the
report of a failing test names it. ``--vardek-roots=DIR`` puts the roots under
DIR instead of pytest's temporary directory.
"""

import os
import re
import secrets
import shutil
from pathlib import Path

import pytest

_FAILED = pytest.StashKey[bool]()


def pytest_addoption(parser):
    parser.addoption(
        "--vardek-roots",
        metavar="DIR",
        default=None,
        help="the directory under which each test gets its root (default: pytest's tmp_path)",
    )


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.stash[_FAILED] = True
        root = item.stash.get(_ROOT, None)
        if root is not None:
            report.sections.append(("vardek root", f"kept for a look: {root}"))


_ROOT = pytest.StashKey[Path]()


def _root_for(request):
    roots = request.config.getoption("--vardek-roots")
    if roots is None:
        return request.getfixturevalue("tmp_path")
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", request.node.name)[:64]
    root = Path(roots).resolve() / f"{name}-{secrets.token_hex(4)}"
    root.mkdir(parents=True)
    return root


@pytest.fixture(autouse=True)
def vardek_root(request):
    """The test's own root directory, which is its working directory too."""
    root = _root_for(request)
    request.node.stash[_ROOT] = root
    before = os.getcwd()
    os.chdir(root)
    try:
        yield root
    finally:
        os.chdir(before)
    if not request.node.stash.get(_FAILED, False):
        shutil.rmtree(root, ignore_errors=True)

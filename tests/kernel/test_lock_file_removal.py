"""The removal of a lock file of something gone: whether it is still unused is asked while its
lock is held, so no one who takes the lock first can start using it in between."""

from __future__ import annotations

import pytest
from support.lock_holders import held_elsewhere
from tide_loom_kernel.infrastructure.runtime.file_lock import remove_lock_file_if_free


@pytest.mark.parametrize("unused", [True, False])
def test_whether_the_file_is_unused_is_asked_under_its_lock(tmp_path, unused):
    path = tmp_path / "browser.lock"
    path.touch(mode=0o600)
    asked = []

    def still_unused():
        asked.append(held_elsewhere(path))
        return unused

    assert remove_lock_file_if_free(path, unused=still_unused) is unused
    assert asked == [True]
    assert path.exists() is not unused
    if not unused:
        assert not held_elsewhere(path)  # let go of, kept or not

"""The sdist is made from the files git tracks, as they stand, and nothing else."""

import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def _git_checkout() -> bool:
    try:
        subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--git-dir"],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return False
    return True


pytestmark = pytest.mark.skipif(not _git_checkout(), reason="needs a git checkout")


def test_untracked_files_stay_out_of_the_sdist(tmp_path):
    pytest.importorskip("scikit_build_core")
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
    # What a working session leaves lying in a checkout.
    (clone / "id_ed25519").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\n")
    (clone / "scratch").mkdir()
    (clone / "scratch" / "data.bin").write_bytes(b"\0" * 4096)
    (clone / "src" / "notes.txt").write_text("untracked beside tracked sources\n")
    # A tracked file edited in the work tree travels as it stands; one
    # deleted there is simply absent.
    readme = clone / "README.md"
    readme.write_text(readme.read_text() + "\nedited in the work tree\n")
    (clone / "examples" / "demo.py").unlink()

    tree = tmp_path / "tree"
    subprocess.run([str(ROOT / "scripts" / "sdist-tree"), str(tree), str(clone)], check=True)
    dist = tmp_path / "dist"
    subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))",
         str(dist)],
        cwd=tree, check=True, capture_output=True)
    (sdist,) = dist.glob("kelvex-*.tar.gz")
    with tarfile.open(sdist) as tar:
        prefix = sdist.name.removesuffix(".tar.gz") + "/"
        names = {m.name.removeprefix(prefix) for m in tar.getmembers() if m.isfile()}
        shipped_readme = tar.extractfile(prefix + "README.md").read().decode()

    tracked = set(subprocess.run(["git", "-C", str(clone), "ls-files"], check=True,
                                 capture_output=True, text=True).stdout.split("\n")) - {""}
    assert names - {"PKG-INFO"} <= tracked
    assert not {"id_ed25519", "scratch/data.bin", "src/notes.txt", "examples/demo.py"} & names
    assert {"pyproject.toml", "CMakeLists.txt", "src/objects/easy.cpp", "kelvex/_kelvex.pyi"} <= names
    assert shipped_readme.endswith("edited in the work tree\n")


def test_sdist_tree_refuses_a_folder_that_is_no_checkout(tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    run = subprocess.run([str(ROOT / "scripts" / "sdist-tree"), str(tmp_path / "out"), str(plain)],
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert "not a git checkout" in run.stderr

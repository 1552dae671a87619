"""Cases of scripts/check-links: a small repository of Markdown files whose links resolve or
not, and the exact lines and status the checker gives for it."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check-links")

GUIDE = """# Guide

## Second heading
## The `x` flag
## Same
## Same
"""

# Links that resolve: nothing is printed for them.
GOOD = """# Readme
[file](docs/guide.md) [dir](docs/) [anchor](docs/guide.md#second-heading)
[code in heading](docs/guide.md#the-x-flag) [repeated](docs/guide.md#same-1) [local](#readme)
[web](https://example.com/missing.md) [mail](mailto:a@b) ![picture](docs/pic.png)
[spaced](<docs/guide.md>) [titled](docs/guide.md "Guide") [escaped](docs/g%75ide.md)
[ref]: docs/guide.md
Not links: `[span](nope.md)` and

```sh
[fenced](nope.md)
```
~~~
[tilde fenced](nope.md)
~~~
"""

# Each line holds one broken link: (line, expected report).
BROKEN = [
    ("[missing](docs/nope.md)", "docs/nope.md: no such file or directory"),
    ("[anchor](docs/guide.md#third)", "docs/guide.md#third: no heading with the anchor #third in docs/guide.md"),
    ("[repeated](docs/guide.md#same-2)", "docs/guide.md#same-2: no heading with the anchor #same-2 in docs/guide.md"),
    ("[local](#nowhere)", "#nowhere: no heading with the anchor #nowhere in README.md"),
    ("[outside](../outside.md)", "../outside.md: leads outside the repository"),
    ("[absolute](/etc/hostname)", "/etc/hostname: an absolute path (write it relative to this file)"),
    ("[not markdown](docs/pic.png#top)", "docs/pic.png#top: a fragment on a file that is not Markdown"),
    ("[ref2]: docs/gone.md", "docs/gone.md: no such file or directory"),
    ("![image](docs/gone.png)", "docs/gone.png: no such file or directory"),
]


def make_repo(top, readme):
    root = os.path.join(top, "repo")
    os.makedirs(os.path.join(root, "docs"))
    os.makedirs(os.path.join(root, "build"))
    with open(os.path.join(top, "outside.md"), "w") as f:  # exists, but not in the repository
        f.write("# Outside\n")
    with open(os.path.join(root, "docs", "guide.md"), "w") as f:
        f.write(GUIDE)
    with open(os.path.join(root, "docs", "pic.png"), "wb") as f:
        f.write(b"\x89PNG")
    # Build output is not the repository's documentation.
    with open(os.path.join(root, "build", "notes.md"), "w") as f:
        f.write("[broken](nope.md)\n")
    with open(os.path.join(root, "README.md"), "w") as f:
        f.write(readme)
    return root


def run(root):
    p = subprocess.run([sys.executable, CHECKER, "--root", root], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class CheckLinks(unittest.TestCase):
    def test_links_that_resolve(self):
        with tempfile.TemporaryDirectory() as top:
            self.assertEqual(run(make_repo(top, GOOD)), (0, "", ""))

    def test_each_broken_link_is_reported_with_its_line(self):
        readme = GOOD + "".join(line + "\n" for line, _ in BROKEN)
        first = GOOD.count("\n") + 1
        expected = "".join("README.md:%d: %s\n" % (first + i, why) for i, (_, why) in enumerate(BROKEN))
        with tempfile.TemporaryDirectory() as top:
            self.assertEqual(run(make_repo(top, readme)), (1, expected, ""))

    def test_files_in_subdirectories_are_checked(self):
        with tempfile.TemporaryDirectory() as top:
            root = make_repo(top, GOOD)
            with open(os.path.join(root, "docs", "more.md"), "w") as f:
                f.write("[up](../README.md#readme) [gone](guide.md#nothing)\n")
            self.assertEqual(run(root), (1, "docs/more.md:1: guide.md#nothing: no heading with the anchor "
                                            "#nothing in docs/guide.md\n", ""))


if __name__ == "__main__":
    unittest.main()

"""Sphinx configuration of the vorn documentation site (`make docs`).

The API reference comes from the docstrings of the installed module, so the
site is built after `make build`, with the virtual environment's Python.
"""
import inspect
import re

project = "vorn"
author = "vorn developers"
copyright = "vorn developers"

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
html_theme = "furo"
html_title = "vorn"
html_show_sourcelink = False

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True, "special-members": "__init__"}
# Every parameter and result type is in the signature that pybind11 writes.
autodoc_typehints = "signature"
# `name` in a docstring is code, as in Markdown.
default_role = "literal"


def _tidy_pybind11_docstring(app, what, name, obj, options, lines):
    """pybind11's docstrings are plain text; make them read well as reST.

    - "Members:" of an enumeration becomes a bullet list of its members;
    - the numbered signatures of an overloaded constructor become literal lines;
    - dunder names (__cause__) would read as hyperlink targets: mark them as code.
    """
    text = "\n".join(lines)
    if what == "class" and "\nMembers:\n" in "\n" + text:
        head, members = text.split("Members:", 1)
        items = [m.strip() for m in members.splitlines() if m.strip()]
        bullets = []
        for item in items:
            member, _, doc = item.partition(" : ")
            value = int(obj.__members__[member])
            bullets.append(f"* ``{member}`` ({value})" + (f": {doc}" if doc else ""))
        text = head.rstrip() + "\n\nMembers:\n\n" + "\n".join(bullets)
    text = re.sub(r"^Overloaded function\.\n", "", text, flags=re.M)
    text = re.sub(r"^(\d+)\. (\w+\(.*\).*)$", r"\1. ``\2``", text, flags=re.M)
    text = re.sub(r"(?<![`\w])(__\w+__)(?![`\w])", r"``\1``", text)
    lines[:] = text.splitlines()


def _skip_pybind11_internals(app, what, name, obj, skip, options):
    # Present on every pybind11 class, but not part of the module's surface.
    if name == "_pybind11_conduit_v1_":
        return True
    # A pybind11 class without a constructor inherits one that only raises; a
    # Python class's constructor is shown where it has a docstring of its own.
    if name == "__init__" and not (obj.__doc__ or "").startswith("__init__("):
        return not (inspect.isfunction(obj) and obj.__doc__)
    # An enumeration's members, with their values, are listed in its docstring,
    # and its `name` and `value` properties are the same on every enumeration
    # (no record class has fields of those names).
    if hasattr(type(obj), "__members__") or name in ("name", "value") and isinstance(obj, property):
        return True
    return skip


def _drop_self(app, what, name, obj, options, signature, return_annotation):
    # pybind11 writes the instance's type into every method's signature.
    if signature:
        signature = re.sub(r"^\(self: [\w.]+(, )?", "(", signature)
    return signature, return_annotation


def setup(app):
    app.connect("autodoc-process-docstring", _tidy_pybind11_docstring)
    app.connect("autodoc-skip-member", _skip_pybind11_internals)
    app.connect("autodoc-process-signature", _drop_self)

"""help() on every public name of the module shows what it does, not just a signature."""
import inspect

import pytest

import vorn

CLASSES = [getattr(vorn, name) for name in dir(vorn) if inspect.isclass(getattr(vorn, name))]
ENUMS = [cls for cls in CLASSES if hasattr(cls, "__members__")]
RECORDS_AND_FACTORIES = [cls for cls in CLASSES if cls not in ENUMS]


def own_members(cls):
    """(name, object) of what the module itself defines on a non-enumeration class."""
    for name, member in vars(cls).items():
        if name == "__init__" and not (member.__doc__ or "").startswith("__init__("):
            continue  # no constructor: the slot that raises "No constructor defined!"
        if name in ("__init__", "__repr__") or not name.startswith("_"):
            yield name, member


def explanations(name, doc):
    """The text below each signature pybind11 writes, one entry per overload."""
    blocks, current = [], None
    for line in doc.splitlines():
        bare = line.split(". ", 1)[1] if line[:1].isdigit() and ". " in line else line
        if bare.startswith(name + "("):
            current = []
            blocks.append(current)
        elif current is not None and line.strip():
            current.append(line)
    return blocks


def test_module_itself_has_no_docstring():
    assert vorn.__doc__ is None


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_class_says_what_it_is(cls):
    summary = cls.__doc__.split("\n\nMembers:")[0].strip()
    assert 1 <= len(summary.splitlines()) <= 3, cls.__doc__


@pytest.mark.parametrize("cls", ENUMS, ids=lambda c: c.__name__)
def test_enumeration_docs_keep_the_member_list(cls):
    listed = cls.__doc__.split("\n\nMembers:\n", 1)[1]
    names = [line.split(" : ")[0].strip() for line in listed.splitlines() if line.strip()]
    assert names == list(cls.__members__)


@pytest.mark.parametrize("cls", RECORDS_AND_FACTORIES, ids=lambda c: c.__name__)
def test_every_method_and_field_explains_itself(cls):
    missing = []
    for name, member in own_members(cls):
        if isinstance(member, property):
            lines = [line for line in (member.__doc__ or "").splitlines() if line.strip()]
            if not 1 <= len(lines) <= 3:
                missing.append(name)
            continue
        func = member.__func__ if isinstance(member, staticmethod) else member
        blocks = explanations(name, func.__doc__ or "")
        if not blocks or not all(1 <= len(block) <= 3 for block in blocks):
            missing.append(name)
    assert missing == []


def test_help_shows_signature_then_explanation():
    text = vorn.Device.can_write.__doc__
    assert text.startswith("can_write(self: vorn.Device, msg: vorn.CANMessage, idx: int = 0) -> None\n\n")
    assert '"data too long"' in text

"""Classes made in C++ behave as Python classes: subclassed in C++ from another module and in Python,
with overridden hooks taking effect inside inherited members and the base initialiser."""
import pytest

from vellix_testing import builder_base, builder_derived
Base, Derived = builder_base.Base, builder_derived.Derived


class PyDerived(Derived):
    def on_init(self):
        return "python"

    def label(self):
        return "Py"

    @property
    def scaled(self):
        return -1


@pytest.mark.parametrize(
    "make, started, described, scaled",
    [
        (lambda: Base("a"), "base", "Base:a", 10),
        (lambda: Base(name="a", scale=3), "base", "Base:a", 30),
        (lambda: Derived("b"), "derived", "Derived:b", 20),
        (lambda: PyDerived(name="c"), "python", "Py:c", -1),
    ],
)
def test_hooks_dispatch_to_the_most_derived_class(make, started, described, scaled):
    obj = make()
    assert obj.started == started  # hook called from the base initialiser
    assert obj.describe() == described  # hook called from a base method
    assert obj.scaled == scaled
    assert "name" in vars(obj)


def test_classes_are_ordinary_python_types(monkeypatch):
    assert Derived.__mro__[1] is Base and Base.__module__ == "vellix_testing.builder_base"
    assert Base.KIND == "base" and Derived.KIND == "base"
    assert isinstance(Base.make("z"), Base)
    monkeypatch.setattr(Base, "label", lambda self: "patched")
    assert Base("x").describe() == "patched:x" and Derived("y").describe() == "Derived:y"
    with pytest.raises(TypeError):
        Base(nope=1)


@pytest.mark.parametrize("call", [lambda: Base(), lambda: Base(nope=1), lambda: Base("a", 1, 2)],
                         ids=["missing", "unknown keyword", "too many"])
def test_a_bad_constructor_call_names_init(call):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).startswith("__init__(): incompatible function arguments")
    assert Base.__init__.__name__ == "__init__"


def test_an_initialiser_may_run_again_on_the_same_instance():
    obj = Base("a")
    Base.__init__(obj, "b", 2)
    assert (obj.name, obj.scale) == ("b", 2)
